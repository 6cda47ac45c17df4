/*
 * Builds, at compile time, the table of entry points through which the cohere_asr architecture is
 * loaded and run.
 */
#include "arch/cohere/model.h"
#include "arch/cohere/session.h"

namespace sonaro::cohere {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "cohere_asr";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kCohereOps = make_ops();

}  // namespace sonaro::cohere
