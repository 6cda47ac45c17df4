/*
 * Transcribes several clips in one call, sharing a single prompt among them. Arguments and prompt
 * are settled first, then the clips go to the shared encoder-decoder batch driver; when batching
 * does not apply, they go one by one through the same run function as single clips.
 */
#include "arch/canary/prompt.h"
#include "arch/canary/session.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_batch.h"

namespace sonaro::canary {

sonaro_status run_batch_serial(CanarySession &s, const float *const *pcm, const int *n_samples, int N,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, pcm, n_samples, N,
                                 [&](const float *samples, int n) { return run(&s, samples, n, p); });
}

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *p) {
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || N < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<CanarySession *>(session);
  const auto *mp = dynamic_cast<const CanaryModel *>(session->model);
  // A failed cast means a session or model of another architecture, rejected before anything is
  // dereferenced.
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  CanarySession &s = *sp;
  const CanaryModel &m = *mp;
  const CanaryHParams &hp = m.hparams;
  if (enc_dec::batch_runs_serially(s, m.plan.primary_kind, N)) return run_batch_serial(s, pcm, n_samples, N, p);

  PromptChoice choice;
  // Any non-zero status ends the call before a clip is processed.
  if (int st = choose_prompt_inputs(hp, p, false, choice)) return static_cast<sonaro_status>(st);
  std::vector<int32_t> prompt;
  if (hp.prompt_format == "canary2")
    prompt = build_canary2_prompt(m, hp, choice.source_id, choice.target_id, choice.pnc, {});
  else if (hp.prompt_format == "canary")
    prompt = build_canary_prompt(hp, choice.source_id, choice.target_id, choice.task.c_str(), choice.pnc);
  // A prompt format other than the two above leaves the prompt empty and ends here.
  if (prompt.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  const int32_t n_ctx_eff = effective_context(hp, s.n_ctx);
  // A prompt exceeding the effective context goes to the serial path; one of exactly that length
  // stays batched.
  if (static_cast<int32_t>(prompt.size()) > n_ctx_eff) return run_batch_serial(s, pcm, n_samples, N, p);

  enc_dec::BatchModel bm = enc_dec::batch_model(
      "canary", m, decoder_desc(m.weights, hp), [&](ggml_context *ctx, int frames, int32_t kv_type, bool flash) {
        return build_encoder_graph(ctx, m.weights, hp, frames, kv_type, flash, m.backend_name.c_str());
      });
  // Null parameters mean special tokens are not kept.
  bm.keep_special = p != nullptr && p->keep_special_tokens != 0;
  return enc_dec::run_batch_decoded(s, bm, prompt, n_ctx_eff, pcm, n_samples, N);
}

}  // namespace sonaro::canary
