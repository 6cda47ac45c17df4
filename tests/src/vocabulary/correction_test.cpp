#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vocabulary/correction.h"

namespace parlivo {
namespace {

CorrectionList list_of(const std::vector<std::string> &database, const std::string &user) {
  Result<CorrectionList> list = build_vocabulary(database, user);
  EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().to_string());
  return list.ok() ? *list : CorrectionList{};
}

TEST(RomanianText, NormalizeAndFold) {
  struct Case {
    std::string in, normalized, folded;
  } cases[] = {
      {"  Brașov \t  CLUJ\n", "brașov cluj", "brasov cluj"},
      {"ŞTIINŢĂ", "știință", "stiinta"},                       // cedilla forms become comma-below
      {"a\u0302i\u0302a\u0306s\u0326t\u0327", "âîășț", "aiast"},  // combining marks merge
      {"x\u0302", "x\u0302", "x"},                            // a mark after another letter stays
      {"", "", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(normalize_romanian(c.in), c.normalized) << c.in;
    EXPECT_EQ(fold_romanian(c.in), c.folded) << c.in;
  }
}

// Case mapping and character properties come from the system's Unicode library; every
// system the program is built for gives these answers.
TEST(RomanianText, UnicodeAnswersOfEverySystem) {
  struct Case {
    std::string in, normalized, folded;
    size_t words;
  } cases[] = {
      {"ȘȚĂÎÂ șțăîâ", "șțăîâ șțăîâ", "staia staia", 2},
      {"ŞŢ şţ", "șț șț", "st st", 2},                              // cedilla forms
      {"S\u0326T\u0327A\u0306I\u0302", "șțăî", "stai", 1},        // combining marks
      {"e\u0301 n\u0303", "e\u0301 n\u0303", "e\u0301 n\u0303", 2},  // other marks stay
      {"Istanbul İzmir", "istanbul i\u0307zmir", "istanbul i\u0307zmir", 2},  // dotted I: i + U+0307
      {"ILIK ılık", "ilik ılık", "ilik ılık", 2},                  // dotless ı keeps its form
      {"STRAẞE straße", "straße straße", "straße straße", 2},      // capital sharp s
      {"English\u00A0TEXT\u2003here", "english text here", "english text here", 3},
      {"½ Ⅻ ٣ 42", "½ ⅻ ٣ 42", "½ ⅻ ٣ 42", 4},                      // numbers are word characters
      {"ΣΊΣΥΦΟΣ", "σίσυφος", "σίσυφος", 1},                        // final sigma in context
  };
  for (const Case &c : cases) {
    EXPECT_EQ(normalize_romanian(c.in), c.normalized) << c.in;
    EXPECT_EQ(fold_romanian(c.in), c.folded) << c.in;
    EXPECT_EQ(split_words(c.in).size(), c.words) << c.in;
  }
  // A database line in lower case takes the dictated word's capital: full upper-case
  // mapping of its first character.
  std::vector<std::string> database = {"ștrand", "țară", "ăsta", "istoric", "ßtest"};
  struct Applied {
    std::string text, expected;
  } applied[] = {
      {"Strand", "Ștrand"}, {"strand", "ștrand"}, {"Tara", "Țară"},
      {"Asta", "Ăsta"},     {"Istoric", "Istoric"}, {"ẞtest", "SStest"},  // ß has no one-letter capital
  };
  for (const Applied &a : applied) {
    EXPECT_EQ(apply_vocabulary(list_of(database, ""), a.text), a.expected) << a.text;
  }
}

TEST(RomanianText, SplitWordsKeepsMarksAndSplitsPunctuation) {
  std::string text = "Cluj-Napoca, s\u0326i 42!";
  WordRanges words = split_words(text);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(text.substr(words[0].first, words[0].second - words[0].first), "Cluj");
  EXPECT_EQ(text.substr(words[1].first, words[1].second - words[1].first), "Napoca");
  EXPECT_EQ(text.substr(words[2].first, words[2].second - words[2].first), "s\u0326i");
  EXPECT_EQ(text.substr(words[3].first, words[3].second - words[3].first), "42");
}

TEST(VocabularyParse, RulesInTheirOrder) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Brașov\n\n  dot net -> .NET \r\n", ""},
      {"-> x", "Enter both sides of each correction"},
      {"x ->", "Enter both sides of each correction"},
      {"a -> b -> c", "Use one arrow per correction"},
      {"a -> b → c", "Use one arrow per correction"},
      {"a → b -> c", ""},  // split at the "->"; the "→" stays in the source
      {std::string(101, 'x'), "Keep each word or phrase under 101 characters"},
      {"a\tb", "Vocabulary cannot contain control characters"},
      {"one two three four five six seven eight nine ten eleven",
       "Start and end each source phrase with a letter or number (up to 10 words)"},
      {"one two three four five six seven eight nine ten", ""},
      {"Dr.", "Start and end each source phrase with a letter or number (up to 10 words)"},
      {"...", "Start and end each source phrase with a letter or number (up to 10 words)"},
      {"interfață\ninterfața", "Conflicting corrections for the same phrase"},
      {"Brașov\nbrasov -> Brașov", ""},  // the same correction again is skipped
  };
  for (const Case &c : cases) {
    Result<CorrectionList> r = parse_vocabulary_text(c.text, 100, 16000);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(VocabularyParse, LimitsOnLengthAndCount) {
  EXPECT_TRUE(parse_vocabulary_text(std::string(16000, ' '), 100, 16000).ok());
  Result<CorrectionList> too_long = parse_vocabulary_text(std::string(16001, ' '), 100, 16000);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().to_string(), "Vocabulary is too long");

  std::string full;
  for (int i = 0; i < 100; ++i) full += "word" + std::to_string(i) + "\n";
  EXPECT_TRUE(parse_vocabulary_text(full, 100, 16000).ok());
  // The count is checked before a repetition is skipped.
  Result<CorrectionList> over = parse_vocabulary_text(full + "word0", 100, 16000);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "Use at most 100 vocabulary entries");
  EXPECT_TRUE(parse_vocabulary_text("word0\n" + full, 100, 16000).ok());
}

TEST(VocabularyParse, SortsByWordCountKeepingArrivalOrder) {
  Result<CorrectionList> r = parse_vocabulary_text("a\nb c\nd\ne f g\nh i", 100, 16000);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> order;
  for (const VocabularyEntry &e : *r) order.push_back(e.replacement);
  EXPECT_EQ(order, (std::vector<std::string>{"e f g", "b c", "h i", "a", "d"}));
}

TEST(VocabularyApply, CorrectsDictations) {
  std::vector<std::string> database = {"Brașov", "fișier", "interfață", "interfața",
                                       "Cluj-Napoca"};
  struct Case {
    std::string user, text, expected;
  } cases[] = {
      {"", "din brasov si BRASOV", "din Brașov si Brașov"},
      {"", "Brașov", "Brașov"},
      {"", "un fisier, Fisier si FIȘIER", "un fișier, Fișier si Fișier"},
      {"", "interfata", "interfata"},  // two replacements match by key: ambiguous
      {"", "interfața", "interfața"},
      {"", "Cluj Napoca", "Cluj Napoca"},  // the hyphen belongs to the window
      {"", "cluj-napoca", "Cluj-Napoca"},
      {"fișier", "Fisier", "fișier"},  // a user line is never lower_case
      {"Brasov", "brașov", "Brasov"},  // the user's spelling replaces the database's
      {"dot net -> .NET", "we use dot net", "we use .NET"},
      {"dot net -> .NET", "Dot  Net.", ".NET."},
      {"", "", ""},
      {"", "?!", "?!"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(apply_vocabulary(list_of(database, c.user), c.text), c.expected)
        << "user=" << c.user << " text=" << c.text;
  }
}

TEST(VocabularyApply, LowerCaseDatabaseLineNeverOverridesDiacritics) {
  // "fata" is the key of "fată"; a window already written "fața" keeps its own accents.
  CorrectionList list = list_of({"fată"}, "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].lower_case);
  EXPECT_EQ(apply_vocabulary(list, "fața fata"), "fața fată");
}

TEST(VocabularyApply, LongestPhraseAndExactMatchWin) {
  CorrectionList list = list_of({}, "new york -> New York\nyork -> YORK\nnew york city -> NYC");
  EXPECT_EQ(apply_vocabulary(list, "new york city and new york, york"), "NYC and New York, YORK");
}

// The user's entries take priority: where one overlaps a database phrase, even a
// longer one or an exact one, the user's is applied and the database's is not.
TEST(VocabularyApply, TheUsersEntriesWinWhereTheyOverlapTheDatabase) {
  const std::vector<std::string> database = {"bună ziua", "la revedere", "Brașov", "pull request"};
  struct Case {
    std::string user, text, expected;
  } cases[] = {
      {"Bună -> Salut", "Bună ziua, Ion", "Salut ziua, Ion"},    // inside a longer built-in phrase
      {"Bună -> Salut", "buna ziua", "Salut ziua"},              // by key as well
      {"revedere -> vedere", "la revedere", "la vedere"},         // at its end
      {"request -> cerere", "a pull request", "a pull cerere"},   // the database's exact match gives way
      {"Bună -> Salut", "bună seara la brasov", "Salut seara la Brașov"},  // elsewhere it still applies
      {"", "buna ziua la brasov", "bună ziua la Brașov"},         // without user entries: as before
  };
  for (const Case &c : cases) {
    EXPECT_EQ(apply_vocabulary(list_of(database, c.user), c.text), c.expected) << c.user << " / " << c.text;
  }
}

TEST(VocabularyBuild, DatabaseErrorsComeFirst) {
  Result<CorrectionList> r = build_vocabulary({"a -> b -> c"}, "x ->");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Use one arrow per correction");
  // The database compares normalized forms, so both spellings stay.
  EXPECT_EQ(list_of({"interfață", "interfața"}, "").size(), 2u);
}

}  // namespace
}  // namespace parlivo
