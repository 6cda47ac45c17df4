// Several utterances with one set of run parameters: the front ends in parallel,
// each utterance encoded in turn, then one batched prefill and one batched greedy
// decode over a shared prompt; or the single run for each when batching does not
// apply.

#include <algorithm>

#include "arch/granite_speech/model.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/lm_batch.h"
#include "run/lm_decode.h"
#include "run/parallel_for.h"

namespace sonaro::granite {

namespace {

// Smallest room for output that must remain behind a prompt; an utterance whose prompt leaves less
// is refused before it is encoded.
constexpr int32_t kReservedOutput = 256;
// Positions withheld when the keyword list is sized, both for the shared prompt and in the two
// per-utterance checks below. The three uses must agree, or a list accepted at one point would be
// judged by another measure later.
constexpr int32_t kKeywordReserve = 320;

// Everything one utterance gathers on its way to the batched decode. The status starts as an
// invalid argument, so an utterance skipped for null samples, a count below 1 or a failed front
// end reports that without further code.
struct Utterance {
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  // Set last, once the audio is encoded and the prompt complete; the decode and result loops look
  // at nothing else to decide whether an entry takes part.
  bool active = false;
  std::vector<float> features;
  int32_t frames = 0;
  std::vector<float> audio;
  int32_t n_audio = 0;
  std::vector<int32_t> prompt;
};

// Also the way out from the middle of run_batch. That is possible because run_batch appends
// nothing to batch_results before its encode loop has ended, so the single runs start from an
// unchanged result list.
sonaro_status serial(GraniteSession &s, const float *const *samples, const int *counts, int n,
                     const sonaro_run_params *p) {
  return run_batch_serial_driver(s, samples, counts, n,
                                 [&](const float *pcm, int count) { return run(&s, pcm, count, p); });
}

}  // namespace

// Returns an error only when the call as a whole fails. A failure of one utterance goes into its
// own entry of batch_results, and entries are appended in input order, one for each of the n
// inputs.
sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *p) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<GraniteSession *>(session);
  const auto *mp = dynamic_cast<const GraniteModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  GraniteSession &s = *sp;
  const GraniteModel &m = *mp;
  const GraniteHParams &hp = m.hparams;
  // The batched path needs the flash decoder and at least two utterances. With dumping on, single
  // runs are used instead.
  if (!s.decoder_flash || n == 1 || dump_enabled()) return serial(s, samples, counts, n, p);
  dump_init();
  const int32_t n_ctx = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  std::vector<int32_t> prefix, suffix;
  uint64_t vocabulary_tokens = 0;
  // The prompt text is the same for all utterances, so it is built once, as the part before the
  // audio and the part after it. The keyword token count comes back separately because it is later
  // held against each utterance's own audio length.
  if (build_chat_prompt(m, p, n_ctx - kKeywordReserve, prefix, suffix, &vocabulary_tokens) != 0)
    return SONARO_ERR_INVALID_ARGUMENT;

  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t t_mel = ggml_time_us();
  // Each call writes only its own element of u, which was sized beforehand and is not resized, so
  // no lock is needed. The front end gets one thread per call because the parallelism is across
  // utterances. A failure leaves frames at 0 and still returns true; the encode loop then skips
  // that entry.
  parallel_for_all(n, s.n_threads >= 1 ? s.n_threads : default_thread_count(8), [&](int i) {
    Utterance &x = u[static_cast<size_t>(i)];
    int32_t frames = 0;
    if (samples[i] != nullptr && counts[i] > 0 &&
        compute_stacked_mel(*m.frontend, hp.num_mels, samples[i], counts[i], 1, x.features, frames) == 0)
      x.frames = frames;
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t_mel;

  int64_t enc_us = 0;
  const int64_t window = hp.window_size, per_window = hp.tokens_per_window();
  for (int i = 0; i < n; ++i) {
    // Looked at between utterances, before any result is appended, so an aborted batch adds
    // nothing to batch_results.
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    Utterance &x = u[static_cast<size_t>(i)];
    if (x.frames < 1) continue;
    // The audio-token count follows from the frame count. Keywords that do not fit beside
    // this utterance's audio send the whole batch through single runs (each with a
    // keyword budget of its own) before the shared prompt's length is held against it;
    // a prompt too long even so is refused before encoding.
    const int64_t expected = per_window * ((x.frames + window - 1) / window);
    // The clamp to 0 must come before the unsigned cast: with a context of 4096 and 3900 audio
    // tokens the sum is -124, which would otherwise become a huge budget. Clamped, one keyword
    // token is enough to choose single runs, while an empty list goes on.
    if (static_cast<uint64_t>(std::max<int64_t>(0, int64_t(n_ctx) - expected - kKeywordReserve)) < vocabulary_tokens)
      return serial(s, samples, counts, n, p);
    const int64_t T_expected = static_cast<int64_t>(prefix.size()) + expected + static_cast<int64_t>(suffix.size());
    // Exactly filling the context is allowed: with n_ctx 4096, a prompt of 3840 passes (3840 + 256
    // = 4096) and one of 3841 is refused.
    if (T_expected + kReservedOutput > n_ctx) {
      engine_log(3,
                 "granite run_batch: utterance %d input too long — %lld audio + %zu prompt tokens leave no room for "
                 "output within the %d-token context (need %lld). Shorten the audio (see "
                 "sonaro_capabilities.max_audio_ms) or split it.",
                 i, static_cast<long long>(expected), prefix.size() + suffix.size(), n_ctx,
                 static_cast<long long>(T_expected + kReservedOutput));
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      continue;
    }
    if (sonaro_status st = encode_audio(s, m, x.features, x.frames, x.audio, x.n_audio, &enc_us,
                                        "granite encode_one")) {
      x.status = st;  // this utterance fails with its own status; the others go on
      continue;
    }
    if (x.n_audio < 1) continue;
    // The same test as before encoding, now with the count the projector really produced. Falling
    // back here discards the encodings made so far.
    if (static_cast<uint64_t>(std::max<int64_t>(0, int64_t(n_ctx) - x.n_audio - kKeywordReserve)) < vocabulary_tokens)
      return serial(s, samples, counts, n, p);  // each utterance then gets a keyword budget of its own
    x.prompt = prefix;
    // Zero ids only hold the places of the audio; audio_at and T_audio below tell the decoder
    // which positions these are.
    x.prompt.insert(x.prompt.end(), static_cast<size_t>(x.n_audio), 0);
    x.prompt.insert(x.prompt.end(), suffix.begin(), suffix.end());
    x.active = true;
  }

  int32_t T_max = 0, n_audio_max = 0, active = 0;
  for (const Utterance &x : u)
    if (x.active) {
      T_max = std::max(T_max, static_cast<int32_t>(x.prompt.size()));
      n_audio_max = std::max(n_audio_max, x.n_audio);
      ++active;
    }
  // Nothing to decode, and the divisions by active further down need at least one. The call still
  // succeeds, with each status telling why its utterance failed.
  if (active == 0) {
    for (const Utterance &x : u) {
      SessionResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }
  // Every utterance decodes within the budget of the longest audio.
  const bool word_mode = word_timestamp_mode(m, p);
  // The room is measured behind the longest prompt, so the one step count fits each shorter prompt
  // as well.
  const int32_t steps = lm_decode::output_budget(output_base(m, std::max(1, n_audio_max), word_mode), kReservedOutput,
                                                 int64_t(n_ctx) - T_max);
  // Inactive utterances keep an empty slot, so that index i means the same utterance in prompts, u
  // and the decode outcome.
  std::vector<lm_decode::BatchPrompt> prompts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[static_cast<size_t>(i)];
    lm_decode::BatchPrompt &q = prompts[static_cast<size_t>(i)];
    if (!x.active) continue;
    q.active = true;
    q.prompt = x.prompt;
    q.audio_at = static_cast<int32_t>(prefix.size());
    q.T_audio = x.n_audio;
    // Borrowed, not copied: u must stay alive and unchanged until decode_batch returns.
    q.audio = x.audio.data();
    q.budget = steps;
  }
  // Pointers to session fields, so the batched cache belongs to the session and outlives this
  // call; the session's destructor frees it.
  const lm_decode::BatchCache cache{&s.kv_cache_batched, &s.batched_kv_n_seq, &s.batched_kv_n_ctx, m.plan.primary,
                                    hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.kv_type, &s.kv_cache,
                                    m.file_bytes};
  lm_decode::BatchOutcome done;
  if (sonaro_status st =
          lm_decode::decode_batch(s, m.plan.backends, decoder_view(m), cache, prompts, n_ctx, hp.eos_id, true, done))
    return st;

  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[static_cast<size_t>(i)];
    SessionResult r;
    if (!x.active) {
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t> tokens = done.tokens[static_cast<size_t>(i)];
    // Only a closing end token is dropped, so that it does not reach the transcript.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    assemble_result(m, p, tokens, counts[i], r);
    const uint8_t why = i < static_cast<int>(done.reasons.size()) ? done.reasons[static_cast<size_t>(i)] : 0;
    // Reason 2 means repetition, and other nonzero reasons mean truncation. The text assembled so
    // far is kept in either case.
    r.status = why == 2 ? SONARO_ERR_OUTPUT_REPETITION : why != 0 ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
    if (why != 0) s.truncated = true;
    // The batch's times are shared evenly among the decoded utterances: 900 us over 3 gives 300 us
    // each, whatever their lengths.
    r.mel_us = mel_us / active;
    r.encode_us = enc_us / active;
    r.decode_us = static_cast<int64_t>(done.counters.elapsed_us) / active;
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("SONARO_PERF_DEBUG")) {
    size_t longest = 0;
    // The longest token list stands for the number of decode steps, since the batch steps
    // together.
    for (const auto &t : done.tokens) longest = std::max(longest, t.size());
    const double loop = static_cast<double>(done.counters.elapsed_us) / 1000.0;
    engine_log(4,
               "granite run_batch: n=%d max_n_kv=%d steps=%zu max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
               "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
               n, lm_decode::cache_window(int64_t(T_max) + steps, n_ctx), longest, T_max, std::max(1, n_audio_max),
               mel_us / 1000.0, enc_us / 1000.0, n, done.prefill_us / 1000.0, loop,
               longest > 0 ? loop / static_cast<double>(longest) : 0.0);
  }
  return SONARO_OK;
}

}  // namespace sonaro::granite
