/*
 * Fills, at compile time, the table of functions through which the engine reaches this
 * architecture: loading, session set-up, single and batch runs, and streaming. Entries not
 * assigned here keep their ArchOps defaults.
 */
#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/session.h"

namespace sonaro::voxtral_realtime {

namespace {

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "voxtral_realtime";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  ops.stream_check = stream_check;
  ops.stream_begin = stream_begin;
  ops.stream_feed = stream_feed;
  ops.stream_finalize = stream_finalize;
  ops.stream_reset = stream_reset;
  ops.accepts_ext = accepts_ext;
  return ops;
}

}  // namespace

constexpr ArchOps kVoxtralRealtimeOps = make_ops();

}  // namespace sonaro::voxtral_realtime
