/*
 * Transcribes several utterances in one call, giving each its own status and result. Mel features
 * are computed in parallel, then the encoder runs once per utterance on the shared session, and
 * the prompts that survive are decoded together. A bad, failed or overlong utterance stays
 * inactive and still takes its place in batch_results, so results follow input order. A request
 * that cannot use the joint decoder goes through the serial driver instead.
 */
#include <algorithm>

#include "arch/canary_qwen/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/lm_batch.h"
#include "run/lm_decode.h"
#include "run/parallel_for.h"

namespace sonaro::canary_qwen {

namespace {

struct Utterance {
  // An utterance skipped for missing samples or a failed front-end keeps this initial status.
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t frames = 0;
  // Holds this utterance's encoder output until the joint decode, because its prompt stores a
  // pointer into it.
  std::vector<float> audio;
};

sonaro_status run_batch_serial(CanaryQwenSession &s, const float *const *samples, const int *counts, int n,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, samples, counts, n, [&](const float *pcm, int count) { return run(&s, pcm, count, p); });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *p) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<CanaryQwenSession *>(session);
  const auto *mp = dynamic_cast<const CanaryQwenModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  CanaryQwenSession &s = *sp;
  const CanaryQwenModel &m = *mp;
  const CanaryQwenHParams &hp = m.hparams;
  // The joint path needs dec_flash, at least two utterances and dumping switched off.
  if (!s.dec_flash || n == 1 || dump_enabled()) return run_batch_serial(s, samples, counts, n, p);
  dump_init();
  const int32_t n_ctx = effective_context(s, m);

  // Front-ends in parallel, one thread each.
  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t t_mel = ggml_time_us();
  // Each callback writes only its own element of u, so no lock is needed. Failure leaves frames at
  // 0, which the encoder loop skips.
  parallel_for_all(n, s.n_threads >= 1 ? s.n_threads : default_thread_count(8), [&](int i) {
    Utterance &x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || counts[i] <= 0) return true;
    int32_t mels = 0, frames = 0;
    if (m.frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), x.mel, mels, frames, 1, 0) == 0)
      x.frames = frames;
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t_mel;

  // Encoders one after another; a failed one leaves its utterance out with its status.
  const int32_t prefix_len = static_cast<int32_t>(m.prompt_prefix.size());
  std::vector<lm_decode::BatchPrompt> prompts(static_cast<size_t>(n));
  int64_t enc_us = 0;
  int active = 0;
  for (int i = 0; i < n; ++i) {
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    Utterance &x = u[static_cast<size_t>(i)];
    if (x.frames <= 0) continue;
    const int32_t T_enc = enc_dec::encoder_frames(x.frames, hp.subsampling_factor);
    // A pos_emb_max_len below 1 disables this check.
    if (hp.pos_emb_max_len >= 1 && T_enc > hp.pos_emb_max_len) {
      engine_log(3,
                 "canary_qwen run_batch: utterance %d input too long — %d encoder frames exceed the %d the model "
                 "supports. See sonaro_capabilities.max_audio_ms.",
                 i, T_enc, hp.pos_emb_max_len);
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      continue;
    }
    // Lends the features to the session without copying. The second swap comes before the status
    // check, so the session gets its own buffer back on failure too.
    s.mel.swap(x.mel);
    const int64_t encode_before = s.encode_us;
    int32_t T_audio = 0;
    const sonaro_status st = encode(s, m, x.frames, &T_audio);
    s.mel.swap(x.mel);
    if (st != SONARO_OK) {
      x.status = st;
      continue;
    }
    enc_us += s.encode_us - encode_before;
    // A copy is needed since the session's enc_host is shared by all the encoder runs, while
    // decoding starts after the last of them.
    x.audio = s.enc_host;
    lm_decode::BatchPrompt &q = prompts[static_cast<size_t>(i)];
    q.prompt = build_prompt(m, T_audio);
    const int32_t P = static_cast<int32_t>(q.prompt.size());
    // With n_ctx 1024 and a reserve of 256, a prompt of 768 tokens fits and one of 769 is
    // rejected. The budget below therefore always has at least 256 positions to draw on.
    if (int64_t(P) + kOutputReserve > n_ctx) {
      engine_log(3,
                 "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see sonaro_capabilities.max_audio_ms) "
                 "or split it.",
                 i, T_audio, P - T_audio, n_ctx, P + kOutputReserve);
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      continue;
    }
    q.active = true;
    q.audio_at = prefix_len;
    q.T_audio = T_audio;
    q.audio = x.audio.data();
    q.budget = lm_decode::output_budget(lm_decode::audio_token_budget(T_audio, m.limits.frame_ms), kOutputReserve,
                                        int64_t(n_ctx) - P);
    x.status = SONARO_OK;
    ++active;
  }
  s.batch_results.clear();
  if (active == 0) {
    for (const Utterance &x : u) {
      SessionResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }

  // Passes addresses of the session's batched cache and its recorded sizes, so updates made while
  // decoding outlast this call.
  const lm_decode::BatchCache cache{&s.kv_cache_batched, &s.batched_kv_n_seq, &s.batched_kv_n_ctx, m.plan.primary,
                                    hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type, &s.kv_cache,
                                    m.file_bytes};
  lm_decode::BatchOutcome done;
  if (sonaro_status st =
          lm_decode::decode_batch(s, m.plan.backends, m.decoder, cache, prompts, n_ctx, hp.eos_id, s.dec_flash, done))
    return st;
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[static_cast<size_t>(i)];
    SessionResult r;
    r.status = x.status;
    if (!prompts[static_cast<size_t>(i)].active) {
      s.batch_results.push_back(std::move(r));
      continue;
    }
    const std::vector<int32_t> &t = done.tokens[static_cast<size_t>(i)];
    // Drops only a closing end token: three tokens ending in eos_id keep two, while an output cut
    // short keeps them all.
    const size_t kept = !t.empty() && t.back() == hp.eos_id ? t.size() - 1 : t.size();
    r.text = m.tok.decode(t.data(), static_cast<int32_t>(kept));
    r.raw_text = r.text;
    r.has_result = true;
    ResultSegment seg;
    seg.text = r.text;
    seg.t1_ms = lm_decode::samples_to_ms(counts[i], hp.sample_rate);
    r.segments.assign(1, seg);
    const uint8_t why = static_cast<size_t>(i) < done.reasons.size() ? done.reasons[static_cast<size_t>(i)] : 0;
    // Stopping early changes the status but keeps the text, with has_result still set.
    r.status = why == 2 ? SONARO_ERR_OUTPUT_REPETITION : why != 0 ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
    if (why != 0) s.truncated = true;
    // Stage times are split evenly: 90 ms over three active utterances gives 30 ms each. The
    // earlier return for no active utterance rules out division by zero.
    r.mel_us = mel_us / active;
    r.encode_us = enc_us / active;
    r.decode_us = static_cast<int64_t>(done.counters.elapsed_us) / active;
    s.batch_results.push_back(std::move(r));
  }
  return SONARO_OK;
}

}  // namespace sonaro::canary_qwen
