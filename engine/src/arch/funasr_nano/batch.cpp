/*
 * Transcribes several clips in one call. The front-end runs over all clips in parallel, the
 * encoder and adaptor then take them one at a time because they share the session's buffers, and
 * one batched decode finishes every clip that is still active. Utterance carries each clip's data
 * and status from phase to phase, and results are pushed in input order. Until the results are
 * pushed nothing has been added to s.batch_results here, so the code can still hand the whole
 * batch to the serial driver.
 */
#include <algorithm>

#include "arch/funasr_nano/graph.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/lm_batch.h"
#include "run/lm_decode.h"
#include "run/parallel_for.h"

namespace sonaro::funasr_nano {

namespace {

constexpr const char *kLabel = "funasr_nano run_batch";

// One clip's state across the phases. The status starts as invalid argument, so a clip skipped
// early (null samples, zero count, no feature frames, a prompt that fails to build) reports that
// without further code. Active is set only once prompt, audio rows and budget are all ready.
struct Utterance {
  bool active = false;
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  std::vector<float> features;
  int32_t T = 0;
  int32_t n_audio = 0;
  std::vector<float> audio;
  std::vector<int32_t> prompt;
  int32_t T_prompt = 0, prefix = 0, budget = 0;
};

sonaro_status run_batch_serial(FunAsrNanoSession &s, const float *const *samples, const int *counts, int n,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, samples, counts, n,
                                 [&s, p](const float *pcm, int count) { return run(&s, pcm, count, p); });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *p) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<FunAsrNanoSession *>(session);
  const auto *mp = dynamic_cast<const FunAsrNanoModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  FunAsrNanoSession &s = *sp;
  const FunAsrNanoModel &m = *mp;
  const FunAsrNanoHParams &hp = m.hparams;
  // The batched path needs fused attention and cannot serve tensor dumps, and a single clip gains
  // nothing from it, so these cases take the serial route.
  if (!s.decoder_use_flash || dump_enabled() || n == 1) return run_batch_serial(s, samples, counts, n, p);
  dump_init();
  const char *language = nullptr;
  if (!run_language(p, &language, kLabel)) return SONARO_ERR_INVALID_ARGUMENT;
  const bool normalise = normalisation_on(m, p);
  const int32_t n_ctx = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  PromptParts parts;
  if (build_prompt_parts(m.tok, p, n_ctx - kPromptReserve - kOutputReserve, kLabel, parts) != 0)
    return run_batch_serial(s, samples, counts, n, p);
  // These parts were fitted to a context with both reserves taken off but no audio counted, so
  // this number is compared again below once each clip's audio size is known.
  const int64_t hot_tokens = static_cast<int64_t>(parts.vocabulary_ids.size() + parts.context_ids.size());

  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t t_fe = ggml_time_us();
  // Each worker writes only to its own slot of u, which was sized beforehand, so the slots need no
  // lock. A clip that yields no frames keeps T at 0 and is skipped by the encoder loop.
  parallel_for_all(n, s.n_threads >= 1 ? s.n_threads : default_thread_count(8), [&](int i) {
    Utterance &x = u[static_cast<size_t>(i)];
    if (samples[i] != nullptr && counts[i] > 0) {
      const int32_t T = m.frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), x.features);
      if (T > 0) x.T = T;
    }
    return true;
  });
  const int64_t fe_us = ggml_time_us() - t_fe;

  int64_t encode_us = 0;
  bool any_active = false;
  for (int i = 0; i < n; ++i) {
    Utterance &x = u[static_cast<size_t>(i)];
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    if (x.T <= 0) continue;
    // The swap lends this clip's features to the session without copying them. The second swap
    // comes before the status test, so the session gets its own buffer back on failure too.
    s.features.swap(x.features);
    const sonaro_status st = encode_utterance(s, m, x.T, true, &encode_us, &encode_us);
    s.features.swap(x.features);
    // A failing encoder or adaptor keeps its own status for this utterance.
    if (st != SONARO_OK) {
      x.status = st;
      continue;
    }
    x.n_audio = audio_token_count(x.T, hp.use_low_frame_rate);
    // The session's embeddings are overwritten by the next clip, so the first n_audio rows, each
    // hidden_size wide, are copied out.
    x.audio.assign(s.audio_embeds.begin(), s.audio_embeds.begin() + ptrdiff_t(size_t(x.n_audio) * hp.hidden_size));
    // The shared prompt parts must fit beside this clip's audio. If the reserves came to 300 in a
    // context of 1000, 600 audio tokens would leave 100, and 150 vocabulary and context tokens
    // would send the whole batch to the serial path.
    if (std::max<int64_t>(0, int64_t(n_ctx) - kOutputReserve - x.n_audio - kPromptReserve) < hot_tokens)
      return run_batch_serial(s, samples, counts, n, p);
    if (build_chat_prompt(m.tok, m.chat, parts.terms_text, language, normalise, x.n_audio, x.prompt, &x.prefix) != 0)
      continue;
    x.T_prompt = static_cast<int32_t>(x.prompt.size());
    // T_prompt already includes the audio positions, which is why the message subtracts n_audio to
    // show the text part.
    if (int64_t(x.T_prompt) + kOutputReserve > n_ctx) {
      engine_log(3,
                 "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see "
                 "sonaro_capabilities.max_audio_ms) or split it.",
                 i, x.n_audio, x.T_prompt - x.n_audio, n_ctx, x.T_prompt + kOutputReserve);
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      continue;
    }
    // Each utterance keeps the budget its single run would have.
    x.budget = generation_budget(m, x.n_audio, n_ctx, x.T_prompt);
    x.active = true;
    x.status = SONARO_OK;
    any_active = true;
  }
  if (!any_active) {
    for (const Utterance &x : u) {
      SessionResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }

  // Inactive clips keep an empty entry, so one index serves u, prompts and the decoder's tokens
  // and reasons.
  std::vector<lm_decode::BatchPrompt> prompts(static_cast<size_t>(n));
  int active = 0;
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    lm_decode::BatchPrompt &b = prompts[size_t(i)];
    if (!x.active) continue;
    b.active = true;
    b.prompt = x.prompt;
    b.audio_at = x.prefix;
    b.T_audio = x.n_audio;
    // Borrowed pointer: u must stay alive and unresized until decode_batch returns.
    b.audio = x.audio.data();
    b.budget = x.budget;
    ++active;
  }
  const lm_decode::BatchCache cache{&s.kv_cache_batched, &s.batched_kv_n_seq, &s.batched_kv_n_ctx, m.plan.primary,
                                    hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type, &s.kv_cache,
                                    m.file_bytes};
  lm_decode::BatchOutcome done;
  // A decoder failure fails the whole call, before any result has been pushed.
  if (sonaro_status st =
          lm_decode::decode_batch(s, m.plan.backends, m.decoder, cache, prompts, n_ctx, hp.eos_id, true, done))
    return st;
  std::vector<std::vector<int32_t>> &tokens = done.tokens;
  const std::vector<uint8_t> &reasons = done.reasons;
  const causal_lm::BatchDecodeCounters &counters = done.counters;

  // Time is measured for the batch as a whole, so each active clip gets an equal part: 900 µs of
  // decoding over 3 active clips gives 300 µs each.
  const int64_t share = std::max(active, 1);
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    SessionResult r;
    r.status = x.status;
    if (x.active) {
      std::vector<int32_t> &t = tokens[size_t(i)];
      if (!t.empty() && t.back() == hp.eos_id) t.pop_back();
      r.text = m.tok.decode(t.data(), static_cast<int32_t>(t.size()));
      r.raw_text = r.text;
      r.has_result = true;
      r.timestamp_kind = 0;
      ResultSegment seg;
      seg.text = r.text;
      seg.t1_ms = lm_decode::samples_to_ms(counts[i], hp.sample_rate);
      r.segments.assign(1, seg);
      const uint8_t why = size_t(i) < reasons.size() ? reasons[size_t(i)] : 0;
      if (why != 0) s.truncated = true;
      // Reason 1 means truncated and 2 means repetition. The text decoded so far is kept in both
      // cases, and any nonzero reason also marks the session as truncated.
      r.status = why == 1 ? SONARO_ERR_OUTPUT_TRUNCATED : why == 2 ? SONARO_ERR_OUTPUT_REPETITION : SONARO_OK;
      r.mel_us = fe_us / share;
      r.encode_us = encode_us / share;
      r.decode_us = static_cast<int64_t>(counters.elapsed_us) / share;
    }
    s.batch_results.push_back(std::move(r));
  }
  return SONARO_OK;
}

}  // namespace sonaro::funasr_nano
