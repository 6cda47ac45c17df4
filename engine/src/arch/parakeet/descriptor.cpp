/*
 * Fills, at compile time, the table of entry points for this architecture; run_batch also compares
 * a model's arch pointer with the table's address to recognise parakeet models.
 */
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
  ops.stream_check = stream_check;
  ops.stream_begin = stream_begin;
  ops.stream_feed = stream_feed;
  ops.stream_finalize = stream_finalize;
  ops.stream_reset = stream_reset;
  ops.accepts_ext = accepts_ext;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

constexpr ArchOps kParakeetOps = make_ops();

}  // namespace sonaro::parakeet
