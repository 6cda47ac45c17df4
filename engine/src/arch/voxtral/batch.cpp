/*
 * Transcribes several recordings in one call, sharing encoder graphs and a single prefill and
 * decode. Prompts are built first, features are then computed in parallel, the windows of the
 * usable utterances are encoded in groups, and the prompts that fit the context are decoded
 * together. Conditions the batched path does not handle hand the whole batch to the serial driver,
 * which is given a callback to run. The per-utterance records carry state between the stages, and
 * a batched call that reaches its end appends one result per input to the session's batch_results,
 * in input order.
 */
#include <algorithm>

#include "arch/voxtral/encoder.h"
#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run.h"
#include "arch/voxtral/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/lm_batch.h"
#include "run/lm_decode.h"
#include "run/parallel_for.h"

namespace sonaro::voxtral {

namespace {

constexpr const char *kBatch = "voxtral run_batch";

// State of one input across the stages. windows stays or returns to 0 when the input is unusable,
// which makes later stages skip it. ok turns true once features exist and false again if the
// prompt does not fit, with too_long recording that reason for the final status.
struct Utterance {
  bool ok = false, too_long = false;
  int64_t windows = 0, frames = 0;
  std::vector<float> features, embeddings;
  Prompt prompt;
};

sonaro_status run_batch_serial(VoxtralSession &s, const float *const *pcm, const int *n, int count,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, pcm, n, count, [&](const float *x, int k) { return run(&s, x, k, p); });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n, int count,
                        const sonaro_run_params *p) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<VoxtralSession *>(session);
  const auto *mp = dynamic_cast<const VoxtralModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  VoxtralSession &s = *sp;
  const VoxtralModel &m = *mp;
  const VoxtralHParams &hp = m.hparams;
  // The encoder call further down passes use_flash as true unconditionally, so a session with
  // flash attention switched off for either half must leave here.
  if (!s.decoder_use_flash || !s.encoder_use_flash || count == 1 || dump_enabled() ||
      (p != nullptr && p->task == SONARO_TASK_INSTRUCT))
    return run_batch_serial(s, pcm, n, count, p);
  dump_init();
  const WindowGeometry w = window_geometry(hp);
  const int32_t chunk = causal_lm::prefill_chunk_size();
  const int32_t cap = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);

  // Prompts first (they need only the window count): one above the prefill chunk
  // takes the serial path, which prefills in chunks.
  std::vector<Utterance> u(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Utterance &x = u[size_t(i)];
    // A null or empty recording keeps windows at 0 and ends with an invalid-argument result
    // instead of failing the batch.
    if (pcm[i] == nullptr || n[i] < 1) continue;
    x.windows = window_count(n[i], w);
    const int64_t A = w.tokens * x.windows;
    // A is narrowed to 32 bits on the next line, and stopping at half the range leaves headroom
    // for the text tokens added to it.
    if (A > INT32_MAX / 2) return run_batch_serial(s, pcm, n, count, p);
    if (build_run_prompt(m, p, static_cast<int32_t>(A), x.prompt) != 0) {
      x.windows = 0;
      continue;
    }
    // ids covers the audio positions as well as the text, so T is the full prefill length.
    const int64_t T = static_cast<int64_t>(x.prompt.ids.size());
    if (T > chunk) {
      engine_log(4, "%s: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially so prefill can "
                 "chunk", kBatch, i, static_cast<long long>(T), chunk);
      return run_batch_serial(s, pcm, n, count, p);
    }
  }

  // Front ends in parallel, one thread each.
  const int threads = s.n_threads >= 1 ? s.n_threads : default_thread_count(8);
  const int64_t t_mel = ggml_time_us();
  // Each worker touches only its own Utterance, so no lock is needed. The callback returns true
  // even on failure: a bad recording is marked by windows = 0 and the others carry on. The null
  // owner keeps window_features from logging.
  parallel_for_all(count, threads, [&](int i) {
    Utterance &x = u[size_t(i)];
    if (x.windows < 1) return true;
    if (window_features(m, pcm[i], n[i], x.windows, 1, x.features, &x.frames, nullptr) != SONARO_OK) x.windows = 0;
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t_mel;

  // Every window of every utterance, encoded a group at a time.
  std::vector<WindowJob> jobs;
  int ok = 0;
  for (Utterance &x : u) {
    if (x.windows < 1) continue;
    x.ok = true;
    ++ok;
    // The buffer gets its final size before the jobs take pointers into it, and neither it nor
    // features may be resized until encoding is done. With 375 tokens per window, window 2 writes
    // from row 750.
    x.embeddings.assign(static_cast<size_t>(x.windows * w.tokens * hp.hidden_size), 0.0f);
    for (int64_t k = 0; k < x.windows; ++k)
      jobs.push_back({x.features.data(), x.frames, k,
                      x.embeddings.data() + static_cast<size_t>(k * w.tokens * hp.hidden_size)});
  }
  // With no usable input the call itself still succeeds, each input gets its own error result, and
  // the scheduler is never set up.
  if (ok == 0) {
    for (int i = 0; i < count; ++i) {
      SessionResult r;
      r.status = SONARO_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  int64_t encode_us = 0;
  // An error or abort here ends the whole batch before any result has been appended.
  if (sonaro_status st = encode_windows(s, m, jobs, kWindowGroup, true, true, false, &encode_us, kBatch)) return st;

  // Fit checks, then one batched prefill and decode.
  int32_t T_max = 0, A_max = 0;
  for (int i = 0; i < count; ++i) {
    Utterance &x = u[size_t(i)];
    if (!x.ok) continue;
    const int32_t T = static_cast<int32_t>(x.prompt.ids.size());
    // The sum is taken in 64 bits. With a cap of 1000 and a reserve of 100, a prompt of 900 tokens
    // would pass and one of 901 would be refused.
    if (int64_t(T) + kGenerationReserve > cap) {
      engine_log(3,
                 "%s: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d "
                 "incl. generation reserve). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it into "
                 "segments.",
                 kBatch, i, x.prompt.A, T - x.prompt.A, cap, T + kGenerationReserve);
      x.ok = false;
      x.too_long = true;
      continue;
    }
    T_max = std::max(T_max, T);
    A_max = std::max(A_max, x.prompt.A);
  }
  std::vector<lm_decode::BatchPrompt> prompts(static_cast<size_t>(count));
  lm_decode::BatchOutcome done;
  ok = 0;
  // One budget serves the whole batch. It is based on the longest audio and on the room left by
  // the longest prompt, so shorter prompts are held to the same room.
  const int32_t budget = transcription_budget(A_max, int64_t(cap) - T_max);
  for (int i = 0; i < count; ++i) {
    const Utterance &x = u[size_t(i)];
    if (!x.ok) continue;
    // Slots keep their input index and skipped ones stay at their defaults, so the outcome can be
    // read back by the same index. The audio pointer refers to u, which must outlive the decode.
    lm_decode::BatchPrompt &q = prompts[size_t(i)];
    q.active = true;
    q.prompt = x.prompt.ids;
    q.audio_at = x.prompt.P;
    q.T_audio = x.prompt.A;
    q.audio = x.embeddings.data();
    q.budget = budget;
    ++ok;
  }
  int64_t decode_us = 0;
  if (ok > 0) {
    const lm_decode::BatchCache cache{&s.kv_cache_batched, &s.batched_kv_n_seq, &s.batched_kv_n_ctx, m.plan.primary,
                                      hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type, nullptr,
                                      m.file_bytes};
    const int64_t t_decode = ggml_time_us();
    if (sonaro_status st = lm_decode::decode_batch(s, m.plan.backends, m.weights.decoder, cache, prompts, cap, m.eos,
                                                   s.decoder_use_flash, done))
      return st;
    decode_us = ggml_time_us() - t_decode;
  }

  // Stage times cover the whole batch, so each decoded utterance reports an equal part: 900 us
  // over 3 utterances gives 300 each. ok was recounted after the fit checks, so refused inputs
  // take no share.
  const int shares = std::max(ok, 1);
  for (int i = 0; i < count; ++i) {
    const Utterance &x = u[size_t(i)];
    SessionResult r;
    r.status = x.too_long ? SONARO_ERR_AUDIO_TOO_LONG : SONARO_ERR_INVALID_ARGUMENT;
    if (x.ok) {
      finish_result(m, done.tokens[size_t(i)], n[i], r);
      // reasons may be shorter than the batch, and a missing entry counts as 0, a normal end.
      const uint8_t why = i < static_cast<int>(done.reasons.size()) ? done.reasons[size_t(i)] : 0;
      r.status = why == 1 ? SONARO_ERR_OUTPUT_TRUNCATED : why == 2 ? SONARO_ERR_OUTPUT_REPETITION : SONARO_OK;
      if (why != 0) s.truncated = true;
      r.mel_us = mel_us / shares;
      r.encode_us = encode_us / shares;
      r.decode_us = decode_us / shares;
    }
    s.batch_results.push_back(std::move(r));
  }
  return SONARO_OK;
}

}  // namespace sonaro::voxtral
