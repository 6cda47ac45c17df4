// The tray icon (platform/tray_*.cpp): on Linux an application indicator
// (libayatana-appindicator3), on Windows a notification-area icon (Shell_NotifyIconW),
// with a menu of entries identified by text ids. The tray runs on a thread of its own
// (GTK's main loop on Linux, the icons' window's message loop on Windows), started
// with the first icon and kept for the life of the process; menu clicks go to the one
// installed handler on that thread, or, while none is installed, into a queue that
// the window drains. The Linux indicator has no tooltip of its own: its title carries
// the tooltip text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlivo::ui {

struct TrayMenuEntry {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  std::vector<unsigned char> icon_png;  // written to `icon_folder` for the indicator
  std::filesystem::path icon_folder;
};

using TrayMenuHandler = std::function<void(const std::string &id)>;

// Installs the handler of menu clicks (replacing an earlier one); it stays while no
// icon exists. Called on the tray's thread.
void set_tray_menu_handler(TrayMenuHandler handler);
// Clicks that arrived while no handler was installed, oldest first.
std::vector<std::string> take_tray_menu_events();

// Ends the tray's thread (on Linux closing its display connection, before the X
// server goes away, as in tests; on Windows removing the icons). Icons cannot be
// created afterwards.
void stop_tray_thread();

// Activates an entry of the icon shown last, as a click on it does (for a desktop
// without a tray host, as in tests). Fails without an icon or for an unknown id.
Status activate_tray_entry(std::string_view id);

class Tray {
 public:
  // Shows the icon. Fails without a display or when GTK cannot start (Linux), when the
  // image cannot be decoded or the notification area refuses the icon (Windows).
  static Result<std::unique_ptr<Tray>> create(TrayOptions options);
  ~Tray();  // removes the icon
  Tray(const Tray &) = delete;
  Tray &operator=(const Tray &) = delete;

  void set_tooltip(const std::string &text);
  std::string tooltip() const;
  // The entries' texts in menu order, as the menu shows them.
  std::vector<std::string> menu_texts() const;
  // Activates an entry as a click on it does. Fails for an unknown id.
  Status activate(std::string_view id);

  struct Impl;

 private:
  explicit Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlivo::ui
