// Windows has no tray icon in this build yet: making one fails, saying so, and the
// menu handler and queue work as they do without an icon. Replaced by the Windows
// tray (the notification area) when it comes.
#include <deque>
#include <mutex>

#include "ui/tray.h"

namespace parlivo::ui {
namespace {

constexpr const char *kNotYet = "The tray icon is not available on this system yet";

std::mutex g_mutex;
TrayMenuHandler g_handler;
std::deque<std::string> g_queue;

}  // namespace

void set_tray_menu_handler(TrayMenuHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

std::vector<std::string> take_tray_menu_events() {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> out(g_queue.begin(), g_queue.end());
  g_queue.clear();
  return out;
}

void stop_tray_thread() {}

Status activate_tray_entry(std::string_view) { return Error(kNotYet); }

struct Tray::Impl {};

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions) { return Error(kNotYet); }

Tray::~Tray() = default;
void Tray::set_tooltip(const std::string &) {}
std::string Tray::tooltip() const { return {}; }
std::vector<std::string> Tray::menu_texts() const { return {}; }
Status Tray::activate(std::string_view) { return Error(kNotYet); }

}  // namespace parlivo::ui
