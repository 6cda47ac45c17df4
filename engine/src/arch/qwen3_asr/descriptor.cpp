/*
 * Fills, at compile time, the table of functions through which this architecture is loaded, given
 * a context and run.
 */
#include "arch/qwen3_asr/model.h"
#include "arch/qwen3_asr/session.h"

namespace sonaro::qwen3_asr {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "qwen3_asr";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kQwenAsrOps = make_ops();

}  // namespace sonaro::qwen3_asr
