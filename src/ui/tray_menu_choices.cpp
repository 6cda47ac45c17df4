/*
 * Hands a menu choice to the installed handler, or queues it until the queue is drained; one mutex
 * guards both.
 */
#include "ui/tray_menu_choices.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "ui/tray.h"

namespace parlivo::ui {
namespace {

std::mutex g_handler_mutex;
TrayMenuHandler g_handler;
std::deque<std::string> g_queue;

}  // namespace

void dispatch_tray_menu_choice(const std::string &id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(g_handler_mutex);
    if (!g_handler) {
      g_queue.push_back(id);
      return;
    }
    // Copied so that the call runs outside the lock; a handler may then replace itself without
    // deadlock.
    handler = g_handler;
  }
  handler(id);
}

void set_tray_menu_handler(TrayMenuHandler handler) {
  // Choices already queued stay there; they are not replayed.
  std::lock_guard lock(g_handler_mutex);
  g_handler = std::move(handler);
}

std::vector<std::string> take_tray_menu_events() {
  std::lock_guard lock(g_handler_mutex);
  std::vector<std::string> out(g_queue.begin(), g_queue.end());
  g_queue.clear();
  return out;
}

}  // namespace parlivo::ui
