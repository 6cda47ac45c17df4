/*
 * Counts the processors this process may run on, with the hardware count, then 1, as fallbacks.
 */
#include "frontend/threads.h"

#include <sched.h>

namespace sonaro {

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace sonaro
