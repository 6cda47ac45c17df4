/*
 * Drives the vocabulary editor through simulated clicks and key presses, then checks the edit
 * buffer, the messages on screen and what reaches storage. Each test builds a SettingsWindowTest,
 * passes REQUIRE_DESKTOP, completes the setup and draws frames before it looks at the window. Some
 * steps assign window->vocabulary_edit or state() directly instead of typing; a frames() call must
 * follow, so that the window reacts to the new value before anything is checked or clicked.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "settings_fixture.h"
#include "vocabulary/correction.h"

using namespace parlivo;
using test::SettingsWindowTest;

namespace {

Settings with_vocabulary(std::string text) {
  Settings s;
  s.vocabulary = std::move(text);
  return s;
}

}  // namespace

TEST(VocabularyEditor, TypedTextIsCheckedSavedAndCancelled) {
  SettingsWindowTest t(UiLanguage::English, with_vocabulary("Brașov\r\nzol cloud -> ZOLT Cloud"));
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.frames();
  EXPECT_TRUE(t.shows("Saved"));
  EXPECT_FALSE(t.item_enabled("Save vocabulary"));

  t.click("vocabulary editor");
  t.key("Control_L", true);
  t.key("End", true);
  t.key("End", false);
  t.key("Control_L", false);
  // Control+End has put the caret behind the last line, so Return opens a third line. It adds a
  // bare "\n" while the stored "\r\n" stays, which is why the expected text mixes both line ends.
  t.key("Return", true);
  t.key("Return", false);
  t.type_text("Nicu -> Nicusor -> x");
  EXPECT_EQ(t.window->vocabulary_edit, "Brașov\r\nzol cloud -> ZOLT Cloud\nNicu -> Nicusor -> x");
  EXPECT_TRUE(t.shows("Use one arrow per correction"));
  EXPECT_FALSE(t.item_enabled("Save vocabulary"));
  EXPECT_TRUE(t.has_item("vocabulary.Cancel"));

  // Five presses remove the five characters of " -> x", which leaves one arrow on the line and
  // makes the text valid again.
  for (int i = 0; i < 5; ++i) t.key("BackSpace", true), t.key("BackSpace", false);
  EXPECT_EQ(t.window->vocabulary_edit, "Brașov\r\nzol cloud -> ZOLT Cloud\nNicu -> Nicusor");
  EXPECT_FALSE(t.shows("Use one arrow per correction"));
  ASSERT_TRUE(t.item_enabled("Save vocabulary"));
  t.click("Save vocabulary");
  EXPECT_EQ(t.stored_settings().vocabulary, t.window->vocabulary_edit);
  // Loading from the data folder checks that the save reached the disk.
  EXPECT_EQ(load_settings(t.dir / "data")->vocabulary, t.window->vocabulary_edit);
  EXPECT_TRUE(t.shows("Saved"));
  EXPECT_TRUE(t.sent().empty());

  // Cancel restores the stored text exactly, line ends included.
  t.click("vocabulary editor");
  t.type_text(" extra");
  EXPECT_TRUE(t.item_enabled("Save vocabulary"));
  t.click("vocabulary.Cancel");
  EXPECT_EQ(t.window->vocabulary_edit, "Brașov\r\nzol cloud -> ZOLT Cloud\nNicu -> Nicusor");
  EXPECT_TRUE(t.shows("Saved"));

  // Typing back to the stored text is "Saved" again without a save.
  t.click("vocabulary editor");
  t.type_text("x");
  t.key("BackSpace", true);
  t.key("BackSpace", false);
  EXPECT_TRUE(t.shows("Saved"));
}

TEST(VocabularyEditor, LimitsAndTheSharedDatabaseRow) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.state().vocabulary_revision = 7;
  t.frames();
  EXPECT_TRUE(t.shows("Saved"));
  EXPECT_TRUE(t.shows(" 7"));
  EXPECT_FALSE(t.shows("Using saved vocabulary. Update unavailable."));
  t.click("Update vocabulary");
  EXPECT_EQ(t.sent(), (std::vector<Action::Kind>{Action::Kind::RefreshVocabulary}));

  t.state().vocabulary_refreshing = true;
  t.frames();
  EXPECT_FALSE(t.item_enabled("Update vocabulary"));
  t.state().vocabulary_refreshing = false;
  t.state().vocabulary_error = "Cannot download the vocabulary";
  t.frames();
  EXPECT_TRUE(t.shows("Using saved vocabulary. Update unavailable."));

  std::string lines;
  // 101 different terms are one more than the limit of 100; the line end after the last one does
  // not count as an entry.
  for (int i = 0; i < 101; ++i) lines += "term" + std::to_string(i) + "\n";
  t.window->vocabulary_edit = lines;
  t.frames();
  EXPECT_TRUE(t.shows("Use at most 100 vocabulary entries"));
  EXPECT_FALSE(t.item_enabled("Save vocabulary"));

  // The field itself stops at 16000 characters.
  t.window->vocabulary_edit = std::string(15998, 'a');
  t.frames();
  t.click("vocabulary editor");
  t.key("Control_L", true);
  t.key("End", true);
  t.key("End", false);
  t.key("Control_L", false);
  // Only two characters still fit: 15998 + 2 = 16000, so "b" and "c" go in and "def" is dropped.
  t.type_text("bcdef");
  EXPECT_EQ(t.window->vocabulary_edit.size(), 16000u);
  EXPECT_TRUE(t.window->vocabulary_edit.ends_with("aabc"));
  EXPECT_TRUE(t.shows("Start and end each source phrase with a letter or number (up to 10 words)") ||
              t.shows("Keep each word or phrase under 101 characters"));
}

// A stored text over the limit (a settings file written elsewhere) is shown with the
// rule it breaks; an edit may shorten it but takes nothing else away.
TEST(VocabularyEditor, AStoredTextOverTheLimitSaysWhyAndLosesNothing) {
  // The run of x alone fills the whole limit, so "world -> planet" and its line end put the text
  // 16 characters over.
  const std::string stored = "world -> planet\n" + std::string(kUserVocabularyChars, 'x');
  SettingsWindowTest t(UiLanguage::English, with_vocabulary(stored));
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.frames();
  EXPECT_EQ(t.window->vocabulary_edit, stored);
  EXPECT_TRUE(t.shows("Vocabulary is too long"));
  EXPECT_FALSE(t.item_enabled("Save vocabulary"));
  t.click("vocabulary editor");
  t.key("Control_L", true);
  t.key("End", true);
  t.key("End", false);
  t.key("Control_L", false);
  t.type_text("yz");
  EXPECT_EQ(t.window->vocabulary_edit, stored);  // nothing added, nothing cut
  t.key("BackSpace", true);
  t.key("BackSpace", false);
  // The text is still 15 characters over the limit, yet the deletion counts: only growth is
  // refused.
  EXPECT_EQ(t.window->vocabulary_edit, stored.substr(0, stored.size() - 1));
}

TEST(VocabularyEditor, SaveErrorsGoToTheAttentionBlock) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  // A regular file now stands where the data folder belongs, so no settings file can be written
  // below it and the save must fail.
  ASSERT_TRUE(platform::write_file(t.dir / "data", "a file in the folder's place", 0600).ok());
  t.window->vocabulary_edit = "Ștefănescu";
  t.frames();
  t.click("Save vocabulary");
  EXPECT_FALSE(t.window->ui_message.empty());
  // A failed save leaves the stored vocabulary empty but keeps the typed text in the editor, so
  // the user loses nothing.
  EXPECT_EQ(t.stored_settings().vocabulary, "");
  EXPECT_EQ(t.window->vocabulary_edit, "Ștefănescu");
  EXPECT_TRUE(t.shows("Needs attention"));
  t.click("attention details");
  EXPECT_TRUE(t.shows(t.window->ui_message)) << t.window->ui_message;

}
