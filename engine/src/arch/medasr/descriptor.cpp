/*
 * Gathers the medasr entry points into one constant ArchOps table, whose address load stores in a
 * model and init_context later compares to recognise a medasr model.
 */
#include "arch/medasr/model.h"

namespace sonaro::medasr {

sonaro_status run(sonaro_session *session, const float *pcm, int n, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *counts, int count,
                        const sonaro_run_params *params);

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "medasr";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kMedAsrOps = make_ops();

}  // namespace sonaro::medasr
