/*
 * Works out how far a decode may run, keeps its key/value cache at the wanted shape and drives a
 * ready step graph one token at a time. The loop needs the prefill done first: its token must end
 * the list, and the cache must hold the rows below the start position. Each turn feeds the last
 * token, fills one cache row and appends the arg-max, until end of text, a repetition, the budget
 * or the window stops it. The single and batched caches exclude each other, so preparing one frees
 * the other.
 */
#include "run/lm_decode.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/step_governor.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/greedy_decode.h"

namespace sonaro::lm_decode {

int32_t effective_context(int32_t session_n_ctx, int32_t maximum) {
  return session_n_ctx >= 1 && session_n_ctx < maximum ? session_n_ctx : maximum;
}

int32_t audio_token_budget(int32_t T, double ms_per_row) {
  if (T <= 0) return 0;
  // Written as a negated comparison so that NaN takes this branch too.
  if (!(ms_per_row > 0)) return T;
  // 250 rows of 80 ms are 20 s, hence 240 tokens. The upper bound is tested before the cast
  // because converting a double out of int32 range is undefined.
  const double b = static_cast<double>(T) * ms_per_row / 1000.0 * 12.0;
  if (!(b > 0)) return 0;
  if (b >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(b);
}

int32_t output_budget(int32_t budget, int32_t floor, int64_t room) {
  // Room wins over the floor: budget 5, floor 16 and room 10 give 10, and a negative room gives 0.
  const int64_t v = std::min<int64_t>(std::max(budget, floor), room);
  return static_cast<int32_t>(std::max<int64_t>(v, 0));
}

int32_t cache_window(int64_t need, int32_t cap) {
  // A need of 3000 gives 4096, or 2500 when that is the cap. A cap below 1024 is returned as it
  // is, whatever the need.
  int64_t w = 1024;
  while (w < need && w < cap) w *= 2;
  return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

bool ensure_cache(causal_lm::KvCache &cache, ggml_backend_t backend, int32_t size, int32_t n_kv_heads,
                  int32_t head_dim, int32_t n_layers, int32_t kv_type, causal_lm::KvCache *other) {
  if (other != nullptr && other != &cache) causal_lm::kv_free(*other);
  if (cache.buffer != nullptr && cache.n_seq == 1 && cache.n_ctx == size) {
    causal_lm::kv_clear(cache.buffer);
    cache.n_past = cache.n_past2 = 0;
    return true;
  }
  // The old cache goes before the new one is made, so both are never held at once; if the
  // allocation fails, the old one is gone too.
  causal_lm::kv_free(cache);
  return causal_lm::kv_init(cache, backend, size, head_dim, n_kv_heads, n_layers, kv_type == 1 ? 0 : 1);
}

bool ensure_batched_cache(causal_lm::KvCache &cache, int32_t &made_seqs, int32_t &made_size, ggml_backend_t backend,
                          int32_t size, int32_t n_seq, int32_t n_kv_heads, int32_t head_dim, int32_t n_layers,
                          int32_t kv_type, causal_lm::KvCache *other, bool clear) {
  if (other != nullptr && other != &cache) causal_lm::kv_free(*other);
  if (cache.buffer != nullptr && made_seqs == n_seq && made_size == size) {
    if (clear) causal_lm::kv_clear(cache.buffer);
    return true;
  }
  causal_lm::kv_free(cache);
  // Zeroed before the allocation, so that a failure leaves no record of a shape that no longer
  // exists.
  made_seqs = made_size = 0;
  if (!causal_lm::kv_init_batched(cache, backend, size, head_dim, n_kv_heads, n_layers, n_seq, kv_type == 1 ? 0 : 1,
                                  clear))
    return false;
  made_seqs = n_seq;
  made_size = size;
  return true;
}

int64_t samples_to_ms(int64_t n_samples, int32_t rate) { return rate > 0 ? n_samples * 1000 / rate : 0; }

std::vector<ggml_fp16_t> causal_mask(int32_t T) {
  std::vector<ggml_fp16_t> m(static_cast<size_t>(T) * static_cast<size_t>(T));
  // Zero leaves an attention score as it is and minus infinity removes it in the softmax. For T =
  // 3, row 1 is 0, 0, -inf.
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
  for (int32_t i = 0; i < T; ++i)
    for (int32_t j = 0; j < T; ++j) m[static_cast<size_t>(i) * T + j] = j <= i ? zero : ninf;
  return m;
}

sonaro_status greedy_steps(SessionCore &s, ggml_backend_sched_t sched, const StepIO &step_io, int32_t position,
                           int32_t max_new, int32_t eos, const char *owner, std::vector<int32_t> &tokens,
                           bool *truncated, bool *repeated, StepTimes *times) {
  bool cut = false, peeked_eos = false;
  // A copy, since grow may swap the graph and its tensors; the caller's stays as it was.
  StepIO io = step_io;
  if (!tokens.empty() && tokens.back() != eos) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(io.max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    bool first = true;
    int32_t step = 0;
    for (;;) {
      // The peek turn runs the graph once past the budget; its time is recorded, but it adds
      // neither a token nor a step.
      const bool peek = static_cast<int32_t>(tokens.size()) >= max_new;
      if (peek && !io.peek_at_budget) break;
      if (position >= io.max_n_kv) {
        if (!io.grow) break;
        if (sonaro_status st = io.grow(position, io)) return st;
        if (position >= io.max_n_kv) break;
        mask.resize(static_cast<size_t>(io.max_n_kv), ggml_fp32_to_fp16(-INFINITY));
      }
      int64_t t0 = ggml_time_us();
      const int32_t token = tokens.back();
      const int64_t row = position;
      ggml_backend_tensor_set(io.input_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(io.position, &position, 0, sizeof position);
      ggml_backend_tensor_set(io.kv_idx, &row, 0, sizeof row);
      // The first turn opens the whole prompt, later ones just the new column: 0 .. 90, then 91.
      // The full mask is uploaded each time, so a graph swapped in by grow gets the earlier
      // columns too.
      for (int32_t c = first ? 0 : position; c <= position; ++c) mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
      first = false;
      ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      int64_t t1 = ggml_time_us();
      const ggml_status cs = compute_decode_step(s, sched, io.graph);
      int64_t t2 = ggml_time_us();
      if (cs != GGML_STATUS_SUCCESS) {
        engine_log(3, "%s: step graph compute failed (%d)", owner, static_cast<int>(cs));
        return SONARO_ERR_BACKEND;
      }
      int32_t next = 0;
      ggml_backend_tensor_get(io.argmax, &next, 0, sizeof next);
      if (times) {
        times->set_us += t1 - t0;
        times->compute_us += t2 - t1;
        times->compute_each_us.push_back(t2 - t1);
        times->get_us += ggml_time_us() - t2;
        if (!peek) ++times->steps;
      }
      if (io.logits != nullptr && step == 7 && dump_enabled())
        dump_tensor("dec.logits_raw.gen8", io.logits, io.gen8_stage);
      ++step;
      if (peek) {
        peeked_eos = next == eos;
        break;
      }
      tokens.push_back(next);
      const bool end = next == eos;
      if (!end && repetition_guard_enabled() && trim_repeating_block(tokens, owner)) {
        cut = true;
        break;
      }
      if (io.poll_abort && s.abort_requested()) return SONARO_ERR_ABORTED;
      if (end) break;
      ++position;
    }
  }
  // The flags are only ever set, never cleared, so the caller must start them at false.
  if (cut) {
    *truncated = *repeated = true;
  } else if (!tokens.empty() && tokens.back() != eos && !peeked_eos) {
    *truncated = true;
    if (io.on_budget_stop) io.on_budget_stop(static_cast<int32_t>(tokens.size()));
    if (repetition_guard_enabled()) trim_repeats_at_budget_stop(tokens, owner);
  }
  return SONARO_OK;
}

}  // namespace sonaro::lm_decode
