// The settings window in a real window under Xvfb, with a window host that records
// what the pages asked of it and a registrar that records registrations.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "ui/settings/widgets.h"
#include "ui/settings/window_state.h"

// Skips a test where no X server with OpenGL could be started.
#define REQUIRE_DESKTOP(t) \
  if (!(t).ready()) GTEST_SKIP() << "no X server or OpenGL"

namespace parlivo::test {

class RecordingRegistrar : public platform::HotKeyRegistrar {
 public:
  Status register_hotkey(const HotKey &h) override;
  Status unregister_hotkey(const HotKey &h) override;

  std::set<uint32_t> registered;
  std::vector<std::string> calls;     // "+Control+KeyK", "-Control+Shift+Space"
  std::set<uint32_t> refuse_register;
  std::set<uint32_t> refuse_unregister;
};

class RecordingHost : public WindowHost {
 public:
  void close_window() override { ++closes; }
  void show_window() override { ++shows; }
  void focus_window() override { ++focuses; }
  void request_repaint() override {}
  void start_update_check() override { ++update_checks; }
  void start_microphone_probe() override { ++probes; }
  Status create_tray_icon() override;
  void remove_tray_icon() override { tray = false; }
  bool has_tray_icon() const override { return tray; }
  void set_tray_tooltip(const std::string &text) override { tooltip = text; }
  platform::HotKeyRegistrar *hotkey_manager() override { return registrar.get(); }
  void set_hotkey_enabled(bool enabled) override { hotkey_enabled = enabled; }
  void use_hotkey(uint32_t id) override;

  int closes = 0, shows = 0, focuses = 0, update_checks = 0, probes = 0;
  bool tray = false;
  std::optional<std::string> tray_error;  // create_tray_icon fails with it
  std::string tooltip;
  std::unique_ptr<RecordingRegistrar> registrar;  // null: setup not complete
  bool hotkey_enabled = true;
  uint32_t hotkey_id = 0;
};

class SettingsWindowTest {
 public:
  explicit SettingsWindowTest(UiLanguage lang = UiLanguage::English, Settings initial = {},
                              int window_height = 520);
  ~SettingsWindowTest();

  bool ready() const { return gui_ && gui_->ok(); }

  // Setup complete: models ready, microphone confirmed, a registrar present.
  void complete_setup();
  AppState &state() { return shared_state_->state; }  // change only between frames
  Settings stored_settings();

  // Draws `n` frames; the record holds the last one.
  void frames(int n = 2);
  // A frame written to <artifacts>/<name>.png.
  void screenshot(const std::string &name);
  const widgets::DrawRecord &record() const { return record_; }
  bool has_item(const std::string &name) const { return record_.items.count(name) != 0; }
  bool item_enabled(const std::string &name) const;
  // Whether the last frame showed a text (English source, or as it is).
  bool shows(const std::string &english) const;
  // Those of the texts the last frame did not show.
  std::vector<std::string> missing(const std::vector<std::string> &texts) const;

  // Scrolls the page with the mouse wheel until a noted item is in view.
  void scroll_to(const std::string &name);
  // A real click on a noted item, at a fraction of its width (the middle by default).
  void click(const std::string &name, float across = 0.5f);
  // Holds the keys in order, then lets them go in reverse, a few frames apart.
  void chord(const std::vector<std::string> &keysyms);
  void key(const std::string &keysym, bool down);
  // Types text into the focused field.
  void type_text(const std::string &text);

  // Commands the window sent so far.
  std::vector<Action::Kind> sent();

  // Hands the window a real dictation runtime on the test's data folder, sharing the
  // window's state and settings; the window (made anew, so call this first) then
  // sends its commands to it.
  void use_runtime(RuntimeOptions options);
  // A copy of the shared state, taken under its lock (the runtime writes it).
  AppState snapshot();
  // Draws frames until `done` holds or `limit` passes; whether it held.
  bool frames_until(const std::function<bool()> &done, std::chrono::milliseconds limit);

  TempDir dir;
  RecordingHost host;
  std::unique_ptr<WindowState> window;
  std::filesystem::path autostart_dir;

 private:
  std::unique_ptr<GuiHarness> gui_;
  AppStateHandle shared_state_;
  SettingsHandle shared_settings_;
  std::optional<Receiver<RuntimeCommand>> commands_;
  widgets::DrawRecord record_;
  std::unique_ptr<DictationRuntime> runtime_;  // goes first
};

// One X server for the whole test process: the pages' helpers keep their connection
// to the display they first saw.
XvfbServer &desktop();

// Where screenshots go: the build folder's artifacts/ui-settings.
std::filesystem::path artifacts_dir();

}  // namespace parlivo::test
