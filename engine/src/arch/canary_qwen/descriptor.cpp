/*
 * Builds the constant table through which the engine reaches this model's loading, session
 * creation, single runs and batch runs.
 */
#include "arch/canary_qwen/model.h"
#include "arch/canary_qwen/session.h"

namespace sonaro::canary_qwen {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "canary_qwen";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kCanaryQwenOps = make_ops();

}  // namespace sonaro::canary_qwen
