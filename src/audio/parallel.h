// Splits independent work over the processors available.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace parlivo {

// Calls fn(begin, end) for consecutive parts of [0, count), each at least `grain`
// long (the last may be shorter), on up to as many threads as there are
// processors, the calling thread included. The parts are the same whatever the
// number of threads, and the first exception thrown is rethrown here once every
// thread has stopped.
template <typename F>
void parallel_ranges(size_t count, size_t grain, F &&fn) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  const size_t parts = (count + grain - 1) / grain;
  std::atomic<size_t> next{0};
  std::mutex lock;
  std::exception_ptr failure;
  auto worker = [&] {
    try {
      for (size_t p; (p = next.fetch_add(1)) < parts;)
        fn(p * grain, std::min(count, (p + 1) * grain));
    } catch (...) {
      next = parts;
      const std::lock_guard<std::mutex> hold(lock);
      if (!failure) failure = std::current_exception();
    }
  };
  const size_t threads =
      std::min<size_t>(parts, std::max<unsigned>(std::thread::hardware_concurrency(), 1));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error &) {
      break;  // fewer threads: the others take the remaining parts
    }
  }
  worker();
  for (std::thread &t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace parlivo
