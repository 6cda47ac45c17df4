/*
 * Runs a check every 20 ms until it holds or time is up.
 */
#include "support/eventually.h"

#include <thread>

namespace parlivo::test {

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Catches a condition that came true during the last sleep.
  return done();
}

}  // namespace parlivo::test
