/*
 * Fills the engine's function table for moss at compile time: name, load, context creation, single
 * run and batched run.
 */
#include "arch/moss/model.h"
#include "arch/moss/session.h"

namespace sonaro::moss {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "moss";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kMossOps = make_ops();

}  // namespace sonaro::moss
