#pragma once

// A parallel loop over item indices on threads started for the one call.

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "config/switches.h"
#include "frontend/threads.h"

namespace sonaro {

// Workers a loop of `n` items uses: n_threads when above 0, else `processors` (the
// processors available), and never more than n. A processor count below 1 means one
// worker, the calling thread.
inline int parallel_for_workers(int n, int n_threads, int processors) {
  if (n <= 0) return 0;
  int threads = n_threads > 0 ? n_threads : std::max(processors, 1);
  return std::min(n, threads);
}

// The processors a loop without an explicit thread count may use: those of the
// affinity mask, else the hardware concurrency (0 when even that is unknown).
inline int parallel_for_processors() {
  const int affinity = affinity_processor_count();
  if (affinity > 0) return affinity;
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Calls body(i) once for every i in 0 .. n - 1 on `workers` workers sharing one atomic
// counter. A false answer marks the loop failed but every item still runs. With one
// worker an exception from the body propagates at once; with more, a worker that
// throws stops taking items, the others finish, and the exception of the lowest
// worker index reaches the caller after all are joined.
template <class Body>
bool parallel_for_on(int n, int workers, Body &&body) {
  if (n <= 0) return true;
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  auto work = [&](int) {
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= n) return;
      if (!body(i)) ok.store(false);
    }
  };
  if (workers <= 1) {
    work(0);
  } else {
    run_on_threads(workers, work);
  }
  return ok.load();
}

// The loop with n_threads workers (below 1: the processors available), at most n.
template <class Body>
bool parallel_for_all(int n, int n_threads, Body &&body) {
  if (n <= 0) return true;
  const int processors = n_threads > 0 ? n_threads : parallel_for_processors();
  return parallel_for_on(n, parallel_for_workers(n, n_threads, processors), body);
}

}  // namespace sonaro
