// What the settings window reads and writes of the application window: the window's
// own fields (WindowState) and the services of the window around it (WindowHost).
// The application window keeps one WindowState for its whole life and draws the
// settings window with it once per frame.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "error.h"
#include "platform/hotkey.h"
#include "runtime/runtime.h"
#include "shortcut/shortcut.h"
#include "texts/texts.h"
#include "updater/updater.h"

namespace parlivo {

struct WindowState {
  // Fills the fields from the shared settings: the shortcut in force (the default
  // when the stored text does not parse) and the vocabulary being edited.
  WindowState(std::filesystem::path data_dir, CommandSender command_sender,
              AppStateHandle app_state, SettingsHandle settings, UiLanguage ui_language,
              bool hidden);

  std::filesystem::path data_dir;  // where "settings.json" is written
  CommandSender command_sender;
  AppStateHandle app_state;
  SettingsHandle settings;
  std::shared_ptr<UpdateState> update = std::make_shared<UpdateState>();
  UiLanguage ui_language = UiLanguage::English;

  bool microphone_confirmed = false;  // the microphone probe has succeeded
  bool boot_sent = false;             // Boot has gone to the runtime
  std::string vocabulary_edit;        // the vocabulary editor's text
  std::string ui_message;             // shown under "Needs attention"; empty: none
  // A change that could not be saved: the control it came from and the error's text,
  // also shown beside that control until a change is saved.
  std::string save_problem_at;
  std::string save_problem;
  std::string vocabulary_notice;      // the skipped vocabulary's rule last told in ui_message
  std::string shortcut_problem;       // why the dictation shortcut is not registered; empty: it is
  HotKey current_shortcut;            // the dictation shortcut in force
  ShortcutCapture capture;            // candidate and Shift side during a capture
  bool capturing_shortcut = false;
  bool log_tab = false;
  bool test_tab = false;
  bool window_hidden = false;
  bool quitting = false;              // a close request now ends the program
  // "Allow microphone" found no sound settings program to open.
  bool sound_settings_missing = false;
};

// Services of the window around the settings pages.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Window commands for the main window.
  virtual void close_window() = 0;
  virtual void show_window() = 0;
  virtual void focus_window() = 0;
  virtual void request_repaint() = 0;

  // One at a time each; a second call while one runs does nothing.
  virtual void start_update_check() = 0;
  virtual void start_microphone_probe() = 0;

  // The tray icon: created (replacing any), removed, its tooltip changed.
  virtual Status create_tray_icon() = 0;
  virtual void remove_tray_icon() = 0;
  virtual bool has_tray_icon() const = 0;
  virtual void set_tray_tooltip(const std::string &text) = 0;

  // The registrar of the global shortcut; null until setup is complete.
  virtual platform::HotKeyRegistrar *hotkey_manager() = 0;
  // The dictation shortcut's press state: enabled or not (off during a capture), and
  // a new shortcut id with enabled set and neither held nor suppressed.
  virtual void set_hotkey_enabled(bool enabled) = 0;
  virtual void use_hotkey(uint32_t id) = 0;
};

// The shortcut text of the settings, or the default when it does not parse.
HotKey shortcut_from_settings(const std::string &text);

}  // namespace parlivo
