#include "arch/parakeet/model.h"
#include "arch/parakeet/session.h"

namespace sonaro::parakeet {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "parakeet";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kParakeetOps = make_ops();

}  // namespace sonaro::parakeet
