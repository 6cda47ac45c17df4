/*
 * Creates a whisper session tied to its model and, on destruction, frees the key/value cache and
 * encoder output.
 */
#include "arch/whisper/session.h"

#include "config/switches.h"

namespace sonaro::whisper {

WhisperSession::~WhisperSession() {
  kv_cache_free(kv);
  enc_out_free(enc_out);
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // Refusal comes before the allocation, leaving `*out` untouched.
  if (model == nullptr || model->arch != &kWhisperOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new WhisperSession;
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  // Applied even for null params; both flags enter as true.
  apply_flash_overrides(&s->flash_encoder, &s->flash_decoder);
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::whisper
