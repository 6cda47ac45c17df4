/*
 * Signal handlers set an atomic flag, and run_window polls it together with the shared quit
 * request, so either ends the loop within about 100 ms.
 */
#include "ui/headless.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace parlivo {

namespace {

std::atomic<bool> g_stop{false};

extern "C" void on_stop_signal(int) { g_stop.store(true); }

}  // namespace

Status run_window(GuiStart start) {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!g_stop.load()) {
    {
      // The lock ends before the sleep, so other threads can reach the state meanwhile.
      std::lock_guard lock(start.state->mutex);
      if (start.state->state.quit_requested) break;
      start.state->state.show_requested = false;  // nothing to show
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

}  // namespace parlivo
