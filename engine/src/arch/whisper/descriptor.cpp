/*
 * Fills whisper's operations record at compile time, making kWhisperOps a ready constant that a
 * loader can point a model at without any start-up registration.
 */
#include "arch/whisper/model.h"
#include "arch/whisper/run.h"
#include "arch/whisper/session.h"

namespace sonaro::whisper {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "whisper";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  ops.accepts_ext = accepts_ext;
  ops.validate_run_params = validate_run_params;
  return ops;
}

}  // namespace

constexpr ArchOps kWhisperOps = make_ops();

}  // namespace sonaro::whisper
