/*
 * Fills the table of functions through which the engine drives this architecture, and creates its
 * sessions. The table is built at compile time, and its address also serves as the architecture's
 * identity when a session is requested.
 */
#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/session.h"
#include "config/switches.h"
#include "core/log.h"

namespace sonaro::moonshine_streaming {

namespace {

constexpr ArchOps make_ops() {
  // Value initialisation leaves any slot not assigned below at its zero or default value.
  ArchOps ops{};
  ops.name = "moonshine_streaming";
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

constexpr ArchOps kMoonshineStreamingOps = make_ops();

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // The address match is what makes the static_cast below valid.
  if (model == nullptr || model->arch != &kMoonshineStreamingOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new MoonshineStreamingSession;
  enc_dec::init_session(*s, model, params, static_cast<MoonshineStreamingModel *>(model)->plan.primary_kind);
  s->n_ctx = 0;  // the decoder's context follows from the position cap
  s->enc_flash = true;
  s->dec_flash = true;
  // Applied last so that overrides win over both defaults.
  apply_flash_overrides(&s->enc_flash, &s->dec_flash);
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::moonshine_streaming
