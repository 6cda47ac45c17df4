/*
 * Builds at compile time the constant table through which Moonshine's load, context setup, single
 * run and batch run are reached.
 */
#include "arch/moonshine/model.h"
#include "arch/moonshine/session.h"

namespace sonaro::moonshine {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "moonshine";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kMoonshineOps = make_ops();

}  // namespace sonaro::moonshine
