#pragma once

// Thread counts for decoding steps on a busy desktop.
//
// A decoding step is a small graph of a few hundred nodes, and every node ends at a
// barrier that waits for the slowest worker. When the user's browser or build takes
// some of the processors, one descheduled worker holds all the others at every node,
// and a step on all of the session's threads can take many times longer than the same
// step on two. The governor watches the step times and picks the count per step:
//   - it keeps the best step time seen at the count since it took that count (a best
//     from an idle moment earlier in the session would make every step under load
//     look slow, at every count);
//   - kSlowSteps steps in a row, each slower than twice that best, halve the count (one
//     slow step alone is noise: a page fault, an interrupt, a step that does more);
//   - every kProbeEvery steps at one count it tries kProbeSteps steps at another count
//     (up and down in turn) and stays there only when the faster of them beat every
//     step of the stay it left (the first step at a new count pays for waking workers
//     and warming their caches, so it alone would rarely win);
//   - it never goes above the session's thread count nor below one;
//   - on crowded processors it starts at the run's share of them (see
//     set_crowded_step_threads) rather than at the session's count.
// Only the number of workers per graph changes; the session's pool keeps its size.
// Step results do not depend on the count (see step_count_is_free), so tokens are the
// same whatever the governor picks.

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro {

class SessionCore;

class StepGovernor {
 public:
  static constexpr int kProbeEvery = 16;
  static constexpr int kProbeSteps = 2;
  static constexpr int kSlowSteps = 2;
  static constexpr int64_t kSlowFactor = 2;

  // The count for the next step.
  int threads() const { return current_; }
  // Caps the count at `max_threads` (at least one); a new cap starts afresh at it, or
  // at `start` when that is at least 1 and under the cap (crowded processors). The
  // same cap and start keep the state.
  void set_max(int max_threads, int start = 0);
  // Records the time of a step computed at threads().
  void record(int64_t step_us);

 private:
  void move_to(int count, bool probe);

  int max_ = 0;
  int start_ = 0;
  int current_ = 1;
  int64_t stay_best_ = 0;  // fastest step since the count last changed; 0 = none
  int stay_steps_ = 0;
  int slow_steps_ = 0;     // slow steps in a row at this count
  int probe_from_ = 0;     // the count a probe left, or 0
  int64_t probe_bar_ = 0;  // the fastest step of the stay the probe left
  int probe_steps_ = 0;    // steps taken so far at the probed count
  int64_t probe_best_ = 0; // the fastest of them
  bool probe_up_ = true;
};

// While other programs keep the processors busy, a step's workers get only a share of
// them, and every worker beyond that share adds one more to wait for at the end of
// each step while taking nothing from the step's memory-bound products. Decoding steps
// then start at that share (set with each measure of the processors, for every
// session of the process; 0 while the processors are not crowded) and the governor
// moves on from there.
void set_crowded_step_threads(int threads);
int crowded_step_threads();

// True when computing `graph` at any thread count gives the same bits. ggml splits a
// single query's attention over a long key/value cache into one share per thread and
// adds the shares up, so such a graph keeps the session's count.
bool step_count_is_free(const ggml_cgraph *graph);

// Computes one decoding step's graph with the count the session's governor picks and
// gives it the step's time; the scheduler is left at the session's thread count for
// every other graph. Decode loops call this instead of ggml_backend_sched_graph_compute.
ggml_status compute_decode_step(SessionCore &session, ggml_backend_sched_t sched, ggml_cgraph *graph);
// The same with a governor of the caller's (a loop whose steps differ in size from the
// session's usual ones, such as a batch) and the session's thread count `threads`.
ggml_status compute_decode_step(StepGovernor &governor, int threads, ggml_backend_sched_t sched,
                                ggml_cgraph *graph);

}  // namespace sonaro
