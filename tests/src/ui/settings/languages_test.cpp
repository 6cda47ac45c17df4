/*
 * Draws the settings window in a range of states, in English and in Romanian, saves a picture of
 * each, and checks the texts that were drawn. A table of pages holds a function that puts a fresh
 * fixture into the wanted state, plus the sections to click open. The test draws the page, opens
 * those sections, takes the screenshot and reads the record of the texts drawn. In Romanian that
 * record must hold no text without a translation; in English each text must appear exactly as
 * written.
 */
#include <gtest/gtest.h>

#include <functional>

#include "settings_fixture.h"
#include "ui/settings/widgets.h"

using namespace parlivo;
using test::SettingsWindowTest;

namespace {

// One state of the window to draw. The name also becomes the screenshot's file name, with "-en" or
// "-ro" added, so two pages must not share one.
struct Page {
  const char *name;
  std::function<void(SettingsWindowTest &)> prepare;
  std::vector<std::string> open;  // collapsible sections clicked open
};

// Fills every part of the log at once, since only texts that are drawn get checked for a
// translation. The samples are silence; the statistics are set separately and not computed from
// them.
void log_with_everything(SettingsWindowTest &t) {
  t.complete_setup();
  t.window->log_tab = true;
  t.state().last_recording = std::make_shared<const std::vector<float>>(52000, 0.0f);
  t.state().recording_stats = RecordingStats{-48.3f, -12.5f, 0.4f, true};
  t.state().interruptions = 1;
  t.state().comparison = Comparison{"buna ziua stefan", "Bună ziua, Ștefan"};
  t.state().last_output = Output{"Bună ziua, Ștefan.", "ro", false, true};
  t.state().title = "Playback unavailable";
  t.state().detail = "Playback unavailable";
}

// The list is built once and shared by both languages. Each function must therefore set up
// everything through the fixture it is given and keep nothing between calls. A new state of the
// window needs a row here before its texts are checked.
const std::vector<Page> &pages() {
  static const std::vector<Page> list = {
      {"setup-downloading",
       [](SettingsWindowTest &t) {
         t.state().title = "Downloading";
         t.state().detail = "Preparing speech files";
         t.state().busy = true;
         t.state().download_progress = 0.35f;
       },
       {"Already allowed?"}},
      {"setup-preparing",
       [](SettingsWindowTest &t) {
         t.state().title = "Loading";
         t.state().busy = true;
         t.window->sound_settings_missing = true;
       },
       {}},
      {"setup-failed",
       [](SettingsWindowTest &t) {
         t.state().title = "Needs attention";
         t.state().detail = "Microphone did not provide audio";
         t.window->ui_message = "Cannot register shortcut: the key is taken";
       },
       {"speech files details", "attention details"}},
      {"setup-unobtainable",
       [](SettingsWindowTest &t) {
         t.state().title = "Needs attention";
         t.state().detail = "No model server is configured (build setting PARLIVO_DOWNLOAD_SERVER)";
         t.state().models_unobtainable = true;
       },
       {}},
      {"setup-microphone",
       [](SettingsWindowTest &t) {
         t.state().model_ready = true;
         t.state().title = "Ready";
       },
       {}},
      {"settings",
       [](SettingsWindowTest &t) {
         t.complete_setup();
         t.state().microphones = {{"pulse:desk", "Desk microphone", 1, true}};
         t.state().vocabulary_revision = 3;
         t.state().vocabulary_error = "Cannot download the vocabulary";
         t.window->vocabulary_edit = "Brașov\nzol cloud -> ZOLT Cloud -> x";
         t.window->ui_message = "Your vocabulary was not applied: Vocabulary is too long";
         t.window->shortcut_problem = "X error BadAccess";
         // The update status is localized before it is stored, unlike the titles and details,
         // which are set in English.
         t.window->update->set_status(std::string(localized_text(t.window->ui_language, "You’re up to date")));
       },
       {"Updates", "attention details"}},
      {"settings-empty-vocabulary",
       [](SettingsWindowTest &t) {
         t.complete_setup();
         t.state().vocabulary_refreshing = true;
       },
       {}},
      {"settings-capture",
       [](SettingsWindowTest &t) {
         t.complete_setup();
         // Capture mode is set directly, without a click on the button, so no shortcut is
         // registered or let go for this picture.
         t.window->capturing_shortcut = true;
         t.window->ui_message = "This shortcut is reserved. Choose another combination.";
       },
       {"attention details"}},
      {"test",
       [](SettingsWindowTest &t) {
         t.complete_setup();
         t.window->test_tab = true;
       },
       {}},
      {"test-recording",
       [](SettingsWindowTest &t) {
         t.complete_setup();
         t.window->test_tab = true;
         t.state().recording = true;
         t.state().title = "Starting microphone…";
       },
       {}},
      {"test-attention",
       [](SettingsWindowTest &t) {
         t.complete_setup();
         t.window->test_tab = true;
         t.state().title = "Needs attention";
         t.state().detail = "Selected microphone is unavailable";
       },
       {"test details"}},
      {"log-empty",
       [](SettingsWindowTest &t) {
         t.complete_setup();
         t.window->log_tab = true;
       },
       {}},
      {"log", log_with_everything, {"log details"}},
  };
  return list;
}

// English texts drawn that the table has no Romanian text for. A message whose head
// (before ": ") is in the table counts as translated.
std::vector<std::string> untranslated(const widgets::DrawRecord &record) {
  std::vector<std::string> missing;
  for (const widgets::DrawRecord::Text &t : record.texts) {
    // A text recorded without an English source has nothing to look up.
    if (t.english.empty()) continue;
    bool in_table = false;
    for (const auto &[en, ro] : text_table()) in_table |= en == t.english;
    // The table is asked first because a text may read the same in both languages, and comparing
    // alone would report it as missing. For the rest, localized_message returning its input
    // unchanged means that nothing was translated. "Cannot register shortcut: the key is taken"
    // passes if "Cannot register shortcut" is in the table, even though the tail stays English.
    if (!in_table && widgets::localized_message(UiLanguage::Romanian, t.english) == t.english) {
      missing.push_back(t.english);
    }
  }
  return missing;
}

}  // namespace

// Every combination of language and page gets its own fixture, so no state carries over: 13 pages
// in 2 languages make 26 pictures.
TEST(Languages, EveryPageInEnglishAndRomanianWithEveryTextTranslated) {
  for (UiLanguage lang : {UiLanguage::English, UiLanguage::Romanian}) {
    const char *suffix = lang == UiLanguage::English ? "en" : "ro";
    for (const Page &page : pages()) {
      // Tall enough to show each page whole.
      SettingsWindowTest t(lang, {}, 1400);
      REQUIRE_DESKTOP(t);
      page.prepare(t);
      t.frames(3);
      // The sections are opened after the page has been drawn and before the picture is taken, so
      // their contents are in both the screenshot and the record.
      for (const std::string &section : page.open) t.click(section);
      t.screenshot(std::string(page.name) + "-" + suffix);
      // The limit of 1000 bytes only rules out an empty or stunted file; what the picture shows is
      // not compared. A missing file makes file_size throw, which fails the test as well.
      EXPECT_TRUE(std::filesystem::file_size(test::artifacts_dir() / (std::string(page.name) + "-" + suffix + ".png")) > 1000);
      EXPECT_FALSE(t.record().texts.empty());
      if (lang == UiLanguage::Romanian) {
        // Comparing with an empty list, instead of testing for emptiness, prints the missing texts
        // themselves on failure, next to the page's name.
        EXPECT_EQ(untranslated(t.record()), std::vector<std::string>()) << page.name;
      } else {
        for (const widgets::DrawRecord::Text &text : t.record().texts) {
          // Texts without an English source are skipped, because for them shown and english differ
          // by design.
          if (!text.english.empty()) {
            EXPECT_EQ(text.shown, text.english);
          }
        }
      }
    }
  }
}
