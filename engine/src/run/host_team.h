#pragma once

// A team of threads kept for one host decode loop. A greedy transducer runs a few
// small matrix-vector products per emitted symbol, thousands of times per recording;
// starting threads for each would cost more than the products, so the team's workers
// stay up between phases and wait for the next one (spinning a short while, then
// sleeping).
//
// A phase is a number of items split into one contiguous range per worker. Each
// worker takes the items of its own range first, then those left in the others, and
// the phase ends when all are done. A worker thus meets the same rows of a weight
// matrix phase after phase and finds them in its own cache, while nobody waits for a
// worker that has not taken an item: on a busy machine a descheduled worker costs the
// phase nothing, the caller and the others do its share. Items must not throw.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace sonaro {

class HostTeam {
 public:
  // A team of `workers` (at least one; worker 0 is the calling thread, so workers - 1
  // threads are started). When a thread cannot be started the team keeps those it has.
  explicit HostTeam(int workers);
  ~HostTeam();
  HostTeam(const HostTeam &) = delete;
  HostTeam &operator=(const HostTeam &) = delete;

  int workers() const { return static_cast<int>(threads_.size()) + 1; }

  // The items [begin, end) of worker w's own range when n items are shared by
  // `workers` (the ranges cover 0 .. n - 1 in order, their sizes differ by one at most).
  static std::pair<int64_t, int64_t> home_range(int64_t n, int workers, int w) {
    return {n * w / workers, n * (w + 1) / workers};
  }

  // Calls item(i) once for every i in 0 .. n - 1 across the team and returns when all
  // have returned (from 2^24 items on, all on the caller).
  template <class Item>
  void run(int64_t n, Item &&item) {
    if (threads_.empty() || n <= 1 || n >= (int64_t{1} << kIndexBits)) {
      for (int64_t i = 0; i < n; ++i) item(i);
      return;
    }
    run_phase(n, [](void *f, int64_t i) { (*static_cast<std::remove_reference_t<Item> *>(f))(i); }, &item);
  }

  // The items [begin, end) of chunk k when n items go in chunks of `size`.
  static std::pair<int64_t, int64_t> chunk(int64_t n, int64_t size, int64_t k) {
    return {k * size, std::min(n, (k + 1) * size)};
  }
  // Chunks of `size` that cover n items.
  static int64_t chunks(int64_t n, int64_t size) { return (n + size - 1) / size; }

 private:
  using Call = void (*)(void *, int64_t);
  // The phase's work, kept in one of two slots by the phase number's parity: a worker
  // that wakes late and reads the slot of a newer phase fails to claim an item of its
  // own phase, so it never runs the wrong work.
  struct Slot {
    std::atomic<Call> call{nullptr};
    std::atomic<void *> body{nullptr};
    std::atomic<int64_t> n{0};
  };
  static constexpr int kIndexBits = 24;

  // Next item of one worker's range: phase number << kIndexBits | item index.
  struct alignas(64) Claim {
    std::atomic<uint64_t> next{0};
  };

  void run_phase(int64_t n, Call call, void *body);
  // Takes items of the phase, those of worker `self`'s range first, until none is left.
  void take_items(int self);
  void worker_loop(int self);

  std::vector<std::thread> threads_;
  int ranges_ = 1;                     // the workers there are
  std::unique_ptr<Claim[]> claims_;    // one per range
  uint64_t phase_number_ = 0;          // written by the caller only
  Slot slots_[2];
  alignas(64) std::atomic<uint32_t> done_{0};  // items of the current phase finished
  alignas(64) std::atomic<uint32_t> wake_{0};  // bumped at every phase, for the sleepers
  std::atomic<bool> stop_{false};
};

}  // namespace sonaro
