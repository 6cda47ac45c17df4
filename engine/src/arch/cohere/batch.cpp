/*
 * Transcribes several utterances with one shared prompt, either one after another through the
 * single-utterance run or together through the shared batch decoder. The arguments are checked
 * first, then the path is chosen, and the prompt and context checks below that point serve the
 * joint path alone.
 */
#include "arch/cohere/session.h"
#include "core/log.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_batch.h"

namespace sonaro::cohere {

namespace {

// Each utterance goes through run() on the same session with the same options, so run() makes its
// own prompt and context checks.
sonaro_status run_batch_serial(CohereSession &s, const float *const *pcm, const int *n_samples, int N,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, pcm, n_samples, N,
                                 [&](const float *samples, int n) { return run(&s, samples, n, p); });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *p) {
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || N < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<CohereSession *>(session);
  const auto *mp = dynamic_cast<const CohereModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  CohereSession &s = *sp;
  const CohereModel &m = *mp;
  const CohereHParams &hp = m.hparams;
  if (enc_dec::batch_runs_serially(s, m.plan.primary_kind, N)) return run_batch_serial(s, pcm, n_samples, N, p);

  const CoherePrompt built = build_cohere_prompt(m.tok, prompt_language(p));
  // An empty prompt means none could be built for the requested language, and the whole batch is
  // refused.
  if (built.ids.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  const int32_t X = kPromptLength;
  const int32_t n_ctx_eff = effective_context(hp, s.n_ctx);
  // The prompt steps write X rows of every sequence: a smaller context is refused
  // before any audio work.
  if (n_ctx_eff < X) {
    engine_log(3,
               "cohere run_batch: the %d-token decoder prompt does not fit the %d-token decoder context; raise "
               "sonaro_session_params.n_ctx",
               X, n_ctx_eff);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // The builder captures the model by reference, which holds because bm is used and dropped within
  // this call.
  enc_dec::BatchModel bm = enc_dec::batch_model(
      "cohere", m, decoder_desc(m.weights, hp), [&](ggml_context *ctx, int frames, int32_t kv_type, bool flash) {
        return build_encoder_graph(ctx, m.weights, hp, frames, kv_type, flash, m.backend_name.c_str());
      });
  bm.keep_special = true;
  return enc_dec::run_batch_decoded(s, bm, built.ids, n_ctx_eff, pcm, n_samples, N);
}

}  // namespace sonaro::cohere
