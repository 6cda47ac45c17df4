#pragma once

// Pieces of the runs of the recognisers that hand audio rows to a decoder-only
// language model: the effective context, the room check, the token budget, the cache
// window and sizing, the masks, and the single-sequence greedy step loop over a step
// graph built once (arg-max inside the graph). Names and messages carry the caller's
// owner text ("qwen3_asr run", ...).

#include <cstdint>
#include <functional>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "sonaro.h"

namespace sonaro::lm_decode {

// The session's n_ctx when 0 < n_ctx < maximum, else the maximum.
int32_t effective_context(int32_t session_n_ctx, int32_t maximum);

// 12 tokens per second of audio for T audio rows of ms_per_row each (T itself when
// ms_per_row is not positive), saturating at INT32_MAX, 0 for T <= 0.
int32_t audio_token_budget(int32_t T, double ms_per_row);

// max(budget, floor) capped at room, never below 0.
int32_t output_budget(int32_t budget, int32_t floor, int64_t room);

// 1024 doubled until it reaches `need`, capped at `cap`.
int32_t cache_window(int64_t need, int32_t cap);

// The single-sequence cache of exactly `size` positions: an existing one of that size
// is cleared and kept, any other is replaced, so that a cache made for a long run does
// not stay resident (and get cleared whole) for every shorter one. `other` (when
// given) is the session's cache of the other path (batched or single), freed first so
// that the two are never resident together. false when the allocation fails.
bool ensure_cache(causal_lm::KvCache &cache, ggml_backend_t backend, int32_t size, int32_t n_kv_heads,
                  int32_t head_dim, int32_t n_layers, int32_t kv_type, causal_lm::KvCache *other = nullptr);

// The batched cache for n sequences of `size` positions: kept (cleared) when it was
// made for exactly those (`made_seqs`, `made_size`), else re-created; `other` as for
// ensure_cache. false when the allocation fails (the record then holds no cache).
// With clear false the rows are neither cleared nor, in a new cache, touched: for
// callers that never read a row they have not written (the flash attention of the
// batched steps skips every masked row), so that only the rows the sequences reach
// take memory.
bool ensure_batched_cache(causal_lm::KvCache &cache, int32_t &made_seqs, int32_t &made_size, ggml_backend_t backend,
                          int32_t size, int32_t n_seq, int32_t n_kv_heads, int32_t head_dim, int32_t n_layers,
                          int32_t kv_type, causal_lm::KvCache *other = nullptr, bool clear = true);

// The end of n_samples at `rate` in ms, in 64 bits (0 for a rate below 1).
int64_t samples_to_ms(int64_t n_samples, int32_t rate);

// Host masks in F16: the causal [T, T] mask (row i open on columns 0..i).
std::vector<ggml_fp16_t> causal_mask(int32_t T);

// The step graph of one sequence: token, position, cache row, mask [max_n_kv], arg-max.
struct StepIO {
  ggml_tensor *input_id = nullptr;
  ggml_tensor *position = nullptr;
  ggml_tensor *kv_idx = nullptr;
  ggml_tensor *mask = nullptr;
  ggml_tensor *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0;
  // The step's logits: when set and dumping is on, those of the eighth step are
  // dumped as "dec.logits_raw.gen8".
  ggml_tensor *logits = nullptr;
  const char *gen8_stage = "decoder.logits.gen8";  // the stage that dump is described with
  bool poll_abort = false;  // ask the session's abort callback after every step (13)
  // When set, a list that reaches max_new tokens without eos is fed once more and the
  // next token only looked at: the end of text there is no truncation (it is not kept).
  bool peek_at_budget = false;
  // When set, called as the next position reaches max_n_kv: it may widen the window
  // (a larger step graph in io, same inputs' meaning) and returns 0, or a status that
  // ends the loop. Decoding stops when the window did not grow past the position.
  std::function<sonaro_status(int32_t position, StepIO &io)> grow = nullptr;
  // When set, told the output length at a budget or window stop, before a repeating
  // tail is cut back (so that the stop can be logged as it happened).
  std::function<void(int32_t length)> on_budget_stop = nullptr;
};

struct StepTimes {
  int64_t set_us = 0, compute_us = 0, get_us = 0;
  int32_t steps = 0;
  std::vector<int64_t> compute_each_us;  // one entry per step
};

// The greedy loop after a prefill whose first token is tokens.back(): from `position`
// while fewer than max_new tokens and position < max_n_kv (or io.grow widened it);
// stops at eos, at the
// repetition guard (repeats dropped; *repeated set) or at the budget (a periodic tail
// trimmed; *truncated set when the last token is not eos, and with io.peek_at_budget
// when the token after the budget is not eos either). 0, 13 when io.poll_abort and
// the callback stops the run, or 8 after "<owner>: step graph compute failed (%d)".
// `owner` labels the guard's messages.
sonaro_status greedy_steps(SessionCore &session, ggml_backend_sched_t sched, const StepIO &io, int32_t position,
                           int32_t max_new, int32_t eos, const char *owner, std::vector<int32_t> &tokens,
                           bool *truncated, bool *repeated, StepTimes *times);

}  // namespace sonaro::lm_decode
