#include "run/lm_batch.h"

#include <algorithm>

#include "config/switches.h"
#include "core/log.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::lm_decode {

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Positions of every sequence's block in the batched cache: what the longest prompt
// and budget need, in whole steps of 64 (so that the attention's dot products over
// the cache keep their vector steps), at most the context. Eight sequences of a
// power-of-two window would hold up to twice what they can use.
int32_t batch_window(int64_t need, int32_t cap) {
  constexpr int64_t kStep = 64;
  const int64_t w = std::max<int64_t>(kStep, (need + kStep - 1) / kStep * kStep);
  return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

}  // namespace

sonaro_status decode_batch(SessionCore &s, const std::vector<ggml_backend_t> &backends, const LmDecoder &d,
                           const BatchCache &bc, const std::vector<BatchPrompt> &prompts, int32_t n_ctx, int32_t eos,
                           bool flash, BatchOutcome &out) {
  const int n = static_cast<int>(prompts.size());
  int32_t P_max = 0, T_max = 1, longest_budget = 0;
  for (const BatchPrompt &u : prompts) {
    if (!u.active) continue;
    if (!u.audio_rows.empty() && u.audio_rows.size() != static_cast<size_t>(u.T_audio))
      return SONARO_ERR_INVALID_ARGUMENT;
    P_max = std::max(P_max, static_cast<int32_t>(u.prompt.size()));
    T_max = std::max(T_max, u.T_audio);
    longest_budget = std::max(longest_budget, u.budget);
  }
  if (n < 1 || P_max < 1) return SONARO_ERR_INVALID_ARGUMENT;
  const int32_t K = batch_window(int64_t(P_max) + longest_budget, n_ctx);
  out.max_n_kv = K;
  // Every row a step reads was written by the prefill (rows 0 .. P_max - 1 of every
  // sequence) or by an earlier step; the rest stay masked, so the cache is not cleared.
  if (!ensure_batched_cache(*bc.cache, *bc.made_seqs, *bc.made_size, bc.backend, K, n, bc.n_kv_heads, bc.head_dim,
                            bc.n_layers, bc.kv_type, bc.single, false)) {
    engine_log(3,
               "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
               "sonaro_session_params.n_ctx or the batch size.",
               d.owner, K, n);
    return SONARO_ERR_OUT_OF_MEMORY;
  }

  // Prefill.
  const int64_t t_prefill = ggml_time_us();
  if (!enc_dec::ensure_compute_ctx(s, 32 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  if (!enc_dec::ensure_sched(s, backends, d.owner)) return SONARO_ERR_BACKEND;
  BatchedPrefillGraph pg;
  build_prefill_graph_batched(pg, s.graph_ctx, d, *bc.cache, P_max, T_max, n, flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, pg.graph, d.owner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  {
    const size_t rows = size_t(P_max) * n, H = size_t(d.hidden);
    std::vector<int32_t> ids(rows, 0), last(static_cast<size_t>(n), 0), positions(static_cast<size_t>(P_max));
    std::vector<float> audio(rows * H, 0.0f), keep(rows, 1.0f);
    std::vector<int64_t> kv(rows);
    for (int32_t j = 0; j < P_max; ++j) positions[size_t(j)] = j;
    for (int i = 0; i < n; ++i) {
      const BatchPrompt &u = prompts[size_t(i)];
      for (int32_t j = 0; j < P_max; ++j) kv[size_t(i) * P_max + j] = j;
      if (!u.active) continue;
      std::copy(u.prompt.begin(), u.prompt.end(), ids.begin() + ptrdiff_t(size_t(i) * P_max));
      for (int32_t r = 0; r < u.T_audio; ++r) {
        const int32_t at = u.audio_rows.empty() ? u.audio_at + r : u.audio_rows[size_t(r)];
        const size_t row = size_t(i) * P_max + size_t(at);
        keep[row] = 0.0f;
        std::copy(u.audio + size_t(r) * H, u.audio + size_t(r + 1) * H, audio.begin() + ptrdiff_t(row * H));
      }
      last[size_t(i)] = static_cast<int32_t>(u.prompt.size()) - 1;
    }
    const std::vector<ggml_fp16_t> mask = causal_mask(P_max);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv.data(), 0, kv.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
  std::vector<int32_t> first(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  out.prefill_us = ggml_time_us() - t_prefill;

  // Decode.
  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  BatchedStepGraph sg;
  build_step_graph_batched(sg, s.graph_ctx, d, *bc.cache, K, n, flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, sg.graph, d.owner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  causal_lm::BatchDecodeState state;
  out.tokens.assign(static_cast<size_t>(n), {});
  for (int i = 0; i < n; ++i) {
    const BatchPrompt &u = prompts[size_t(i)];
    state.active.push_back(u.active ? 1 : 0);
    state.last_token.push_back(u.active ? first[size_t(i)] : eos);
    state.position.push_back(u.active ? static_cast<int32_t>(u.prompt.size()) : 0);
    state.budget.push_back(u.active ? u.budget : 0);
    if (u.active) out.tokens[size_t(i)].push_back(first[size_t(i)]);
  }
  causal_lm::BatchStepGraph step{sg.input_ids, sg.positions, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  return static_cast<sonaro_status>(causal_lm::run_batched_decode(s, s.sched, step, n, K, eos, longest_budget, state,
                                                                  out.tokens, &out.counters, &out.reasons));
}

}  // namespace sonaro::lm_decode
