#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <optional>

#include "platform/files.h"
#include "settings_fixture.h"

using namespace parlivo;
using test::SettingsWindowTest;

namespace {

std::string stored_shortcut(SettingsWindowTest &t) {
  auto s = load_settings(t.dir / "data");
  return s ? s->shortcut : "unreadable";
}

}  // namespace

TEST(ShortcutCapture, NewCombinationIsRegisteredSavedAndPutInForce) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.frames();
  t.click("Change");
  EXPECT_TRUE(t.window->capturing_shortcut);
  EXPECT_FALSE(t.host.hotkey_enabled);
  EXPECT_TRUE(t.shows("Press a shortcut. Esc cancels."));

  // While keys are held the candidate is shown and nothing is committed.
  t.key("Control_L", true);
  t.key("Alt_L", true);
  t.key("k", true);
  EXPECT_TRUE(t.shows("Ctrl + Alt + K"));
  EXPECT_TRUE(t.shows("Release all keys to save. Esc cancels."));
  t.key("k", false);
  EXPECT_TRUE(t.window->capturing_shortcut);
  EXPECT_TRUE(t.host.registrar->calls.empty());
  t.key("Alt_L", false);
  t.key("Control_L", false);
  t.frames();

  EXPECT_FALSE(t.window->capturing_shortcut);
  EXPECT_EQ(t.host.registrar->calls,
            (std::vector<std::string>{"+Control+Alt+KeyK", "-Control+Shift+Space"}));
  EXPECT_EQ(stored_shortcut(t), "Control+Alt+KeyK");
  EXPECT_EQ(t.stored_settings().shortcut, "Control+Alt+KeyK");
  EXPECT_EQ(shortcut_label(t.window->current_shortcut), "Ctrl + Alt + K");
  EXPECT_EQ(t.host.tooltip, "Parlivo · Ctrl + Alt + K");
  EXPECT_EQ(t.host.hotkey_id, t.window->current_shortcut.id());
  EXPECT_TRUE(t.host.hotkey_enabled);
  EXPECT_TRUE(t.window->ui_message.empty());
  // The stored text reads back as the same shortcut.
  EXPECT_EQ(shortcut_from_settings(stored_shortcut(t)), t.window->current_shortcut);
}

TEST(ShortcutCapture, ControlWithOneShiftKeyIsPolledNotRegistered) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.frames();
  t.click("Change");
  t.chord({"Control_L", "Shift_R"});
  EXPECT_FALSE(t.window->capturing_shortcut);
  EXPECT_EQ(t.window->current_shortcut.id(), 0x8003Du);
  EXPECT_EQ(shortcut_label(t.window->current_shortcut), "Ctrl + Right Shift");
  EXPECT_EQ(stored_shortcut(t), "Control+ShiftRight");
  EXPECT_EQ(shortcut_from_settings("Control+ShiftRight").id(), 0x8003Du);
  // Only the old registered shortcut is let go.
  EXPECT_EQ(t.host.registrar->calls, (std::vector<std::string>{"-Control+Shift+Space"}));

  // And back from the polled one to a registered one: nothing to unregister.
  t.click("Change");
  t.chord({"Control_L", "Shift_L", "space"});
  EXPECT_EQ(stored_shortcut(t), "Control+Shift+Space");
  EXPECT_EQ(t.host.registrar->calls,
            (std::vector<std::string>{"-Control+Shift+Space", "+Control+Shift+Space"}));
}

TEST(ShortcutCapture, RefusedCombinationsKeepTheCaptureOpen) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.frames();
  t.click("Change");
  struct Case {
    std::vector<std::string> keys;
    std::string message;
  };
  const Case cases[] = {
      {{"Shift_L", "a"}, "Use Control, Option/Alt, or Command with a key."},
      {{"Alt_L", "Tab"}, "This shortcut is reserved. Choose another combination."},
      {{"Alt_L", "F4"}, "This shortcut is reserved. Choose another combination."},
  };
  for (const Case &c : cases) {
    t.chord(c.keys);
    EXPECT_TRUE(t.window->capturing_shortcut) << c.message;
    EXPECT_EQ(t.window->ui_message, c.message);
    EXPECT_TRUE(t.shows("Press a shortcut. Esc cancels."));
    EXPECT_TRUE(t.shows("Needs attention"));
  }
  EXPECT_TRUE(t.host.registrar->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(t.dir / "data" / "settings.json"));

  // Control+Alt+Tab is fine.
  t.chord({"Control_L", "Alt_L", "Tab"});
  EXPECT_FALSE(t.window->capturing_shortcut);
  EXPECT_EQ(stored_shortcut(t), "Control+Alt+Tab");
}

TEST(ShortcutCapture, EscapeCancelsAndTheSameShortcutWritesNothing) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.frames();
  t.click("Change");
  t.chord({"Shift_L", "a"});  // refused: the capture stays open and says why
  EXPECT_FALSE(t.window->ui_message.empty());
  t.key("Control_L", true);
  t.key("Shift_L", true);
  t.key("Escape", true);
  EXPECT_FALSE(t.window->capturing_shortcut);
  EXPECT_TRUE(t.host.hotkey_enabled);
  // The message was about the combination given up.
  EXPECT_TRUE(t.window->ui_message.empty());
  t.key("Escape", false);
  t.key("Shift_L", false);
  t.key("Control_L", false);
  t.frames();
  EXPECT_TRUE(t.host.registrar->calls.empty());

  t.click("Change");
  t.chord({"Control_L", "Shift_L", "space"});
  EXPECT_FALSE(t.window->capturing_shortcut);
  EXPECT_TRUE(t.host.registrar->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(t.dir / "data" / "settings.json"));
}

TEST(ShortcutCapture, FailedCommitsKeepTheShortcutInForce) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  HotKey old = t.window->current_shortcut;
  const HotKey k = *platform::parse_hotkey("Control+Alt+KeyK");
  t.frames();

  // The desktop refuses the new one.
  t.host.registrar->refuse_register.insert(k.id());
  t.click("Change");
  t.chord({"Control_L", "Alt_L", "k"});
  EXPECT_TRUE(t.window->capturing_shortcut);
  EXPECT_EQ(t.window->ui_message, "HotKey already registered: Control+Alt+KeyK");
  t.host.registrar->refuse_register.clear();

  // The settings file cannot be written: the new one is let go again.
  ASSERT_TRUE(platform::write_file(t.dir / "data", "a file in the folder's place", 0600).ok());
  t.host.registrar->calls.clear();
  t.chord({"Control_L", "Alt_L", "k"});
  EXPECT_TRUE(t.window->capturing_shortcut);
  EXPECT_EQ(t.host.registrar->calls,
            (std::vector<std::string>{"+Control+Alt+KeyK", "-Control+Alt+KeyK"}));
  EXPECT_FALSE(t.window->ui_message.empty());
  EXPECT_EQ(t.window->current_shortcut, old);
  std::filesystem::remove(t.dir / "data");

  // The old one cannot be let go: the new one is, and the file keeps the old text.
  t.host.registrar->refuse_unregister.insert(old.id());
  t.host.registrar->calls.clear();
  t.chord({"Control_L", "Alt_L", "k"});
  EXPECT_TRUE(t.window->capturing_shortcut);
  EXPECT_EQ(t.window->ui_message, "Failed to unregister hotkey");
  EXPECT_EQ(t.window->current_shortcut, old);
  EXPECT_EQ(stored_shortcut(t), "Control+Shift+Space");
  EXPECT_EQ(t.host.registrar->calls,
            (std::vector<std::string>{"+Control+Alt+KeyK", "-Control+Shift+Space",
                                      "-Control+Alt+KeyK"}));
  EXPECT_EQ(t.host.registrar->registered.count(k.id()), 0u);

  // Without a registrar there is nothing to register with yet.
  t.host.registrar.reset();
  t.chord({"Control_L", "Alt_L", "k"});
  EXPECT_EQ(t.window->ui_message, "Complete setup before changing the shortcut");
  EXPECT_TRUE(t.window->capturing_shortcut);
}

TEST(GeneralSettings, ChecksAndMicrophoneChoicesAreAppliedAtOnce) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.host.tray = true;
  t.state().microphones = {{"pulse:desk", "Desk microphone", 1, true},
                           {"pulse:usb", "USB headset", 2, false}};
  t.frames();

  // With nothing stored, the default device's single channel is offered.
  t.click("channel");
  EXPECT_TRUE(t.has_item("channel:all"));
  EXPECT_TRUE(t.has_item("channel:1"));
  EXPECT_FALSE(t.has_item("channel:2"));
  t.click("channel:1");
  EXPECT_EQ(t.stored_settings().input_channel, std::optional<uint16_t>(0));

  // Another device resets the channel in the same change.
  t.click("microphone");
  t.click("microphone:pulse:usb");
  Settings s = t.stored_settings();
  EXPECT_EQ(s.microphone, std::optional<std::string>("pulse:usb"));
  EXPECT_EQ(s.input_channel, std::nullopt);
  EXPECT_EQ(load_settings(t.dir / "data")->microphone, s.microphone);
  EXPECT_TRUE(t.shows("USB headset"));
  t.click("channel");
  EXPECT_TRUE(t.has_item("channel:2"));
  t.click("channel:2");
  EXPECT_EQ(t.stored_settings().input_channel, std::optional<uint16_t>(1));
  EXPECT_TRUE(t.shows("Channel"));

  // A stored device the list no longer has stays stored and shows as unavailable.
  t.state().microphones.pop_back();
  t.frames();
  EXPECT_TRUE(t.shows("Unavailable"));
  EXPECT_EQ(t.stored_settings().microphone, std::optional<std::string>("pulse:usb"));
  t.click("microphone");
  t.click("microphone:default");
  EXPECT_EQ(t.stored_settings().microphone, std::nullopt);

  t.click("Refresh microphones");
  EXPECT_EQ(t.sent(), (std::vector<Action::Kind>{Action::Kind::ListMicrophones}));

  // The slider's right end is 5 and its left end 0, in whole seconds.
  t.click("tail slider", 0.99f);
  EXPECT_EQ(t.stored_settings().release_tail_seconds, 5);
  EXPECT_EQ(load_settings(t.dir / "data")->release_tail_seconds, 5);
  t.click("tail slider", 0.01f);
  EXPECT_EQ(t.stored_settings().release_tail_seconds, 0);
  t.click("tail slider", 0.45f);
  EXPECT_GT(t.stored_settings().release_tail_seconds, 0);
  EXPECT_LT(t.stored_settings().release_tail_seconds, 5);

  bool noise = t.stored_settings().noise_suppression;
  t.click("Automatic noise reduction");
  EXPECT_EQ(t.stored_settings().noise_suppression, !noise);
  bool filter = t.stored_settings().filter_speech;
  t.click("Filter non-speech audio");
  EXPECT_EQ(t.stored_settings().filter_speech, !filter);
  t.click("Press Enter after typing");
  EXPECT_TRUE(t.stored_settings().press_enter);

  t.click("Show system tray icon");
  EXPECT_FALSE(t.host.tray);
  EXPECT_FALSE(t.stored_settings().show_tray);
  t.click("Show system tray icon");
  EXPECT_TRUE(t.host.tray);

  t.click("Start at login");
  EXPECT_TRUE(std::filesystem::exists(t.autostart_dir / "parlivo.desktop"));
  EXPECT_TRUE(load_settings(t.dir / "data")->start_at_login);
  t.click("Start at login");
  EXPECT_FALSE(std::filesystem::exists(t.autostart_dir / "parlivo.desktop"));

  // While recording the whole microphone section is disabled.
  t.state().recording = true;
  t.frames();
  for (const char *item : {"microphone", "channel", "Refresh microphones",
                           "Automatic noise reduction", "Filter non-speech audio",
                           "tail slider", "Change"}) {
    EXPECT_FALSE(t.item_enabled(item)) << item;
  }
  EXPECT_TRUE(t.item_enabled("Press Enter after typing"));
  t.click("Refresh microphones");
  EXPECT_TRUE(t.sent().empty());
}

namespace {

// Writes beyond a few bytes fail the way they do on a full disk, while it lives.
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
    const rlimit tiny{8, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// Where the last frame showed `english`: its place among the frame's texts.
std::optional<size_t> text_index(SettingsWindowTest &t, const std::string &english) {
  const auto &texts = t.record().texts;
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i].english == english) return i;
  return std::nullopt;
}

}  // namespace

// A setting that cannot be saved stays as it was, says why right beside its control,
// and leaves no temporary file behind; the next save that works clears the message.
TEST(GeneralSettings, AFailedSaveIsToldBesideTheControl) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.frames();
  const std::filesystem::path tmp = t.dir / "data" / "settings.tmp";
  const std::string problem = "Cannot write " + tmp.string() + ": File too large (os error 27)";
  {
    FullDisk full;
    t.click("Press Enter after typing");
    t.frames();
  }
  EXPECT_FALSE(t.stored_settings().press_enter);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(t.window->ui_message, problem);
  std::optional<size_t> control = text_index(t, "Press Enter after typing");
  ASSERT_TRUE(control);
  const auto &texts = t.record().texts;
  bool beside = false;
  for (size_t i = *control + 1; i < texts.size() && i <= *control + 2; ++i)
    beside |= texts[i].english.empty() && texts[i].shown == problem;
  EXPECT_TRUE(beside) << "the failure is not told beside the control";

  t.click("Press Enter after typing");
  t.frames();
  EXPECT_TRUE(t.stored_settings().press_enter);
  EXPECT_FALSE(t.shows(problem));
}
