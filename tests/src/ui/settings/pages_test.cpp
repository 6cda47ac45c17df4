/*
 * Walks the settings window through first setup, its tabs, the window shortcuts and the footer.
 * Each test writes the shared state or the window's fields, draws frames, and then reads what the
 * last frame recorded; clicks and chords draw their own frames, so checks can follow them
 * directly. What the window asks of its surroundings, such as closing or probing the microphone,
 * ends up as counts in the recording host, which carries nothing out.
 */
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.h"
#include "settings_fixture.h"
#include "ui/settings/widgets.h"

using namespace parlivo;
using test::SettingsWindowTest;
using K = Action::Kind;

namespace {

}  // namespace

TEST(SettingsWindow, SetupPageUntilModelsAndMicrophoneAreReady) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.state().title = "Downloading";
  t.state().detail = "Preparing speech files";
  t.state().busy = true;
  t.state().download_progress = 0.4f;
  t.frames();
  EXPECT_FALSE(t.has_item("tab:Settings"));
  EXPECT_TRUE(t.shows("Set up Parlivo"));
  EXPECT_TRUE(t.shows("Downloading…"));
  EXPECT_TRUE(t.has_item("download progress"));
  // The fraction 0.4 is shown as a whole percentage, 40%.
  EXPECT_TRUE(t.shows("40%"));

  // Failed: "Retry" leads to a new Boot through the frame logic.
  t.state().busy = false;
  t.state().title = "Needs attention";
  t.state().detail = "Cannot download speech files: connection refused";
  t.frames();
  EXPECT_TRUE(t.shows("Download failed"));
  t.click("speech files details");
  EXPECT_TRUE(t.shows("Cannot download speech files: connection refused"));
  // Put there so that the check below proves "Retry" clears an older message.
  t.window->ui_message = "Cannot register shortcut: taken";
  t.click("Retry");
  EXPECT_FALSE(t.window->boot_sent);
  EXPECT_TRUE(t.window->ui_message.empty());

  // A build that cannot fetch or check the files says why, with no Retry.
  const std::string unconfigured = "No model server is configured (build setting PARLIVO_DOWNLOAD_SERVER)";
  // The title is still "Needs attention" from the failed download, so this flag and the new detail
  // must be enough to drop the failure heading and "Retry".
  t.state().models_unobtainable = true;
  t.state().detail = unconfigured;
  t.frames();
  EXPECT_TRUE(t.shows(unconfigured));
  EXPECT_FALSE(t.shows("Download failed"));
  EXPECT_FALSE(t.has_item("Retry"));
  t.state().models_unobtainable = false;

  // Ready models with an unconfirmed microphone: still the setup page.
  t.state().model_ready = true;
  t.state().title = "Ready";
  t.frames();
  EXPECT_TRUE(t.shows("Ready"));
  EXPECT_TRUE(t.has_item("Allow microphone"));
  EXPECT_FALSE(t.has_item("tab:Settings"));
  t.click("Already allowed?");
  // Only the difference counts, whatever earlier clicks started.
  int probes = t.host.probes;
  t.click("Check again");
  EXPECT_EQ(t.host.probes, probes + 1);
  EXPECT_TRUE(t.shows("Allow the copy running from:"));

  // Set by hand, because the recording host counts probes and never reports a result.
  t.window->microphone_confirmed = true;
  t.frames();
  EXPECT_TRUE(t.has_item("tab:Settings"));
  EXPECT_TRUE(t.shows("Dictation shortcut"));
}

TEST(SettingsWindow, AllowMicrophoneOpensTheSoundSettingsOrSaysThereAreNone) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  // Copied first: setenv may change the storage that getenv's pointer refers to.
  std::string saved = std::getenv("PATH");
  setenv("PATH", (t.dir / "nothing").c_str(), 1);
  t.frames();
  t.click("Allow microphone");
  EXPECT_EQ(t.host.probes, 1);
  EXPECT_TRUE(t.shows("No sound settings program is installed."));

  std::filesystem::create_directories(t.dir / "bin");
  // A script under the name of a sound settings program; running it leaves the file "opened" as
  // proof.
  ASSERT_TRUE(platform::write_file(t.dir / "bin" / "pavucontrol",
                                   "#!/bin/sh\ntouch '" + (t.dir / "opened").string() + "'\n", 0755)
                  .ok());
  // The script's folder comes before the system ones, which must stay because the script itself
  // needs touch.
  setenv("PATH", ((t.dir / "bin").string() + ":/bin:/usr/bin").c_str(), 1);
  t.click("Allow microphone");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(t.host.probes, 2);
  // The program runs on its own, so up to 100 frames of at least 30 ms each give it about three
  // seconds.
  for (int i = 0; i < 100 && !std::filesystem::exists(t.dir / "opened"); ++i) t.frames(1);
  EXPECT_TRUE(std::filesystem::exists(t.dir / "opened"));
  EXPECT_FALSE(t.shows("No sound settings program is installed."));
}

TEST(SettingsWindow, TabsAndWindowShortcuts) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.frames();
  t.click("tab:Test");
  EXPECT_TRUE(t.window->test_tab);
  EXPECT_TRUE(t.shows("Test recordings stay here. Nothing is typed into other apps."));
  t.click("tab:Log");
  EXPECT_TRUE(t.window->log_tab);
  EXPECT_FALSE(t.window->test_tab);
  EXPECT_TRUE(t.shows("Latest recording"));
  t.click("tab:Log");
  EXPECT_TRUE(t.window->log_tab);

  // Control+Comma brings back the settings page and the window.
  t.window->window_hidden = true;
  t.chord({"Control_L", "comma"});
  EXPECT_FALSE(t.window->log_tab);
  EXPECT_FALSE(t.window->test_tab);
  EXPECT_FALSE(t.window->window_hidden);
  // Still one in total: the clicks on Test and Log started no update check.
  EXPECT_EQ(t.host.update_checks, 1);
  EXPECT_GE(t.host.shows, 1);
  EXPECT_GE(t.host.focuses, 1);
  EXPECT_TRUE(t.shows("Custom vocabulary"));

  // While a shortcut is captured, neither window shortcut acts.
  t.click("Change");
  ASSERT_TRUE(t.window->capturing_shortcut);
  // Control+Comma would clear this flag, so a flag still set shows that it was ignored.
  t.window->log_tab = true;
  t.chord({"Control_L", "comma"});
  t.chord({"Control_L", "q"});
  EXPECT_TRUE(t.window->log_tab);
  EXPECT_FALSE(t.window->quitting);
  EXPECT_EQ(t.host.closes, 0);
  t.window->log_tab = false;
  // Back on the settings page, whose "Cancel" must be in the last frame's record before it can be
  // clicked.
  t.frames();
  t.click("capture.Cancel");
  ASSERT_FALSE(t.window->capturing_shortcut);

  t.chord({"Control_L", "q"});
  EXPECT_TRUE(t.window->quitting);
  EXPECT_EQ(t.host.closes, 1);
}

TEST(SettingsWindow, FooterQuitsAndOffersAStagedRelease) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.frames();
  EXPECT_FALSE(t.has_item("Restart to update"));
  EXPECT_TRUE(t.shows(std::string("v") + "0.1.14"));
  // A staged release whose file is gone: the reason is shown and it stays offered.
  t.window->update->set_pending(PendingUpdate{"0.2.0", t.dir / "gone.bin", 4, std::string(64, '0')});
  t.state().recording = true;
  t.frames();
  EXPECT_FALSE(t.item_enabled("Restart to update"));
  t.state().recording = false;
  t.frames();
  t.click("Restart to update");
  EXPECT_FALSE(t.window->ui_message.empty());
  EXPECT_FALSE(t.window->quitting);
  // The shared title was never changed here, so this heading comes from the window's own message.
  EXPECT_TRUE(t.shows("Needs attention"));
  EXPECT_TRUE(t.has_item("Restart to update"));
  t.click("Quit");
  EXPECT_TRUE(t.window->quitting);
  EXPECT_EQ(t.host.closes, 1);
}
