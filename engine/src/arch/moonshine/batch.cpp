/*
 * Encodes utterances one at a time, keeps their encoder frames on the host, then pads them to the
 * longest and decodes all of them together. run_batch picks between this and a loop of single
 * runs, and sizes the KV cache before it calls decode_batched, which relies on that cache.
 * decode_batched fills the cross-attention part first, then lets the greedy loop ask for step
 * graphs through a callback. An utterance that fails to encode keeps its slot, with null frames
 * and its own status, so results stay in input order.
 */
#include <algorithm>
#include <limits>
#include <vector>

#include "arch/moonshine/session.h"
#include "backend/backends.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/greedy_decode.h"

namespace sonaro::moonshine {

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct Utterance {
  bool encoded = false;
  // The default covers null or empty samples, which run_batch skips without setting a status.
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;  // when not encoded
  std::vector<float> enc;
  int32_t T = 0;
};

sonaro_status run_batch_serial(MoonshineSession &s, const float *const *pcm, const int *n, int N,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, pcm, n, N, [&](const float *samples, int count) { return run(&s, samples, count, p); });
}

// The batch's result of one encoded utterance, as a single run would leave it.
SessionResult result_of(const MoonshineModel &m, const std::vector<int32_t> &tokens, uint8_t reason) {
  SessionResult r;
  set_transcript(r, m.tok, tokens);
  // The transcript is set whatever the reason, so a repeated or truncated output still carries its
  // partial text next to the error status.
  r.status = reason == kStopRepetition ? SONARO_ERR_OUTPUT_REPETITION
             : reason == kStopBudget   ? SONARO_ERR_OUTPUT_TRUNCATED
                                       : SONARO_OK;
  return r;
}

}  // namespace

// The cache must already be set up for N sequences and T_max frames, and the vectors of `in` must
// each have N entries. A null frames entry takes no part in decoding. `window`, when given,
// receives the width of the latest step graph.
sonaro_status decode_batched(enc_dec::EncDecSession &s, const enc_dec::DecoderDesc &dec, const char *owner,
                             const BatchedUtterances &in, int32_t T_max, int first_width, int max_width,
                             int32_t start, int32_t eos, std::vector<std::vector<int32_t>> &outs,
                             std::vector<uint8_t> &reasons, int *window) {
  const int N = static_cast<int>(in.frames.size());
  const size_t D = static_cast<size_t>(dec.d_model);
  if (!enc_dec::ensure_compute_ctx(s, 8 * kMiB)) {
    engine_log(3, "%s run_batch: compute context allocation failed (cross_kv) — out of memory.", owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  {
    const DecoderGraph cg = enc_dec::build_cross_kv_graph_batched(s.graph_ctx, dec, s.cache, T_max, N);
    if (cg.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
    if (!enc_dec::sched_alloc(s, cg.graph, owner, __LINE__)) {
      engine_log(3, "%s run_batch: cross_kv graph allocation failed — out of memory.", owner);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    // Shorter utterances are zero after their own frames and a null one is zero throughout. No
    // entry may hold more than T_max x D values, or it would run into the next block.
    std::vector<float> block(static_cast<size_t>(N) * static_cast<size_t>(T_max) * D, 0.0f);
    for (int i = 0; i < N; ++i)
      if (const std::vector<float> *f = in.frames[static_cast<size_t>(i)])
        std::copy(f->begin(), f->end(), block.begin() + static_cast<size_t>(i) * static_cast<size_t>(T_max) * D);
    ggml_backend_tensor_set(cg.encoder_out, block.data(), 0, block.size() * sizeof(float));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
    // Set only once the compute has succeeded, so a failed pass does not mark the cross cache as
    // usable.
    s.cache.cross_ready = true;
  }
  // The mask is added to attention scores: 0 leaves a frame visible, minus infinity gives it no
  // weight. With T_max = 4, an utterance of 3 frames gets 0, 0, 0, -inf.
  const ggml_fp16_t neg = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()), zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(N) * static_cast<size_t>(T_max), neg);
  for (int i = 0; i < N; ++i) {
    // A null utterance still opens one frame, because a softmax over a row of nothing but minus
    // infinity would give NaN.
    const int32_t open = std::min(in.frames[static_cast<size_t>(i)] != nullptr ? in.T[static_cast<size_t>(i)] : 1, T_max);
    std::fill_n(cross_mask.begin() + static_cast<size_t>(i) * static_cast<size_t>(T_max), open, zero);
  }
  // Builds a fresh step graph for the requested width and hands its inputs and argmax to the loop
  // through io.
  StepFunction step = [&](int width, EncDecStepIO &io) -> sonaro_status {
    if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) {
      engine_log(3, "%s run_batch: compute context allocation failed (step) — out of memory.", owner);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    const BatchStepGraph bg = enc_dec::build_step_graph_batched(s.graph_ctx, dec, s.cache, width, T_max, N, true);
    if (bg.graph == nullptr || bg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
    if (!enc_dec::sched_alloc(s, bg.graph, owner, __LINE__, width)) {
      engine_log(3, "%s run_batch: step graph allocation failed — out of memory.", owner);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    // Each new graph has its own mask tensor, so the mask is uploaded every time.
    ggml_backend_tensor_set(bg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io.tokens = bg.token_ids;
    io.positions = bg.pos_ids;
    io.kv_slots = bg.kv_idx;
    io.mask = bg.self_mask;
    io.argmax = bg.argmax;
    io.graph = bg.graph;
    if (window != nullptr) *window = width;
    return SONARO_OK;
  };
  std::vector<uint8_t> takes(static_cast<size_t>(N));
  outs.assign(static_cast<size_t>(N), {});
  reasons.assign(static_cast<size_t>(N), 0);
  std::vector<std::vector<int32_t> *> out_ptrs(static_cast<size_t>(N));
  // The loop's overall budget is the largest one; the separate budgets are passed along as well.
  int budget = 1;
  for (int i = 0; i < N; ++i) {
    takes[static_cast<size_t>(i)] = in.frames[static_cast<size_t>(i)] != nullptr ? 1 : 0;
    // These point into outs, which must not be resized until decoding has returned.
    out_ptrs[static_cast<size_t>(i)] = &outs[static_cast<size_t>(i)];
    budget = std::max(budget, in.budgets[static_cast<size_t>(i)]);
  }
  return batched_greedy_decode(s, s.sched, step, &start, 1, first_width, budget, max_width, eos, N, takes.data(),
                               out_ptrs.data(), nullptr, reasons.data(), in.budgets.data());
}

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *p) {
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || N < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<MoonshineSession *>(session);
  const auto *mp = dynamic_cast<const MoonshineModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  MoonshineSession &s = *sp;
  const MoonshineModel &m = *mp;
  const MoonshineHParams &hp = m.hparams;
  // A CPU decode path, a single utterance or dumping takes the serial path. Dumping is tested
  // again after dump_init, so a switch that call turns on leads there too.
  if (enc_dec::uses_cpu_decode_path(m.plan.primary_kind) || N == 1 || dump_enabled()) return run_batch_serial(s, pcm, n_samples, N, p);
  dump_init();
  if (dump_enabled()) return run_batch_serial(s, pcm, n_samples, N, p);

  const int32_t cap = hp.max_position_embeddings;
  std::vector<Utterance> utts(static_cast<size_t>(N));
  int64_t encode_us = 0;
  int32_t T = 0;
  for (int i = 0; i < N; ++i) {
    // Abort is checked before each encode, when no result has been appended yet.
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    Utterance &u = utts[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    const sonaro_status st = encode_to_host(s, m, pcm[i], n_samples[i], true, &encode_us);
    if (st != SONARO_OK) {
      // Too short stays a refused input; memory, scheduler and compute failures keep
      // their own status.
      u.status = st == SONARO_ERR_GGUF_LOAD ? SONARO_ERR_INVALID_ARGUMENT : st;
      engine_log(3, "moonshine run_batch: utterance %d could not be encoded (%s)", i,
                 sonaro_status_string(static_cast<sonaro_status>(u.status)));
      continue;
    }
    // The swap takes the frames without a copy. It and the read of T_enc must come before the next
    // encode, which reuses both session fields.
    u.enc.swap(s.enc_host);
    u.T = s.T_enc;
    u.encoded = true;
    T = std::max(T, u.T);
  }
  // With nothing encoded there is nothing to decode. The call still returns OK, so a caller has to
  // look at each result's status.
  if (T < 1) {
    for (const Utterance &u : utts) {
      SessionResult r;
      r.status = u.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }
  // Doubles from 64 until the cap fits: a cap of 194 gives 256, one of 512 gives 512.
  int64_t n_kv = 64;
  while (n_kv < cap) n_kv *= 2;
  // A cache of the same shape is kept, but its contents, position and cross flag are reset so
  // nothing of the previous batch is seen.
  if (s.cache.buffer != nullptr && s.cache.n_seq == N && s.cache.T_enc == T && s.cache.n_ctx == n_kv) {
    ggml_backend_buffer_clear(s.cache.buffer, 0);
    s.cache.n_past = 0;
    s.cache.cross_ready = false;
  } else {
    kv_cache_free(s.cache);
    if (!kv_cache_init(s.cache, m.backend, hp, static_cast<int32_t>(n_kv), T, N, cache_type(s))) {
      engine_log(3, "moonshine run_batch: batched KV cache allocation failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  const int64_t decode_start = ggml_time_us();
  BatchedUtterances in;
  for (const Utterance &u : utts) {
    // Points into utts, which therefore has to stay unchanged until decode_batched returns.
    in.frames.push_back(u.encoded ? &u.enc : nullptr);
    in.T.push_back(u.T);
    in.budgets.push_back(cap);
  }
  std::vector<std::vector<int32_t>> outs;
  std::vector<uint8_t> reasons;
  const int width = static_cast<int>(n_kv);
  // First and largest width are equal, so the window starts at full size.
  if (sonaro_status st = decode_batched(s, decoder_desc(m.weights, hp), "moonshine", in, T, width, width,
                                        hp.decoder_start_id, hp.eos_id, outs, reasons, nullptr))
    return st;
  const int64_t decode_us = ggml_time_us() - decode_start;
  int n_ok = 0, flagged = 0;
  for (int i = 0; i < N; ++i) {
    n_ok += utts[static_cast<size_t>(i)].encoded ? 1 : 0;
    flagged += reasons[static_cast<size_t>(i)] != 0 ? 1 : 0;
  }
  n_ok = std::max(n_ok, 1);
  if (flagged > 0) {
    s.truncated = true;
    engine_log(2,
               "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or began "
               "repeating before end-of-stream; those transcripts may be incomplete. This model is intended for short "
               "utterances. See sonaro_capabilities.max_audio_ms.",
               flagged, N, cap);
  }
  for (int i = 0; i < N; ++i) {
    const Utterance &u = utts[static_cast<size_t>(i)];
    SessionResult r;
    if (u.encoded) {
      r = result_of(m, outs[static_cast<size_t>(i)], reasons[static_cast<size_t>(i)]);
      // Batch times are shared equally among encoded utterances: 90 ms of encoding with 3 of 4
      // encoded gives 30 ms each.
      r.encode_us = encode_us / n_ok;
      r.decode_us = decode_us / n_ok;
    } else {
      r.status = u.status;
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("SONARO_PERF_DEBUG"))
    engine_log(4, "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               N, T, width, encode_us / 1000.0, N, decode_us / 1000.0);
  return SONARO_OK;
}

}  // namespace sonaro::moonshine
