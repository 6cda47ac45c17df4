/*
 * Runs one greedy decode loop over a batch of utterances and cuts runaway repetition from token
 * lists. The step function builds a graph for a given capacity; each step then uploads tokens,
 * positions, slots and mask, computes, and reads one argmax per utterance, which becomes that
 * utterance's next input. DecodeState holds the host copies of those arrays, and its capacity must
 * match the graph in use, so growing replaces both together. The two trim functions need no batch
 * state: one is tried after each token generated past the first, the other once an utterance ends
 * on a budget or on the position limit.
 */
#include "run/greedy_decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "config/switches.h"
#include "core/log.h"
#include "core/step_governor.h"

namespace sonaro {

namespace {

constexpr const char *kLabel = "batched decode";

// True when the last copies * block tokens are `copies` copies of one block.
bool ends_in_copies(const std::vector<int32_t> &t, size_t block, size_t copies) {
  const size_t n = t.size();
  if (n < copies * block) return false;
  // Comparing each token with the one a block earlier proves all copies equal in one pass. With 7
  // tokens, block 2 and 3 copies, i runs from 3 to 6 and reads back to index 1; the size check
  // above keeps i - block from going below zero.
  for (size_t i = n - (copies - 1) * block; i < n; ++i) {
    if (t[i] != t[i - block]) return false;
  }
  return true;
}

// Drops trailing copies of the last block until one is left; returns tokens removed.
size_t drop_trailing_copies(std::vector<int32_t> &t, size_t block) {
  size_t removed = 0;
  // The size test comes first so that both iterators stay inside the list. For block 2,
  // [5,7,8,7,8,7,8] loses two copies, returns 4 and leaves [5,7,8].
  while (t.size() >= 2 * block && std::equal(t.end() - static_cast<std::ptrdiff_t>(block), t.end(),
                                             t.end() - static_cast<std::ptrdiff_t>(2 * block))) {
    t.resize(t.size() - block);
    removed += block;
  }
  return removed;
}

int ceil_div(int a, int b) { return (a + b - 1) / b; }

}  // namespace

int decode_guard_copies(int block) {
  // Short blocks need many copies and long ones few: block 1 needs 64 copies, block 8 needs 8,
  // block 32 needs 6, and from block 48 on the floor of 4 applies, so block 128 takes 512 tokens.
  return std::max(4, ceil_div(std::clamp(8 * block, 64, 192), block));
}

// Looser than the decode-time rule: block 1 needs 32 copies, block 5 needs 7 (32 / 5 rounded up),
// and from block 11 on 3 are enough.
int budget_guard_copies(int block) { return std::max(3, ceil_div(std::max(3 * block, 32), block)); }

bool repetition_guard_enabled() {
  static const bool enabled = !env_flag("SONARO_NO_REPETITION_GUARD");
  return enabled;
}

bool trim_repeating_block(std::vector<int32_t> &tokens, const char *label, int level) {
  // Shortest block first, so a run of one token is treated as block 1 and shrinks to a single
  // token, not to a pair.
  for (int b = 1; b <= 128; ++b) {
    const size_t block = static_cast<size_t>(b);
    if (!ends_in_copies(tokens, block, static_cast<size_t>(decode_guard_copies(b)))) continue;
    drop_trailing_copies(tokens, block);
    engine_log(level,
               "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
               "kept). The transcript may be incomplete.",
               label, b, static_cast<int>(tokens.size()));
    return true;
  }
  return false;
}

int trim_repeats_at_budget_stop(std::vector<int32_t> &tokens, const char *label, int level) {
  for (int b = 1; b <= 256; ++b) {
    const size_t block = static_cast<size_t>(b);
    if (!ends_in_copies(tokens, block, static_cast<size_t>(budget_guard_copies(b)))) continue;
    // The list may stop in the middle of a block and still match, because the tail of a periodic
    // run is also made of copies of a rotated block.
    const int removed = static_cast<int>(drop_trailing_copies(tokens, block));
    engine_log(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", label,
               removed, b);
    return removed;
  }
  return 0;
}

namespace {

// The mask has one row per utterance and is kept between steps: each step opens one more position
// in every row.
struct DecodeState {
  int n = 0;
  int capacity = 0;
  std::vector<ggml_fp16_t> mask;  // [n][capacity]
  std::vector<int32_t> tokens, positions;
  std::vector<int64_t> slots;
  std::vector<int32_t> argmax;

  void make_mask(int new_capacity, int written) {
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // Rows are new_capacity apart, so a new capacity moves every row but the first and the mask is
    // rebuilt, not extended. Everything starts shut, then the first `written` positions are opened
    // again.
    std::vector<ggml_fp16_t> m(static_cast<size_t>(n) * static_cast<size_t>(new_capacity), neg_inf);
    for (int i = 0; i < n; ++i)
      for (int p = 0; p < written && p < new_capacity; ++p)
        m[static_cast<size_t>(i) * static_cast<size_t>(new_capacity) + static_cast<size_t>(p)] = zero;
    mask.swap(m);
    capacity = new_capacity;
  }
};

// Grows the capacity for position s when it is not below it; 0 or the step's status.
sonaro_status grow_for(int s, int max_capacity, DecodeState &st, const StepFunction &step, EncDecStepIO &io) {
  if (s < st.capacity) return SONARO_OK;
  int cap = st.capacity;
  while (cap <= s && cap < max_capacity) cap = std::min(cap * 2, max_capacity);
  // Only reached when the capacity is already at its maximum; callers keep s below that limit.
  if (cap == st.capacity) return SONARO_OK;
  // Opens positions 0 to s - 1, which earlier steps filled; compute_step opens s itself. From
  // capacity 4 with a maximum of 10, s = 4 gives 8 and s = 8 gives 10.
  st.make_mask(cap, s);
  // Cleared so that no pointer into the previous graph survives if the step function leaves a
  // field unset.
  io = EncDecStepIO{};
  const sonaro_status status = step(cap, io);
  if (status == SONARO_ERR_OUT_OF_MEMORY)
    engine_log(SONARO_LOG_ERROR,
               "batched decode: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
               "sonaro_session_params.n_ctx or the batch size.");
  return status;
}

bool io_usable(const EncDecStepIO &io, int n, int capacity) {
  auto fits = [](const ggml_tensor *t, ggml_type type, size_t bytes) {
    // A larger tensor passes too; what matters is that the uploads and the readback stay within
    // its bytes. For 2 utterances and capacity 448 the mask needs 1792 bytes.
    return t != nullptr && t->type == type && t->buffer != nullptr && ggml_nbytes(t) >= bytes;
  };
  const size_t un = static_cast<size_t>(n);
  return io.graph != nullptr && fits(io.tokens, GGML_TYPE_I32, un * 4) && fits(io.positions, GGML_TYPE_I32, un * 4) &&
         fits(io.kv_slots, GGML_TYPE_I64, un * 8) &&
         fits(io.mask, GGML_TYPE_F16, un * static_cast<size_t>(capacity) * 2) &&
         fits(io.argmax, GGML_TYPE_I32, un * 4);
}

// Uploads the inputs for position p, computes, and reads the argmax back.
sonaro_status compute_step(StepGovernor &governor, int threads, ggml_backend_sched_t sched, const EncDecStepIO &io,
                           DecodeState &st, int p) {
  if (!io_usable(io, st.n, st.capacity)) {
    engine_log(SONARO_LOG_ERROR, "batched decode: step graph inputs missing or too small for capacity %d",
               st.capacity);
    return SONARO_ERR_BACKEND;
  }
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  for (int i = 0; i < st.n; ++i) {
    st.positions[static_cast<size_t>(i)] = p;
    st.slots[static_cast<size_t>(i)] = p;
    // Finished utterances advance as well, so all rows share one position and the batch keeps its
    // shape.
    st.mask[static_cast<size_t>(i) * static_cast<size_t>(st.capacity) + static_cast<size_t>(p)] = zero;
  }
  const size_t un = static_cast<size_t>(st.n);
  ggml_backend_tensor_set(io.tokens, st.tokens.data(), 0, un * sizeof(int32_t));
  ggml_backend_tensor_set(io.positions, st.positions.data(), 0, un * sizeof(int32_t));
  ggml_backend_tensor_set(io.kv_slots, st.slots.data(), 0, un * sizeof(int64_t));
  ggml_backend_tensor_set(io.mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
  const ggml_status status = compute_decode_step(governor, threads, sched, io.graph);
  if (status != GGML_STATUS_SUCCESS) {
    engine_log(SONARO_LOG_ERROR, "batched decode: step compute failed (%d)", static_cast<int>(status));
    return SONARO_ERR_BACKEND;
  }
  ggml_backend_tensor_get(io.argmax, st.argmax.data(), 0, un * sizeof(int32_t));
  return SONARO_OK;
}

}  // namespace

sonaro_status batched_greedy_decode(SessionCore &session, ggml_backend_sched_t sched, const StepFunction &step,
                                    const int32_t *prompt, int prompt_len, int initial_capacity, int budget,
                                    int max_capacity, int32_t eot, int n_utterances, const uint8_t *takes_part,
                                    std::vector<int32_t> *const *outputs, int *positions_used,
                                    uint8_t *stop_reasons, const int *budgets) {
  // A capacity below 1 could never grow and a prompt beyond the largest capacity
  // would be written past the mask; both are refused before any work.
  if (prompt == nullptr || prompt_len < 1 || n_utterances < 1 || takes_part == nullptr || outputs == nullptr ||
      sched == nullptr || !step) {
    engine_log(SONARO_LOG_ERROR, "batched decode: missing prompt, utterances or step function");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (initial_capacity < 1 || max_capacity < 1) {
    engine_log(SONARO_LOG_ERROR, "batched decode: key/value capacity %d (largest %d) is below 1", initial_capacity,
               max_capacity);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (prompt_len > std::max(initial_capacity, max_capacity)) {
    engine_log(SONARO_LOG_ERROR, "batched decode: prompt of %d tokens does not fit the key/value capacity %d",
               prompt_len, std::max(initial_capacity, max_capacity));
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  // An utterance that takes no part may have a null output, so every later use of outputs[i] must
  // come after a check that it takes part or is unfinished.
  for (int i = 0; i < n_utterances; ++i)
    if (takes_part[i] != 0 && outputs[i] == nullptr) return SONARO_ERR_INVALID_ARGUMENT;

  EncDecStepIO io;
  // This graph is reused for every step until grow_for replaces it.
  if (const sonaro_status st = step(initial_capacity, io); st != SONARO_OK) return st;

  DecodeState st;
  st.n = n_utterances;
  st.make_mask(initial_capacity, 0);
  const size_t un = static_cast<size_t>(n_utterances);
  st.tokens.assign(un, 0);
  st.positions.assign(un, 0);
  st.slots.assign(un, 0);
  st.argmax.assign(un, 0);
  // `finished` ends an utterance; `repeated` and `capped` record why, and with neither set the
  // cause was end of text or not taking part.
  std::vector<uint8_t> finished(un, 0), repeated(un, 0), capped(un, 0);
  // Utterance i has made `made` tokens: its own budget may end it.
  auto own_budget_reached = [&](size_t i, int made) {
    // An utterance that is already finished keeps its first reason, so a repetition found on the
    // very token that uses up the budget still counts as repetition.
    if (budgets == nullptr || finished[i] || made < budgets[i]) return;
    finished[i] = 1;
    capped[i] = 1;
  };
  std::vector<int32_t> last(un, eot);
  for (size_t i = 0; i < un; ++i) finished[i] = takes_part[i] == 0 ? 1 : 0;
  const bool guard = repetition_guard_enabled();
  // Positions never reach past this: the prompt fits, and generation stops at it.
  const int limit = std::max(initial_capacity, max_capacity);
  // Batch steps are larger than the session's single steps: their own governor.
  StepGovernor governor;
  const int threads = session_thread_count(session.n_threads);

  // The prompt is shared, so every row gets the same token. The argmax of each prompt step is
  // overwritten by the next, and only the last one is used.
  for (int s = 0; s < prompt_len; ++s) {
    if (session.abort_requested()) return SONARO_ERR_ABORTED;
    if (sonaro_status g = grow_for(s, limit, st, step, io); g != SONARO_OK) return g;
    std::fill(st.tokens.begin(), st.tokens.end(), prompt[s]);
    if (sonaro_status c = compute_step(governor, threads, sched, io, st, s); c != SONARO_OK) return c;
  }
  // The last prompt step already yields the first generated token, hence the count of 1 below and
  // the test for a budget of at least 2 before any further step.
  for (size_t i = 0; i < un; ++i) {
    if (finished[i]) continue;
    last[i] = st.argmax[i];
    if (last[i] == eot)
      finished[i] = 1;
    else
      outputs[i]->push_back(last[i]);
    own_budget_reached(i, 1);
  }
  int p = prompt_len;
  if (budget >= 2) {
    for (;;) {
      if (session.abort_requested()) return SONARO_ERR_ABORTED;
      if (std::all_of(finished.begin(), finished.end(), [](uint8_t f) { return f != 0; })) break;
      // Must precede grow_for, which cannot make room at the limit. Utterances still running here
      // are reported as budget stops.
      if (p >= limit) break;
      if (sonaro_status g = grow_for(p, limit, st, step, io); g != SONARO_OK) return g;
      // Finished rows are fed end-of-text as filler, and their argmax is ignored.
      for (size_t i = 0; i < un; ++i) st.tokens[i] = finished[i] ? eot : last[i];
      if (sonaro_status c = compute_step(governor, threads, sched, io, st, p); c != SONARO_OK) return c;
      for (size_t i = 0; i < un; ++i) {
        if (finished[i]) continue;
        last[i] = st.argmax[i];
        if (last[i] == eot) {
          finished[i] = 1;
          continue;
        }
        outputs[i]->push_back(last[i]);
        if (guard && trim_repeating_block(*outputs[i], kLabel)) {
          finished[i] = 1;
          repeated[i] = 1;
        }
        // Counted from the position, not the list's size, so tokens the caller already had in the
        // list do not use up the budget. The first pass has p equal to prompt_len and gives 2.
        own_budget_reached(i, p - prompt_len + 2);
      }
      ++p;
      // With a prompt of 4 and a budget of 3, steps run at positions 4 and 5 and the loop ends at
      // p = 6, having made three tokens with the one from the prompt.
      if (p >= prompt_len + budget - 1) break;
    }
  }
  // Counts positions fed, so the last generated token is not included. Early returns leave this
  // and the stop reasons unwritten, while tokens already appended stay in the outputs.
  if (positions_used != nullptr) *positions_used = p;
  for (size_t i = 0; i < un; ++i) {
    uint8_t reason = kStopEndOfText;
    if (takes_part[i] != 0) {
      // Tested first because a repeating utterance is also finished and its list is already
      // trimmed.
      if (repeated[i]) {
        reason = kStopRepetition;
      } else if (!finished[i] || capped[i]) {
        reason = kStopBudget;
        if (guard) trim_repeats_at_budget_stop(*outputs[i], kLabel);
      }
    }
    if (stop_reasons != nullptr) stop_reasons[i] = reason;
  }
  return SONARO_OK;
}

}  // namespace sonaro
