/*
 * Transcribes several clips in one call and reports one result per clip, in input order. On the
 * joint path, clips are encoded in turn, each leaving its adapted frames and token budget in its
 * own record, and one batched decoder then works on all of them over a shared cache. The session's
 * enc_frames is scratch space that the next clip overwrites, so only the adapted copy survives
 * until decoding. A clip that cannot be encoded keeps its own status and its slot, while an abort
 * or a failure of the joint decode ends the whole call.
 */
#include <algorithm>
#include <limits>
#include <vector>

#include "arch/moonshine/session.h"
#include "arch/moonshine_streaming/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/greedy_decode.h"

namespace sonaro::moonshine_streaming {

namespace {

constexpr const char *kOwner = "moonshine_streaming";

// What the encoding pass hands to the joint decode for one clip. The default status is what a null
// or empty clip reports, because run_batch skips it without calling encode_one.
struct Utterance {
  bool active = false;
  sonaro_status status = SONARO_ERR_INVALID_ARGUMENT;  // when not active
  std::vector<float> adapted;                          // T x D
  int32_t T = 0;
  int budget = 0;
};

sonaro_status run_batch_serial(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(*session, pcm, n_samples, N,
                                 [&](const float *samples, int count) { return run(session, samples, count, p); });
}

// One utterance padded to whole frames, encoded and adapted without dumps: 0, or the
// status that stopped it (17 past the position table).
sonaro_status encode_one(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int index, const float *pcm,
                         int n, Utterance &u) {
  const MoonshineStreamingHParams &hp = m.hparams;
  // Rounds up to whole frames: with a frame_len of 80, 200 samples become 240, and 240 stay 240.
  // The 64-bit arithmetic keeps the addition from overflowing for a very long clip.
  const int64_t padded = (static_cast<int64_t>(n) + hp.frame_len - 1) / hp.frame_len * hp.frame_len;
  const int32_t T_exp = expected_encoder_frames(hp, padded);
  // Tested before any audio is copied or encoded. The second condition protects the cast to int in
  // the encode_windowed call.
  if (T_exp > hp.max_position_embeddings || padded > INT32_MAX) {
    engine_log(3,
               "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the model's "
               "%d-frame limit. See sonaro_capabilities.max_audio_ms.",
               index, T_exp, hp.max_position_embeddings);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  // The zero fill makes the padding after the copied samples silence.
  std::vector<float> audio(static_cast<size_t>(padded), 0.0f);
  std::copy(pcm, pcm + n, audio.begin());
  int32_t T = 0;
  if (sonaro_status st = encode_windowed(s, m, audio.data(), static_cast<int>(padded), false, s.enc_frames, &T))
    return st;
  if (T < 1) return SONARO_ERR_INVALID_ARGUMENT;
  if (sonaro_status st = run_adapter(s, m, s.enc_frames.data(), T, 0, false, u.adapted)) return st;
  bool budget_binds = false;
  u.T = T;
  // The decode cap depends on the clip's frame count, and the position table bounds it from above.
  u.budget = std::min(decode_cap(hp, T, &budget_binds), hp.max_position_embeddings);
  // Set last, so every early return above leaves the clip inactive and its returned status is the
  // one reported.
  u.active = true;
  return SONARO_OK;
}

// All active utterances decoded together, one token each per step, over a batched
// cache: each gets the single run's budget, tokens and status.
sonaro_status decode_together(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                              std::vector<Utterance> &utts, int32_t T_max, int64_t encode_us) {
  const MoonshineStreamingHParams &hp = m.hparams;
  const int N = static_cast<int>(utts.size());
  // Bounds the cache memory: a table of 4096 positions gets 2048, one of 448 keeps 448.
  const int32_t cap = std::min(hp.max_position_embeddings, 2048);
  const int64_t t0 = ggml_time_us();
  s.cross_frames = 0;  // the batch writes the cache's cross rows
  if (s.cache.buffer != nullptr && s.cache.n_seq == N && s.cache.T_enc == T_max && s.cache.n_ctx == cap) {
    // decode_batched expects a cleared cache. Without this, rows of the previous batch would
    // remain, for example beyond the end of a clip shorter than T_max.
    ggml_backend_buffer_clear(s.cache.buffer, 0);
    s.cache.n_past = 0;
    s.cache.cross_ready = false;
  } else {
    enc_dec::kv_cache_free(s.cache);
    if (!kv_cache_init(s.cache, m.backend, hp, cap, T_max, N, s.kv_type == 2 ? 1 : 0)) {
      engine_log(3, "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  moonshine::BatchedUtterances in;
  int active = 0;
  // Inactive clips keep their index, with null frames and a budget of 1, so that outs and reasons
  // line up with utts.
  for (const Utterance &u : utts) {
    in.frames.push_back(u.active ? &u.adapted : nullptr);
    in.T.push_back(u.T);
    in.budgets.push_back(u.active ? u.budget : 1);
    active += u.active ? 1 : 0;
  }
  // Finds the largest power of two within both 64 and the cap: a cap of 448 gives 64, a cap of 50
  // gives 32.
  int first_width = 1, window = 0;
  while (first_width * 2 <= std::min(cap, 64)) first_width *= 2;
  std::vector<std::vector<int32_t>> outs;
  std::vector<uint8_t> reasons;
  if (sonaro_status st = moonshine::decode_batched(s, decoder_desc(m.weights, hp), kOwner, in, T_max, first_width, cap,
                                                   hp.decoder_start_id, hp.eos_id, outs, reasons, &window))
    return st;
  const int64_t decode_us = ggml_time_us() - t0;
  int cut = 0;
  for (int i = 0; i < N; ++i) cut += reasons[static_cast<size_t>(i)] != kStopEndOfText ? 1 : 0;
  if (cut > 0) {
    s.truncated = true;
    engine_log(2,
               "moonshine_streaming run_batch: %d of %d utterances truncated — decode reached the generation budget "
               "or began repeating before end-of-stream; those transcripts may be incomplete. See "
               "sonaro_capabilities.max_audio_ms.",
               cut, N);
  }
  // Keeps the divisions below from ever dividing by zero.
  active = std::max(active, 1);
  for (int i = 0; i < N; ++i) {
    const Utterance &u = utts[static_cast<size_t>(i)];
    SessionResult r;
    if (u.active) {
      fill_result(r, m.tok, outs[static_cast<size_t>(i)]);
      const uint8_t why = reasons[static_cast<size_t>(i)];
      // A clip stopped early keeps the text it has; the status tells repetition from an exhausted
      // budget.
      r.status = why == kStopRepetition ? SONARO_ERR_OUTPUT_REPETITION
                 : why == kStopBudget   ? SONARO_ERR_OUTPUT_TRUNCATED
                                        : SONARO_OK;
      // The batch is timed as a whole, so each active clip gets an equal share: 900 ms over 3
      // clips is 300 ms each, whatever their lengths.
      r.encode_us = encode_us / active;
      r.decode_us = decode_us / active;
    } else {
      r.status = u.status;
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("SONARO_PERF_DEBUG"))
    engine_log(4,
               "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
               "x%d)  decode=%.1fms (batched)",
               N, T_max, window, cap, encode_us / 1000.0, active, decode_us / 1000.0);
  return SONARO_OK;
}

}  // namespace

// On GPU kinds the utterances are encoded one after another and decoded together;
// elsewhere (and with dumps, or for one utterance) each goes through the single run.
// Either way each entry gets the single run's budget, text, tokens and status.
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *p) {
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || N < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<MoonshineStreamingSession *>(session);
  // A null model casts to null as well, so the check below covers it.
  const auto *mp = dynamic_cast<const MoonshineStreamingModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  dump_init();
  // encode_one runs without dumps, so a dumping session needs the single run to produce them.
  if (enc_dec::uses_cpu_decode_path(mp->plan.primary_kind) || N == 1 || dump_enabled())
    return run_batch_serial(session, pcm, n_samples, N, p);
  MoonshineStreamingSession &s = *sp;
  std::vector<Utterance> utts(static_cast<size_t>(N));
  int32_t T_max = 0;
  const int64_t t0 = ggml_time_us();
  for (int i = 0; i < N; ++i) {
    // Returning here drops the clips encoded so far: results are added only once all clips have
    // been through this loop.
    if (aborted_now(s)) return SONARO_ERR_ABORTED;
    Utterance &u = utts[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    u.status = encode_one(s, *mp, i, pcm[i], n_samples[i], u);
    // An abort concerns the whole call, whereas other failures stay with their clip and the loop
    // goes on.
    if (u.status == SONARO_ERR_ABORTED) return u.status;
    if (u.active) T_max = std::max(T_max, u.T);
  }
  // No clip produced a frame, so there is nothing to decode, and each entry just reports why. Past
  // this point at least one clip is active.
  if (T_max < 1) {
    for (const Utterance &u : utts) {
      SessionResult r;
      r.status = u.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }
  // The elapsed time covers encoding and adapting all clips, and is later shared out among the
  // active ones.
  return decode_together(s, *mp, utts, T_max, ggml_time_us() - t0);
}

}  // namespace sonaro::moonshine_streaming
