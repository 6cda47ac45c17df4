/*
 * Transcribes several recordings in one call, either through one shared batched decode or one
 * after another through the serial driver. Before encoding, the batched path checks that each
 * prompt fits one prefill chunk and leaves room for the shared hotword suffix; if one does not,
 * the whole batch runs serially. It then encodes the recordings in turn, decodes the valid ones
 * together and turns each token list into a transcript. A slot keeps the index of its input
 * throughout, so results are appended to the session in input order, failed recordings included.
 */
#include <algorithm>

#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "arch/moss/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/lm_batch.h"
#include "run/lm_decode.h"

namespace sonaro::moss {

namespace {

// Holds one input's encoder output and prompt between the encoding loop and the decode. A null or
// empty recording keeps the initial invalid-argument status, because the loop skips it.
struct Utterance {
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  bool valid = false;
  std::vector<float> audio;
  int32_t T = 0;
  std::vector<int32_t> prompt, positions;
  int32_t P = 0;
  int64_t mel_us = 0, encode_us = 0;
};

sonaro_status run_batch_serial(MossSession &s, const float *const *samples, const int *counts, int n,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, samples, counts, n, [&](const float *pcm, int count) { return run(&s, pcm, count, p); });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *p) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<MossSession *>(session);
  const auto *mp = dynamic_cast<const MossModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  MossSession &s = *sp;
  const MossModel &m = *mp;
  const MossHParams &hp = m.hparams;
  if (!s.decoder_use_flash || n == 1 || dump_enabled()) return run_batch_serial(s, samples, counts, n, p);
  const int32_t L = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  // The longest prompt that still leaves kReservedOutput positions of the context for output.
  const int32_t R = L - kReservedOutput;
  const int32_t fixed = static_cast<int32_t>(hp.prompt_prefix.size() + hp.prompt_suffix.size());
  std::vector<int32_t> suffix;
  int32_t H_terms = 0;
  // One suffix serves the whole batch. Its budget counts no audio yet, so the loop below has to
  // test it against each recording's length.
  if (build_hotword_suffix(m, p, R - fixed, suffix, &H_terms) != 0) return run_batch_serial(s, samples, counts, n, p);
  // Fit checks before any encoding, with the token count the encoder will give.
  const int32_t chunk_limit = causal_lm::prefill_chunk_size();
  for (int i = 0; i < n; ++i) {
    if (samples[i] == nullptr || counts[i] < 1) continue;
    const int64_t T = recording_token_count(counts[i], hp);
    if (T > INT32_MAX / 2) return run_batch_serial(s, samples, counts, n, p);
    std::vector<int32_t> ids, pos;
    build_prompt_tokens(hp, static_cast<int32_t>(T), ids, pos, &suffix);
    const int64_t P = static_cast<int64_t>(ids.size());
    // Exchanging the built suffix for the plain one gives the prompt length without hotwords. With
    // R = 1000, P = 950, a built suffix of 40 and a plain one of 10, that length is 920 and room
    // is 80, so H_terms = 81 goes serial.
    const int64_t room = std::max<int64_t>(0, R - (P - static_cast<int64_t>(suffix.size()) + hp.prompt_suffix.size()));
    if (room < H_terms) return run_batch_serial(s, samples, counts, n, p);
    if (P > chunk_limit) {
      engine_log(4,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so prefill "
                 "can chunk",
                 i, static_cast<size_t>(P), chunk_limit);
      return run_batch_serial(s, samples, counts, n, p);
    }
  }
  dump_init();
  std::vector<Utterance> u(static_cast<size_t>(n));
  int32_t P_max = 0, T_max = 0;
  for (int i = 0; i < n; ++i) {
    Utterance &x = u[size_t(i)];
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    if (samples[i] == nullptr || counts[i] < 1) continue;
    const sonaro_status st =
        encode(s, m, samples[i], counts[i], false, x.audio, &x.T, &x.mel_us, &x.encode_us);
    // An encoder failure costs this slot alone, while an abort above ends the whole call.
    if (st != SONARO_OK) {
      x.status = st;
      continue;
    }
    build_prompt_tokens(hp, x.T, x.prompt, x.positions, &suffix);
    x.P = static_cast<int32_t>(x.prompt.size());
    // Equivalent to P > R: with L = 100 and 10 reserved, a prompt of 90 passes (99 < 100) and one
    // of 91 is too long.
    if (int64_t(x.P) + kReservedOutput - 1 >= L) {
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.valid = true;
    P_max = std::max(P_max, x.P);
    T_max = std::max(T_max, x.T);
  }
  // No slot became valid, so there is nothing to decode; the call succeeds and each result carries
  // its own status.
  if (P_max == 0) {
    for (const Utterance &x : u) {
      SessionResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }
  // The longest prompt and the largest T set one budget for all slots.
  const int32_t G = std::max(0, token_budget(L, P_max, T_max));
  std::vector<lm_decode::BatchPrompt> prompts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    // The slot stays inactive rather than being removed, so that tokens and reasons still line up
    // with the inputs.
    if (!x.valid) continue;
    lm_decode::BatchPrompt &q = prompts[size_t(i)];
    q.active = true;
    q.prompt = x.prompt;
    q.audio_rows = x.positions;
    q.T_audio = static_cast<int32_t>(x.positions.size());
    // Points into the slot's own vector, so u must stay alive and unchanged until the decode
    // returns.
    q.audio = x.audio.data();
    q.budget = G;
  }
  const lm_decode::BatchCache cache{&s.kv_cache_batched, &s.batched_kv_n_seq, &s.batched_kv_n_ctx, m.plan.primary,
                                    hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type, &s.kv_cache,
                                    m.file_bytes};
  lm_decode::BatchOutcome done;
  if (sonaro_status st = lm_decode::decode_batch(s, m.plan.backends, m.weights.decoder, cache, prompts, L, hp.eos_id,
                                                 s.decoder_use_flash, done))
    return st;
  std::vector<std::vector<int32_t>> &tokens = done.tokens;
  const std::vector<uint8_t> &reasons = done.reasons;

  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    SessionResult r;
    r.status = x.status;
    if (x.valid) {
      std::vector<int32_t> &ids = tokens[size_t(i)];
      if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
      // The duration in milliseconds is computed in 64 bits: 3,000,000 samples times 1000 would
      // already overflow an int.
      finish_transcript(m.tok.decode(ids.data(), static_cast<int32_t>(ids.size())),
                        int64_t(counts[i]) * 1000 / hp.sample_rate, p, r);
      r.has_result = true;
      const uint8_t why = i < static_cast<int>(reasons.size()) ? reasons[size_t(i)] : 0;
      // A truncated or repetitive output still has a result; the status tells the caller how it
      // ended.
      r.status = why == 1 ? SONARO_ERR_OUTPUT_TRUNCATED : why == 2 ? SONARO_ERR_OUTPUT_REPETITION : SONARO_OK;
      if (why != 0) s.truncated = true;
      // The phases are shared by the whole batch: no utterance has times of its own.
    }
    s.batch_results.push_back(std::move(r));
  }
  return SONARO_OK;
}

}  // namespace sonaro::moss
