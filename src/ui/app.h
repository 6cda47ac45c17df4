// The application window: the object that lives inside the frame loop on the main
// thread. It owns the settings window's state, the hotkey registrar once setup is
// complete, the tray icon and the running microphone probe; each frame of the main
// window runs its logic (indicator, probe, first Boot, shortcut activation, show and
// quit requests, the polled shortcut, close requests, the update timer) and draws
// the settings window; each frame of the indicator window draws the indicator.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/hotkey_registrar.h"
#include "runtime/runtime.h"
#include "ui/hotkey_state.h"
#include "ui/settings/window_state.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace parlivo::ui {

using ProbeResult = std::optional<std::string>;  // none: success; else the failure text
// Runs one microphone probe and hands its result to the function (on any thread).
using ProbeStarter = std::function<void(std::function<void(ProbeResult)>)>;

// What the instance hands to its window.
struct GuiStart {
  CommandSender commands;
  std::filesystem::path data_dir;
  AppStateHandle state;
  SettingsHandle settings;
  bool hidden = false;
  ProbeStarter probe;  // empty: the real microphone probe on a thread of its own
};

class App final : public WindowHost {
 public:
  App(GuiStart start, Window &main, Window &indicator, std::shared_ptr<WindowCommands> commands);
  ~App() override;

  // One frame of the main window: the frame logic and the settings window. False
  // once a close request goes ahead (the program ends).
  bool main_frame();
  // One frame of the indicator window.
  void indicator_frame();

  WindowState &window_state() { return window_; }
  const HotkeyStateHandle &hotkey_state() const { return hotkey_state_; }
  Tray *tray() { return tray_.get(); }

  // WindowHost
  void close_window() override;
  void show_window() override;
  void focus_window() override;
  void request_repaint() override;
  void start_update_check() override;
  void start_microphone_probe() override;
  Status create_tray_icon() override;
  void remove_tray_icon() override;
  bool has_tray_icon() const override { return tray_ != nullptr; }
  void set_tray_tooltip(const std::string &text) override;
  platform::HotKeyRegistrar *hotkey_manager() override { return hotkey_manager_.get(); }
  void set_hotkey_enabled(bool enabled) override;
  void use_hotkey(uint32_t id) override;

 private:
  void app_logic();
  void dictation_overlay();
  void activate_shortcut();
  // "Cannot register shortcut: " and the registration's failure.
  std::string shortcut_problem_text() const;
  // While the shortcut is not registered, a status of "Ready" becomes "Needs
  // attention" with the failure: nothing may claim that holding the shortcut works.
  void claim_shortcut_problem();
  // A transcription that went without the saved vocabulary: says why, once per rule.
  void tell_skipped_vocabulary();
  void poll_modifier_only_shortcut();
  void show_settings();

  WindowState window_;
  Window &main_;
  Window &indicator_;
  std::shared_ptr<WindowCommands> commands_;
  ProbeStarter probe_;
  std::unique_ptr<platform::HotKeyRegistrar> hotkey_manager_;
  std::shared_ptr<Receiver<ProbeResult>> probe_receiver_;
  std::unique_ptr<Tray> tray_;
  Clock::time_point last_probe_tick_;
  Clock::time_point last_update_check_;
  HotkeyStateHandle hotkey_state_;
  std::optional<bool> indicator_requested_;  // the indicator visibility last asked for
};

// Opens the main window (600 x 520, at least 460 x 360, "Parlivo") and the
// indicator window, and runs the frame loop until the program quits.
Status run_window(GuiStart start);

// "Parlivo · " and the shortcut's label.
std::string tray_tooltip(const HotKey &shortcut);

}  // namespace parlivo::ui
