/*
 * Checks what applying settings does outside the window: the autostart entry, the tray icon and
 * the settings file, and what remains when one of those steps fails. A small fixture supplies the
 * window state with a recording host and temporary folders; a test copies the shared settings,
 * edits the copy, applies it and compares the shared record with the files on disk. Two further
 * tests cover the autostart entry's quoting and the launch of a sound settings program. The tests
 * redirect environment variables, which belong to the whole process, so they cannot run side by
 * side in one process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/files.h"
#include "platform/system.h"
#include "settings_fixture.h"
#include "support/eventually.h"
#include "ui/settings/apply.h"
#include "ui/settings/autostart.h"
#include "ui/settings/sound_settings.h"

using namespace parlivo;
using test::TempDir;

namespace {

// A file that cannot be read gives an empty string, so an empty result does not tell a missing
// file from an empty one.
std::string read(const std::filesystem::path &p) {
  auto r = platform::read_file(p);
  return r ? *r : std::string();
}

// The state apply_settings works on, without a window.
struct Applying {
  // Declared first and so destroyed last: the folder outlives the window state that works inside
  // it.
  TempDir dir;
  test::RecordingHost host;
  std::unique_ptr<WindowState> window;
  // Holds the receiving end of the window's command channel for as long as the fixture lives. It
  // is optional because the channel is only made in the constructor's body.
  std::optional<Receiver<RuntimeCommand>> commands;

  Applying() {
    // Sends the autostart entry into the temporary folder instead of the login folder of whoever
    // runs the tests.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto settings = std::make_shared<SharedSettings>();
    auto [sender, receiver] = make_channel<RuntimeCommand>();
    commands.emplace(std::move(receiver));
    window = std::make_unique<WindowState>(dir / "data", std::move(sender),
                                           new_app_state("Setup", ""), settings,
                                           UiLanguage::English, false);
    host.tray = true;
  }
  ~Applying() { unsetenv("XDG_CONFIG_HOME"); }
  // Returns a copy taken under the lock, which a test can edit and compare without holding the
  // mutex.
  Settings shared() {
    std::lock_guard lock(window->settings->mutex);
    return window->settings->settings;
  }
  std::filesystem::path entry() const { return dir / "config" / "autostart" / "parlivo.desktop"; }
};

}  // namespace

TEST(StartAtLogin, ExecLineQuotesThePathAndRefusesWhatItCannotCarry) {
  TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  struct Case {
    std::string path;
    std::string exec;  // empty: refused
  };
  // Special characters pass through two layers of escaping. Quoting turns $ into \$, and the file
  // format then doubles the backslash, giving \\$ in the file; a backslash in the path ends up as
  // four. A percent sign is doubled because Exec lines use it for field codes. A newline is
  // refused since it could start a second Exec line, and so are invalid UTF-8 and an empty path.
  const Case cases[] = {
      {"/usr/bin/parlivo", "Exec=\"/usr/bin/parlivo\" \"--hidden\""},
      {"/opt/My Apps/parlivo", "Exec=\"/opt/My Apps/parlivo\" \"--hidden\""},
      {"/a/$HOME`x`/\"q\"/p", "Exec=\"/a/\\\\$HOME\\\\`x\\\\`/\\\\\"q\\\\\"/p\" \"--hidden\""},
      {"/a\\b/100%/p", "Exec=\"/a\\\\\\\\b/100%%/p\" \"--hidden\""},
      {"/home/ana/București/parlivo", "Exec=\"/home/ana/București/parlivo\" \"--hidden\""},
      {"/a\nExec=/bin/evil", ""},
      {"/a\xff/p", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    auto entry = StartAtLogin::create("Parlivo", c.path, {"--hidden"});
    if (c.exec.empty()) {
      ASSERT_FALSE(entry.ok()) << c.path;
      EXPECT_EQ(entry.error().to_string(), "Invalid application path");
      continue;
    }
    ASSERT_TRUE(entry.ok()) << c.path;
    EXPECT_EQ(entry->file(), dir / "autostart" / "parlivo.desktop");
    std::string text = entry->entry_text();
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Parlivo\n")) << text;
  }
  unsetenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may not survive the setenv that follows.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(*autostart_folder(), dir / ".config" / "autostart");
  setenv("HOME", home.c_str(), 1);
}

TEST(ApplySettings, StartAtLoginIsWrittenDeletedAndOtherwiseUntouched) {
  Applying a;
  Settings s = a.shared();
  s.start_at_login = true;
  ASSERT_TRUE(apply_settings(*a.window, a.host, s).ok());
  std::string exe = platform::executable_path()->string();
  std::string entry = read(a.entry());
  EXPECT_NE(entry.find("Exec=\"" + exe + "\" \"--hidden\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("X-GNOME-Autostart-enabled=true"), std::string::npos);
  EXPECT_TRUE(a.shared().start_at_login);
  EXPECT_EQ(*load_settings(a.dir / "data"), s);

  // Another change leaves the entry alone: a hand-edited entry stays as it is.
  ASSERT_TRUE(platform::write_file(a.entry(), "edited", 0600).ok());
  // Start at login keeps its value in this change, so the entry must not be rewritten.
  s.press_enter = true;
  ASSERT_TRUE(apply_settings(*a.window, a.host, s).ok());
  EXPECT_EQ(read(a.entry()), "edited");

  s.start_at_login = false;
  ASSERT_TRUE(apply_settings(*a.window, a.host, s).ok());
  EXPECT_FALSE(std::filesystem::exists(a.entry()));
  // Deleting what is gone already is fine.
  s.start_at_login = true;
  ASSERT_TRUE(apply_settings(*a.window, a.host, s).ok());
  std::filesystem::remove(a.entry());
  s.start_at_login = false;
  EXPECT_TRUE(apply_settings(*a.window, a.host, s).ok());
}

TEST(ApplySettings, TrayFollowsItsSettingAndItsFailureKeepsTheOldSettings) {
  Applying a;
  Settings s = a.shared();
  s.show_tray = false;
  ASSERT_TRUE(apply_settings(*a.window, a.host, s).ok());
  EXPECT_FALSE(a.host.tray);
  a.host.tray_error = "Cannot create the tray icon: no status notifier";
  s.show_tray = true;
  // Changed together with the tray so the test can see that a tray failure drops the whole change,
  // in memory and on disk.
  s.press_enter = true;
  Status st = apply_settings(*a.window, a.host, s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "Cannot create the tray icon: no status notifier");
  EXPECT_FALSE(a.shared().show_tray);
  EXPECT_FALSE(a.shared().press_enter);
  EXPECT_FALSE(load_settings(a.dir / "data")->press_enter);
  a.host.tray_error.reset();
  // The same settings go through once the host stops failing, so the failed attempt left nothing
  // that blocks a retry.
  ASSERT_TRUE(apply_settings(*a.window, a.host, s).ok());
  EXPECT_TRUE(a.host.tray);
}

TEST(ApplySettings, UnwritableSettingsKeepTheSharedRecordButNotTheStepsDone) {
  Applying a;
  // The data folder's place is taken by a file: "settings.json" cannot be written.
  ASSERT_TRUE(platform::write_file(a.dir / "data", "not a folder", 0600).ok());
  Settings s = a.shared();
  s.start_at_login = true;
  s.microphone = "pulse:usb-mic";
  s.input_channel = 1;
  Status st = apply_settings(*a.window, a.host, s);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().to_string().empty());
  EXPECT_EQ(a.shared(), default_settings());
  // The entry is written before the settings are saved and is not rolled back when saving fails.
  EXPECT_TRUE(std::filesystem::exists(a.entry()));
  EXPECT_EQ(read(a.dir / "data"), "not a folder");
}

TEST(SoundSettings, OpensTheFirstProgramFoundAndSaysWhenThereIsNone) {
  TempDir dir;
  const char *old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  // An empty PATH: nothing to open.
  setenv("PATH", (dir / "empty").c_str(), 1);
  auto none = open_sound_settings();
  // Finding no program is a successful result that holds false, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  std::filesystem::create_directories(dir / "bin");
  std::filesystem::path marker = dir / "opened";
  for (const char *name : {"pavucontrol", "gnome-control-center"}) {
    std::string script = "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + marker.string() + "'\n";
    ASSERT_TRUE(platform::write_file(dir / "bin" / name, script, 0755).ok());
  }
  setenv("PATH", ((dir / "bin").string() + ":/bin:/usr/bin").c_str(), 1);
  auto opened = open_sound_settings();
  // Restored before the assertions, because a failing ASSERT leaves the test at once.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(*opened);
  // The program runs on its own after the call returns, so its output has to be waited for.
  test::eventually([&] { return !read(marker).empty(); }, std::chrono::seconds(30));
  EXPECT_EQ(read(marker), "pavucontrol --tab=4\n");
}
