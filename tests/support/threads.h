#pragma once

// The threads of this process, for tests that check which threads a pool keeps and
// whether they sleep: /proc/self/task on Linux, the system's thread list on Windows.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace parlivo::test {

// The ids of this process's threads.
std::set<std::string> process_threads();
inline std::size_t process_thread_count() { return process_threads().size(); }

// Tells whether threads are asleep. Linux shows each thread's scheduling state ('S'
// asleep); Windows shows none, so there a thread counts as asleep once its processor
// time has not grown over three looks in a row (a thread that spins gains time at every
// clock tick). Call all_asleep() again and again, a little apart, until it holds.
class SleepWatch {
 public:
  explicit SleepWatch(std::set<std::string> threads) : threads_(std::move(threads)) {}
  bool all_asleep();

 private:
  std::set<std::string> threads_;
#if defined(_WIN32)
  std::map<std::string, unsigned long long> last_time_;
  int quiet_looks_ = 0;
#endif
};

}  // namespace parlivo::test
