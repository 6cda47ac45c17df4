/*
 * Gathers this architecture's entry points into one constant table, built at compile time; hooks
 * not assigned here keep their value-initialised state.
 */
#include "arch/canary/model.h"
#include "arch/canary/prompt.h"
#include "arch/canary/session.h"

namespace sonaro::canary {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "canary";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  ops.validate_run_params = validate_run_params;
  return ops;
}

}  // namespace

constexpr ArchOps kCanaryOps = make_ops();

}  // namespace sonaro::canary
