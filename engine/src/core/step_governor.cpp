/*
 * Adapts the thread count of decoding steps to their measured times. compute_decode_step updates
 * the cap, runs the graph and passes the time to record, which keeps the count, halves it or
 * starts a probe through move_to. The crowded start count is shared by the whole process; all
 * other state belongs to one governor.
 */
#include "core/step_governor.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "config/switches.h"
#include "core/handles.h"

namespace sonaro {

namespace {

std::atomic<int> g_crowded_step_threads{0};

}  // namespace

void set_crowded_step_threads(int threads) {
  g_crowded_step_threads.store(std::max(threads, 0), std::memory_order_relaxed);
}

int crowded_step_threads() { return g_crowded_step_threads.load(std::memory_order_relaxed); }

void StepGovernor::set_max(int max_threads, int start) {
  max_threads = std::max(max_threads, 1);
  // With a cap of 8, a start of 3 is used, while 0 or 8 gives 8.
  start = (start >= 1 && start < max_threads) ? start : max_threads;
  if (max_threads == max_ && start == start_) return;
  max_ = max_threads;
  start_ = start;
  current_ = start;
  move_to(start, false);
  probe_up_ = true;
}

void StepGovernor::move_to(int count, bool probe) {
  // The old count and its best time are saved here, before the lines below overwrite them.
  probe_from_ = probe ? current_ : 0;
  probe_bar_ = probe ? stay_best_ : 0;
  current_ = std::clamp(count, 1, max_);
  stay_best_ = 0;
  stay_steps_ = 0;
  slow_steps_ = 0;
  probe_steps_ = 0;
  probe_best_ = 0;
}

void StepGovernor::record(int64_t step_us) {
  if (max_ < 1) set_max(1);
  step_us = std::max<int64_t>(step_us, 1);
  const int c = current_;

  if (probe_from_ != 0) {
    // The faster of the probe's steps decides: stay when it beat the stay it left.
    probe_best_ = probe_steps_ == 0 ? step_us : std::min(probe_best_, step_us);
    if (++probe_steps_ < kProbeSteps) return;
    const int64_t best = probe_best_;
    // With a bar of 900, probe steps of 1400 and 850 keep the new count; a tie at 900 returns to
    // the old one.
    if (best < probe_bar_) {
      move_to(c, false);
      stay_best_ = best;
      stay_steps_ = kProbeSteps;
    } else {
      current_ = probe_from_;
      move_to(probe_from_, false);
    }
    return;
  }
  // The best is updated first, so a stay's first step never counts as slow. With a best of 1000,
  // 2000 is still accepted and 2001 is slow.
  if (stay_best_ == 0 || step_us < stay_best_) stay_best_ = step_us;
  if (c > 1 && step_us > kSlowFactor * stay_best_) {
    if (++slow_steps_ >= kSlowSteps) {
      move_to(c / 2, false);
      return;
    }
  } else {
    slow_steps_ = 0;
  }
  if (++stay_steps_ < kProbeEvery) return;
  const bool can_up = c < max_, can_down = c > 1;
  if (!can_up && !can_down) {
    stay_steps_ = 0;
    return;
  }
  // Directions alternate between the limits: with a cap of 8, a stay at 4 tries 8 first and, if
  // that fails, 2 next. At the cap only down is possible.
  const bool up = can_up && (probe_up_ || !can_down);
  probe_up_ = !up;
  move_to(up ? std::min(max_, c * 2) : c / 2, true);
}

bool step_count_is_free(const ggml_cgraph *graph) {
  if (graph == nullptr) return true;
  ggml_cgraph *g = const_cast<ggml_cgraph *>(graph);
  const int n = ggml_graph_n_nodes(g);
  for (int i = 0; i < n; ++i) {
    const ggml_tensor *t = ggml_graph_node(g, i);
    if (t->op != GGML_OP_FLASH_ATTN_EXT) continue;
    const ggml_tensor *q = t->src[0], *k = t->src[1];
    // ggml splits a single query's cache per thread from 512 positions on.
    if (q != nullptr && k != nullptr && q->ne[1] == 1 && q->ne[3] == 1 && k->ne[1] >= 512) return false;
  }
  return true;
}

ggml_status compute_decode_step(StepGovernor &governor, int threads, ggml_backend_sched_t sched,
                                ggml_cgraph *graph) {
  governor.set_max(threads, crowded_step_threads());
  const int n = step_count_is_free(graph) ? governor.threads() : threads;
  if (n != threads) set_backend_threads(sched, n);
  const auto t0 = std::chrono::steady_clock::now();
  const ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
  const auto t1 = std::chrono::steady_clock::now();
  if (n != threads) set_backend_threads(sched, threads);
  // A graph that must keep the full count is recorded only if the governor stands at that count
  // too; otherwise its time would be credited to the wrong one. Failed steps are left out.
  if (status == GGML_STATUS_SUCCESS && n == governor.threads())
    governor.record(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
  return status;
}

ggml_status compute_decode_step(SessionCore &session, ggml_backend_sched_t sched, ggml_cgraph *graph) {
  return compute_decode_step(session.step_governor, session_thread_count(session.n_threads), sched, graph);
}

}  // namespace sonaro
