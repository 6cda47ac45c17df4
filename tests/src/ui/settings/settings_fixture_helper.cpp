/*
 * Builds a settings window on a shared X server and works it like a user. The constructor joins
 * the window to shared state, settings and a command queue; frames() draws it and keeps a record
 * of the texts and items drawn. Lookups read that record, and clicks take their positions from it,
 * so at least one frame must be drawn before either. A real runtime can later take the place of
 * the queue.
 */
#include "settings_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "ui/settings/pages.h"

namespace parlivo::test {
namespace {

// Faked input travels through the X server, so each frame first leaves it time to arrive.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

XvfbServer &desktop() {
  // Tall enough for the whole-page screenshots.
  static XvfbServer server("1280x1500x24");
  return server;
}

std::filesystem::path artifacts_dir() {
  return std::filesystem::path(PARLIVO_BINARY_DIR) / "artifacts" / "ui-settings";
}

Status RecordingRegistrar::register_hotkey(const HotKey &h) {
  // Noted before the refusal, so refused attempts appear in the calls too.
  calls.push_back("+" + platform::hotkey_text(h));
  if (refuse_register.count(h.id())) return Error("HotKey already registered: " + platform::hotkey_text(h));
  registered.insert(h.id());
  return {};
}

Status RecordingRegistrar::unregister_hotkey(const HotKey &h) {
  calls.push_back("-" + platform::hotkey_text(h));
  // A refused hotkey stays in the registered set.
  if (refuse_unregister.count(h.id())) return Error("Failed to unregister hotkey");
  registered.erase(h.id());
  return {};
}

Status RecordingHost::create_tray_icon() {
  if (tray_error) return Error(*tray_error);
  tray = true;
  return {};
}

void RecordingHost::use_hotkey(uint32_t id) {
  hotkey_id = id;
  hotkey_enabled = true;
}

SettingsWindowTest::SettingsWindowTest(UiLanguage lang, Settings initial, int window_height) {
  autostart_dir = dir / "config" / "autostart";
  // Set before the window exists, so that configuration looked up through this variable lands in
  // the test's folder.
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  // State and window stay null here; ready() is then false and REQUIRE_DESKTOP skips the test
  // before it touches them.
  if (!desktop().started()) return;
  gui_ = std::make_unique<GuiHarness>(600, window_height);
  shared_state_ = new_app_state("Setup", "Grant permissions to begin");
  shared_settings_ = std::make_shared<SharedSettings>();
  shared_settings_->settings = std::move(initial);
  auto [sender, receiver] = make_channel<RuntimeCommand>();
  // Kept so that commands wait in the queue until sent() takes them.
  commands_.emplace(std::move(receiver));
  window = std::make_unique<WindowState>(dir / "data", std::move(sender), shared_state_,
                                         shared_settings_, lang, false);
  host.tray = shared_settings_->settings.show_tray;
  host.hotkey_id = window->current_shortcut.id();
}

SettingsWindowTest::~SettingsWindowTest() {
  // The record is a member, so no pointer to it may outlive this object.
  widgets::set_draw_record(nullptr);
  unsetenv("XDG_CONFIG_HOME");
}

void SettingsWindowTest::complete_setup() {
  state().model_ready = true;
  state().title = "Ready";
  state().detail = "Hold your dictation shortcut to speak";
  window->microphone_confirmed = true;
  // Marked as sent, so that no Boot turns up among the commands a test compares.
  window->boot_sent = true;
  host.registrar = std::make_unique<RecordingRegistrar>();
  // Entered directly, which leaves the list of calls empty until the window acts.
  host.registrar->registered.insert(window->current_shortcut.id());
}

Settings SettingsWindowTest::stored_settings() {
  std::lock_guard lock(shared_settings_->mutex);
  return shared_settings_->settings;
}

void SettingsWindowTest::frames(int n) {
  for (int i = 0; i < n; ++i) {
    settle();
    // Emptied for each frame, so a text or item from an earlier one cannot satisfy a check.
    record_ = {};
    widgets::set_draw_record(&record_);
    gui_->frame([&] { draw_settings_window(*window, host); });
    widgets::set_draw_record(nullptr);
  }
}

void SettingsWindowTest::screenshot(const std::string &name) {
  frames(3);  // cards take their measured heights
  record_ = {};
  widgets::set_draw_record(&record_);
  gui_->frame([&] { draw_settings_window(*window, host); }, artifacts_dir() / (name + ".png"));
  widgets::set_draw_record(nullptr);
}

bool SettingsWindowTest::item_enabled(const std::string &name) const {
  auto it = record_.items.find(name);
  // An item that was not drawn counts as not enabled, so false alone does not prove it is on the
  // page.
  return it != record_.items.end() && it->second.enabled;
}

bool SettingsWindowTest::shows(const std::string &english) const {
  for (const widgets::DrawRecord::Text &t : record_.texts) {
    // A text with an English source is matched by that source alone, whatever the window's
    // language; the shown form counts only where there is no source. Either way the whole text
    // must match.
    if (t.english == english || (t.english.empty() && t.shown == english)) return true;
  }
  return false;
}

std::vector<std::string> SettingsWindowTest::missing(const std::vector<std::string> &texts) const {
  std::vector<std::string> out;
  for (const std::string &t : texts) {
    if (!shows(t)) out.push_back(t);
  }
  return out;
}

void SettingsWindowTest::scroll_to(const std::string &name) {
  // The limit ends the search for an item that never fits into view, such as one taller than the
  // page.
  for (int turn = 0; turn < 60; ++turn) {
    auto it = record_.items.find(name);
    // Nothing to scroll for: click() reports a missing item itself, and one outside the page does
    // not move with it.
    if (it == record_.items.end() || !it->second.in_page) return;
    const widgets::DrawRecord::Item &item = it->second;
    bool above = item.min.y < record_.page_min.y;
    bool below = item.max.y > record_.page_max.y;
    if (!above && !below) return;
    ImVec2 at = gui_->to_screen(ImVec2((record_.page_min.x + record_.page_max.x) / 2,
                                       (record_.page_min.y + record_.page_max.y) / 2));
    // The wheel acts on what lies under the pointer, hence the middle of the page.
    fake_pointer(static_cast<int>(at.x), static_cast<int>(at.y));
    // Wheel buttons: 4 scrolls up, 5 down.
    fake_button(above ? 4 : 5, true);
    fake_button(above ? 4 : 5, false);
    frames(2);
  }
}

void SettingsWindowTest::click(const std::string &name, float across) {
  scroll_to(name);
  auto it = record_.items.find(name);
  if (it == record_.items.end()) {
    ADD_FAILURE() << "no item " << name;
    return;
  }
  // From 100 to 300 wide, 0.5 gives 200 and 0.25 gives 150. Worked out before the next frames,
  // which replace the record and leave the iterator invalid.
  ImVec2 mid(it->second.min.x + (it->second.max.x - it->second.min.x) * across,
             (it->second.min.y + it->second.max.y) / 2);
  ImVec2 at = gui_->to_screen(mid);
  fake_pointer(static_cast<int>(at.x), static_cast<int>(at.y));
  frames(2);
  // Frames between press and release let the window see the button held down before it goes up.
  fake_button(1, true);
  frames(2);
  fake_button(1, false);
  frames(2);
}

void SettingsWindowTest::key(const std::string &keysym, bool down) {
  EXPECT_TRUE(fake_key(keysym, down)) << keysym;
  frames(2);
}

void SettingsWindowTest::chord(const std::vector<std::string> &keysyms) {
  for (const std::string &k : keysyms) key(k, true);
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) key(*it, false);
  frames(2);
}

void SettingsWindowTest::type_text(const std::string &text) {
  // No frame is drawn while xdotool runs; the typed keys wait for the frames after it.
  EXPECT_EQ(run_program({"xdotool", "type", "--delay", "40", text}), 0);
  frames(3);
}

void SettingsWindowTest::use_runtime(RuntimeOptions options) {
  runtime_ = start_runtime(window->data_dir, shared_state_, shared_settings_, std::move(options));
  // The old window still supplies its folder and language while the new one is built. Fields set
  // on the old one are lost, and sent() no longer sees the window's commands.
  window = std::make_unique<WindowState>(window->data_dir, runtime_->clone_command_sender(),
                                         shared_state_, shared_settings_, window->ui_language,
                                         false);
}

AppState SettingsWindowTest::snapshot() { return clone_app_state(*shared_state_); }

bool SettingsWindowTest::frames_until(const std::function<bool()> &done,
                                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    frames(1);
    if (done()) return true;
  }
  // One last look after the limit, since the condition may have come true since the last frame.
  return done();
}

std::vector<Action::Kind> SettingsWindowTest::sent() {
  std::vector<Action::Kind> kinds;
  std::optional<RuntimeCommand> c;
  // With no time to wait, this takes what is already queued and stops at the first empty read.
  while (commands_->recv_for(std::chrono::nanoseconds(0), c) == Receiver<RuntimeCommand>::Wait::Value) {
    kinds.push_back(c->action.kind);
    c.reset();
  }
  return kinds;
}

}  // namespace parlivo::test
