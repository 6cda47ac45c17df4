/*
 * Fills the operations table through which the engine reaches this architecture's load, context
 * setup, run and batch run.
 */
#include "arch/voxtral/model.h"
#include "arch/voxtral/session.h"

namespace sonaro::voxtral {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "voxtral";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kVoxtralOps = make_ops();

}  // namespace sonaro::voxtral
