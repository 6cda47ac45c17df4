// Batched greedy decoding of decoder-only models: one compiled step graph advances
// every live sequence by one token until each ends.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "blocks/causal_lm.h"
#include "blocks/support.h"
#include "config/switches.h"
#include "core/handles.h"
#include "core/step_governor.h"

namespace sonaro::causal_lm {

using blocks::engine_log;

namespace {

constexpr const char* kLabel = "batched decode";

// The environment is read once, on the first call; a later change of the variable has no effect in
// this process.
bool guard_on() {
  static std::once_flag once;
  static bool on = true;
  std::call_once(once, [] { on = !sonaro::env_flag("SONARO_NO_REPETITION_GUARD"); });
  return on;
}

// Whether the last copies x b tokens of the list are copies of one b-token block.
bool repeats(const std::vector<int32_t>& t, size_t b, size_t copies) {
  // Comparing each token with the one b before it needs no block boundary, so a run cut anywhere
  // still matches. For b=2, copies=3 and [7,1,2,1,2,1,2] the loop runs i=3..6. The length test
  // also keeps i - b from wrapping below zero.
  const size_t n = t.size();
  if (n < copies * b) return false;
  for (size_t i = n - (copies - 1) * b; i < n; ++i)
    if (t[i] != t[i - b]) return false;
  return true;
}

// Drops trailing copies of the last b-token block until one remains.
void keep_one_copy(std::vector<int32_t>& t, size_t b) {
  while (t.size() >= 2 * b && std::equal(t.end() - b, t.end(), t.end() - 2 * b)) t.resize(t.size() - b);
}

size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

// The rule applied while decoding; true when it trimmed.
bool running_guard(std::vector<int32_t>& t) {
  // Shorter blocks are tried first, so a run of one token is reduced to a single token and not to
  // a pair.
  for (size_t b = 1; b <= 128; ++b) {
    // Short blocks need more copies before they count as a loop: b=1 needs 64, b=8 needs 8, b=48
    // and above need 4, so b=128 fires at 512 tokens.
    const size_t copies = std::max<size_t>(4, ceil_div(std::clamp<size_t>(8 * b, 64, 192), b));
    if (!repeats(t, b, copies)) continue;
    keep_one_copy(t, b);
    engine_log(2,
               "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
               "kept). The transcript may be incomplete.",
               kLabel, int(b), int(t.size()));
    return true;
  }
  return false;
}

// The rule applied to a list cut off by the budget or the cache end.
void budget_stop_trim(std::vector<int32_t>& t) {
  for (size_t b = 1; b <= 256; ++b) {
    // Lower thresholds than in running_guard(): b=1 needs 32 copies, b=10 needs 4 and b=11 upward
    // needs 3, so loops still tolerated while decoding are cut here.
    const size_t copies = std::max<size_t>(3, ceil_div(std::max<size_t>(3 * b, 32), b));
    if (!repeats(t, b, copies)) continue;
    const size_t before = t.size();
    keep_one_copy(t, b);
    engine_log(2, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", kLabel,
               int(before - t.size()), int(b));
    return;
  }
}

}  // namespace

// The start state is copied and new tokens are appended to tokens[i]. counters and stop_reasons
// are written on success only: an abort or a failed compute returns at once, with the tokens
// gathered so far still in the lists and the budget trim not applied.
int run_batched_decode(SessionCore& session, ggml_backend_sched_t sched, const BatchStepGraph& step, int n_seq,
                       int max_n_kv, int32_t eos_id, int budget, const BatchDecodeState& state,
                       std::vector<std::vector<int32_t>>& tokens, BatchDecodeCounters* counters,
                       std::vector<uint8_t>* stop_reasons) {
  // A negative count becomes 0 and is refused below instead of wrapping to a huge size_t.
  const size_t n = n_seq > 0 ? size_t(n_seq) : 0;
  if (!sched || !step.graph || !step.token_ids || !step.positions || !step.kv_index || !step.mask || !step.argmax ||
      n == 0 || max_n_kv < 1 || state.active.size() < n || state.last_token.size() < n ||
      state.position.size() < n || tokens.size() < n || ggml_nelements(step.token_ids) != int64_t(n) ||
      ggml_nelements(step.positions) != int64_t(n) || ggml_nelements(step.kv_index) != int64_t(n) ||
      ggml_nelements(step.argmax) != int64_t(n) || ggml_nelements(step.mask) != int64_t(n) * max_n_kv ||
      step.mask->type != GGML_TYPE_F16 || step.kv_index->type != GGML_TYPE_I64) {
    engine_log(3, "%s: step graph does not match %d sequences of %d positions", kLabel, n_seq, max_n_kv);
    return SONARO_ERR_BACKEND;
  }
  std::vector<int32_t> last(state.last_token.begin(), state.last_token.begin() + n);
  std::vector<int32_t> pos(state.position.begin(), state.position.begin() + n);
  std::vector<uint8_t> finished(n), repeated(n);
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(n * size_t(max_n_kv), closed);
  size_t live = 0;
  for (size_t i = 0; i < n; ++i) {
    finished[i] = !state.active[i] || last[i] == eos_id;
    // pos is the row the next token will be written to, so it is opened too: pos=5 opens columns
    // 0..5, which lets that token attend to itself.
    if (state.active[i])
      for (int c = 0; c <= pos[i] && c < max_n_kv; ++c) mask[i * max_n_kv + c] = open;
    if (!finished[i]) ++live;
  }
  const int64_t t0 = ggml_time_us();
  int32_t steps = 0;
  std::vector<int32_t> fed_pos(n), chosen(n);
  std::vector<int64_t> fed_row(n);
  // Batch steps are larger than the session's single steps: their own governor.
  StepGovernor governor;
  const int threads = session_thread_count(session.n_threads);
  while (live > 0) {
    if (session.abort_requested()) return SONARO_ERR_ABORTED;
    // A finished sequence is still fed, at a position inside its own cache block.
    for (size_t i = 0; i < n; ++i) {
      // A sequence stopped by the cache end has pos equal to max_n_kv; the clamp feeds it at the
      // last row.
      fed_pos[i] = std::clamp(pos[i], 0, max_n_kv - 1);
      fed_row[i] = fed_pos[i];
    }
    ggml_backend_tensor_set(step.token_ids, last.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(step.positions, fed_pos.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(step.kv_index, fed_row.data(), 0, n * sizeof(int64_t));
    ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (state.before_step) state.before_step(fed_pos);
    if (compute_decode_step(governor, threads, sched, step.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
    ++steps;
    ggml_backend_tensor_get(step.argmax, chosen.data(), 0, n * sizeof(int32_t));
    for (size_t i = 0; i < n; ++i) {
      if (!state.active[i] || finished[i]) continue;
      const int32_t tok = chosen[i];
      last[i] = tok;
      tokens[i].push_back(tok);
      ++pos[i];
      // Opens the row the next step writes. At pos == max_n_kv the index would be column 0 of the
      // next sequence's mask.
      if (pos[i] < max_n_kv) mask[i * max_n_kv + pos[i]] = open;
      bool done;
      // The end token stays in the list, and it is tested before the guard, so a list that ends in
      // it is not trimmed.
      if (tok == eos_id) {
        done = true;
      } else if (state.repetition_guard && guard_on() && running_guard(tokens[i])) {
        repeated[i] = 1;
        done = true;
      } else {
        // The limit counts what the list held on entry: with a budget of 3 and one token already
        // there, at most two steps add to it.
        const int own = i < state.budget.size() ? state.budget[i] : budget;
        done = !(int64_t(tokens[i].size()) < own && pos[i] < max_n_kv);
      }
      if (done) {
        finished[i] = 1;
        --live;
      }
    }
  }
  if (counters) {
    counters->steps = steps;
    counters->elapsed_us = uint64_t(ggml_time_us() - t0);
  }
  // 0 means the end token or an inactive sequence, 1 the budget or the cache end, 2 a repetition
  // stop.
  std::vector<uint8_t> reasons(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!state.active[i] || last[i] == eos_id) continue;
    if (repeated[i]) {
      reasons[i] = 2;
      continue;
    }
    reasons[i] = 1;
    if (state.repetition_guard && guard_on()) budget_stop_trim(tokens[i]);
  }
  if (stop_reasons) *stop_reasons = std::move(reasons);
  return SONARO_OK;
}

}  // namespace sonaro::causal_lm
