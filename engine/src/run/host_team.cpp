#include "run/host_team.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif
#ifdef _WIN32
#include "os/os.h"
#endif

namespace sonaro {

namespace {

// Spins of a waiting thread before it sleeps: long enough to cover the gap between
// two phases of a decode step on an idle machine, short enough that a worker of a
// loaded machine soon gives its processor back.
constexpr int kSpins = 1 << 9;

inline void relax() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Waits until `value` is no longer `old`.
template <class T>
void wait_change(const std::atomic<T> &value, T old) {
  for (int i = 0; i < kSpins; ++i) {
    if (value.load(std::memory_order_acquire) != old) return;
    relax();
  }
  while (value.load(std::memory_order_acquire) == old) {
#ifdef _WIN32
    os::sleep_on_word(value, old);
#else
    value.wait(old, std::memory_order_acquire);
#endif
  }
}

void wake_all(std::atomic<uint32_t> &value) {
#ifdef _WIN32
  os::wake_word_all(value);
#else
  value.notify_all();
#endif
}

void wake_one(std::atomic<uint32_t> &value) {
#ifdef _WIN32
  os::wake_word_one(value);
#else
  value.notify_one();
#endif
}

}  // namespace

HostTeam::HostTeam(int workers) {
  const int want = std::max(workers, 1);
  claims_ = std::make_unique<Claim[]>(static_cast<size_t>(want));
  try {
    threads_.reserve(static_cast<size_t>(want - 1));
    for (int w = 1; w < want; ++w) threads_.emplace_back([this, w] { worker_loop(w); });
  } catch (...) {
    // Fewer threads than asked: the items are shared by those there are.
  }
  ranges_ = static_cast<int>(threads_.size()) + 1;
}

HostTeam::~HostTeam() {
  stop_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_acq_rel);
  wake_all(wake_);
  for (std::thread &t : threads_) t.join();
}

void HostTeam::take_items(int self) {
  constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
  for (int k = 0; k < ranges_; ++k) {
    const int range = (self + k) % ranges_;
    std::atomic<uint64_t> &claim = claims_[static_cast<size_t>(range)].next;
    uint32_t finished = 0;
    int64_t items = 0;  // of the phase whose items were run
    uint64_t x = claim.load(std::memory_order_acquire);
    for (;;) {
      const Slot &s = slots_[(x >> kIndexBits) & 1];
      const int64_t n = s.n.load(std::memory_order_acquire);
      const int64_t i = static_cast<int64_t>(x & kIndexMask);
      if (i >= home_range(n, ranges_, range).second) break;
      // The claim succeeds only while its phase is the current one, and then the slot
      // read above belongs to that phase.
      if (!claim.compare_exchange_weak(x, x + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      s.call.load(std::memory_order_acquire)(s.body.load(std::memory_order_acquire), i);
      finished += 1;
      items = n;
      x = claim.load(std::memory_order_acquire);
    }
    // The items of one range run here belong to one phase (the next starts only once
    // they are counted); counted before the next range, so a worker descheduled
    // while it looks at the other ranges holds nobody up.
    if (finished > 0 && done_.fetch_add(finished, std::memory_order_acq_rel) + finished == static_cast<uint32_t>(items))
      wake_one(done_);
  }
}

void HostTeam::worker_loop(int self) {
  uint32_t seen = 0;
  for (;;) {
    wait_change(wake_, seen);
    seen = wake_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    take_items(self);
  }
}

void HostTeam::run_phase(int64_t n, Call call, void *body) {
  const uint64_t number = ++phase_number_;
  Slot &s = slots_[number & 1];
  s.call.store(call, std::memory_order_relaxed);
  s.body.store(body, std::memory_order_relaxed);
  s.n.store(n, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  for (int r = 0; r < ranges_; ++r)
    claims_[static_cast<size_t>(r)].next.store(number << kIndexBits | static_cast<uint64_t>(home_range(n, ranges_, r).first),
                                                std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_all(wake_);
  take_items(0);
  const uint32_t all = static_cast<uint32_t>(n);
  for (uint32_t d = done_.load(std::memory_order_acquire); d != all; d = done_.load(std::memory_order_acquire))
    wait_change(done_, d);
}

}  // namespace sonaro
