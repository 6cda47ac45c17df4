/*
 * Checks the choice of interface language and the table of Romanian texts. The language comes from
 * an ordered list of locale names, which on this platform is built from environment variables.
 * Texts are looked up by their exact English wording, and a text the table lacks comes back as it
 * was given. The last test goes through the whole table and enforces the spelling and typography
 * its rows must follow.
 */
#include "texts/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace parlivo {
namespace {

// Names are tried in order, and those that are neither English nor Romanian are passed over:
// "de-DE" leaves the decision to "ro-RO". Only the whole first subtag counts, so "ron" is not
// Romanian, while case, surrounding spaces and whatever follows "-", "_", "." or "@" make no
// difference. English is the answer when no name decides.
TEST(UiLanguage, FirstNameWithEnglishOrRomanianSubtagDecides) {
  struct Case {
    std::vector<std::string> names;
    UiLanguage expected;
  };
  const Case cases[] = {
      {{"de-DE", "ro-RO"}, UiLanguage::Romanian},
      {{"en-GB", "ro-RO"}, UiLanguage::English},
      {{"ro"}, UiLanguage::Romanian},
      {{"RO-ro"}, UiLanguage::Romanian},
      {{"ro_RO"}, UiLanguage::Romanian},
      {{"ro.UTF-8"}, UiLanguage::Romanian},
      {{"ro@latin"}, UiLanguage::Romanian},
      {{"  ro_RO.UTF-8 "}, UiLanguage::Romanian},
      {{"ron"}, UiLanguage::English},
      {{"rom", "fr"}, UiLanguage::English},
      {{"ron", "ro"}, UiLanguage::Romanian},
      {{"C", "POSIX", "ro_RO"}, UiLanguage::Romanian},
      {{}, UiLanguage::English},
      {{"", "de"}, UiLanguage::English},
  };
  for (const Case &c : cases) {
    std::string label;
    // The brackets keep empty names and stray spaces visible in a failure message.
    for (const auto &n : c.names) label += "[" + n + "]";
    EXPECT_EQ(ui_language_from(c.names), c.expected) << label;
  }
}

// The environment belongs to the whole process, so the locale variables are cleared before each
// test, against values inherited from the shell, and again afterwards, so that none leak into
// later tests.
class LanguageEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : kVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char *v : kVars) unsetenv(v);
  }
  static constexpr const char *kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
};

TEST_F(LanguageEnvironment, LanguageListComesFirstThenTheMessagesLocale) {
  setenv("LANGUAGE", "de:ro_RO::en", 1);
  setenv("LC_MESSAGES", "en_US.UTF-8", 1);
  setenv("LANG", "fr_FR.UTF-8", 1);
  // The empty entry between the two colons is dropped. LANG does not appear because LC_MESSAGES is
  // set and takes precedence over it.
  EXPECT_EQ(preferred_ui_languages(),
            (std::vector<std::string>{"de", "ro_RO", "en", "en_US.UTF-8"}));
  EXPECT_EQ(detect_ui_language(), UiLanguage::Romanian);
}

TEST_F(LanguageEnvironment, LcAllOverridesLcMessagesAndLang) {
  setenv("LC_ALL", "en_GB.UTF-8", 1);
  setenv("LC_MESSAGES", "ro_RO.UTF-8", 1);
  setenv("LANG", "ro_RO.UTF-8", 1);
  EXPECT_EQ(detect_ui_language(), UiLanguage::English);

  setenv("LC_ALL", "", 1);  // an empty value counts as unset
  EXPECT_EQ(detect_ui_language(), UiLanguage::Romanian);
}

TEST_F(LanguageEnvironment, NothingSetIsEnglish) {
  // The list itself stays empty; falling back to English is left to the detection step.
  EXPECT_TRUE(preferred_ui_languages().empty());
  EXPECT_EQ(detect_ui_language(), UiLanguage::English);
  setenv("LANG", "ro_RO.UTF-8", 1);
  EXPECT_EQ(detect_ui_language(), UiLanguage::Romanian);
}

TEST(LocalizedText, RomanianLooksUpExactBytesOnly) {
  const UiLanguage ro = UiLanguage::Romanian;
  // Lookup neither trims nor ignores case, so callers must pass the key byte for byte as the table
  // has it.
  EXPECT_EQ(localized_text(ro, "Ready"), "Gata");
  EXPECT_EQ(localized_text(ro, "Ready "), "Ready ");
  EXPECT_EQ(localized_text(ro, "ready"), "ready");
  EXPECT_EQ(localized_text(ro, "READY"), "READY");
  EXPECT_EQ(localized_text(ro, "Test"), "Test");
  EXPECT_EQ(localized_text(ro, "Hold your dictation shortcut to speak"),
            "Hold your dictation shortcut to speak");
  EXPECT_EQ(localized_text(ro, ""), "");
  // The result views the argument when the table lacks the text.
  std::string missing = "Typed · ready for another thought";
  // Comparing addresses shows that nothing was copied. The result is therefore valid only as long
  // as the caller's string is.
  EXPECT_EQ(localized_text(ro, missing).data(), missing.data());
}

TEST(LocalizedText, EnglishReturnsEveryKeyUnchanged) {
  for (const auto &[english, romanian] : text_table()) {
    // English also hands back the very bytes it was given, which comparing the pointers proves.
    EXPECT_EQ(localized_text(UiLanguage::English, english).data(), english.data());
    EXPECT_EQ(localized_text(UiLanguage::Romanian, english), romanian);
  }
  EXPECT_EQ(localized_text(UiLanguage::English, "Not in the table"), "Not in the table");
}

TEST(LocalizedText, GivenTranslations) {
  // A leading space, as in " · uncertain", belongs to both the key and the translation, so the
  // text can be appended directly to another.
  const std::pair<const char *, const char *> rows[] = {
      {"Ready", "Gata"},
      {"Listening", "Se ascultă"},
      {"Transcribing", "Se transcrie"},
      {"Needs attention", "Este necesară o verificare"},
      {"Loading", "Se încarcă"},
      {"Downloading", "Se descarcă"},
      {"Preparing", "Se pregătește"},
      {"Test complete", "Test încheiat"},
      {"Version", "Versiunea"},
      {"downloaded · restart to install", "descărcată · repornește pentru instalare"},
      {"Update failed", "Actualizarea a eșuat"},
      {"You’re up to date", "Aplicația este la zi"},
      {"Checking for updates…", "Se caută actualizări…"},
      {"Check for updates", "Caută actualizări"},
      {"Restart to update", "Repornește pentru actualizare"},
      {" · uncertain", " · incert"},
      {"English", "Engleză"},
      {"Romanian", "Română"},
      {"Settings", "Setări"},
      {"Log", "Jurnal"},
      {"Quit Parlivo", "Închide Parlivo"},
      {"Parlivo settings", "Setări Parlivo"},
      {"Shared database · revision", "Bază comună · versiunea"},
      {"One spelling per line, or heard phrase → preferred spelling.",
       "O formă pe rând sau expresie auzită → forma dorită."},
      {"Keep each word or phrase under 101 characters",
       "Folosește cel mult 100 de caractere pentru fiecare formă"},
      {"Use at most 100 vocabulary entries", "Folosește cel mult 100 de intrări"},
      {"Allows Parlivo to type in other apps. macOS manages this under Accessibility.",
       "Permite tastarea în alte aplicații. Accesul se acordă din Accesibilitate în macOS."},
      {"Stop & type", "Oprește și scrie"},
      {"Cancel recording", "Anulează înregistrarea"},
  };
  for (const auto &[en, ro] : rows) EXPECT_EQ(localized_text(UiLanguage::Romanian, en), ro) << en;
}

// Each code point of a UTF-8 text, or false when the text is not valid UTF-8.
bool decode_utf8(std::string_view s, std::vector<char32_t> &out) {
  // Code points are appended to out, which is not cleared first. When the result is false, out may
  // already hold those before the bad byte.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the sequence length. Zero marks a byte that cannot
    // start a character, such as a continuation byte.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask drops the length bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For ș,
    // stored as C8 99, this leaves 8, and the loop then gives (8 << 6) | 0x19 = 0x219.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return true;
}

TEST(TextTable, KeysAndTranslationsFollowTheTypographicRules) {
  auto table = text_table();
  // The exact row count has to be updated whenever a text is added or removed.
  EXPECT_EQ(table.size(), 149u);
  std::set<std::string_view> keys;
  for (const auto &[english, romanian] : table) {
    EXPECT_TRUE(keys.insert(english).second) << "repeated key: " << english;
    // Lengths are in bytes, not characters: a single "…" already takes three.
    EXPECT_GE(english.size(), 3u) << english;
    EXPECT_LE(english.size(), 77u) << english;
    EXPECT_FALSE(romanian.empty()) << english;
    for (std::string_view text : {english, romanian}) {
      // Needs to be a fresh vector for each text, because decode_utf8 only appends.
      std::vector<char32_t> cps;
      ASSERT_TRUE(decode_utf8(text, cps)) << text;
      // Apostrophes, ellipses and arrows must be the typographic characters, not their ASCII
      // substitutes. Since lookup is by exact bytes, code that asks for a text has to use the same
      // characters.
      EXPECT_EQ(text.find('\''), std::string_view::npos) << text;
      EXPECT_EQ(text.find("..."), std::string_view::npos) << text;
      EXPECT_EQ(text.find("->"), std::string_view::npos) << text;
      for (char32_t cp : cps) {
        // The cedilla look-alikes of ș, ț, Ș and Ț.
        EXPECT_TRUE(cp != 0x15E && cp != 0x15F && cp != 0x162 && cp != 0x163) << text;
      }
    }
    // Arrows, ellipses and middle dots carry over into the translation.
    for (std::string_view mark : {"→", "…", "·"}) {
      // Only the presence of a mark is compared, not how often or where it occurs.
      EXPECT_EQ(english.find(mark) != std::string_view::npos,
                romanian.find(mark) != std::string_view::npos)
          << english;
    }
  }
}

}  // namespace
}  // namespace parlivo
