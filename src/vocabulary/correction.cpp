/*
 * Corrects words and phrases in a text from a vocabulary of "source -> replacement" lines.
 * parse_vocabulary_text turns lines into entries, each with an exact normalized form and a key
 * without Romanian diacritics; build_vocabulary merges the database's entries with the user's,
 * longest phrases first. apply_vocabulary splits the text into words, compares windows of whole
 * words with those two forms, and copies everything outside the replaced windows unchanged.
 * Matching relies on entries and text going through the same normalize_romanian and fold_romanian.
 */
#include "vocabulary/correction.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace parlivo {
namespace {

// Marks that follow their base letter in decomposed text: normalize_romanian joins the circumflex
// to a or i, the breve to a, and the comma or cedilla to s or t.
constexpr char32_t kCombiningCircumflex = 0x0302;
constexpr char32_t kCombiningBreve = 0x0306;
constexpr char32_t kCombiningCommaBelow = 0x0326;
constexpr char32_t kCombiningCedilla = 0x0327;

bool is_romanian_mark(char32_t c) {
  return c == kCombiningCircumflex || c == kCombiningBreve || c == kCombiningCommaBelow ||
         c == kCombiningCedilla;
}

bool is_numeric(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The combining marks count as word characters, so a decomposed letter such as "a" plus U+0306
// does not split its word in two.
bool is_word_char(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c) ||
         is_romanian_mark(c);
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_upper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// Reads the character at byte offset `i` and moves `i` past it; a malformed
// sequence reads as U+FFFD.
char32_t next_char(std::string_view s, size_t &i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  // U8_NEXT moves forward by at least one byte even on malformed input, so the loops over
  // next_char always end. It needs i below s.size() on entry, and its offsets are 32-bit.
  U8_NEXT(reinterpret_cast<const uint8_t *>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
  return out;
}

void append_utf8(std::string &out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
  // Surrogates and values above U+10FFFF have no UTF-8 form and are dropped.
  if (error) return;
  out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    next_char(s, i);
    ++n;
  }
  return n;
}

std::u32string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system's language; under Turkish rules "I"
  // would not become "i".
  u.toLower(icu::Locale::getRoot());
  std::string utf8;
  u.toUTF8String(utf8);
  return decode(utf8);
}

// Returns a string because the upper case of one character can be several: "ß" gives "SS".
std::string upper_case_char(char32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toUpper(icu::Locale::getRoot());
  std::string utf8;
  u.toUTF8String(utf8);
  return utf8;
}

// Splits at white space and joins the pieces with single spaces.
std::string collapse_spaces(const std::u32string &chars) {
  std::string out;
  bool pending_space = false;
  for (char32_t c : chars) {
    if (is_white_space(c)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing white space disappears: "  a  b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    append_utf8(out, c);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!is_white_space(next_char(s, i))) break;
    start = i;
  }
  size_t end = s.size();
  // White space can take several bytes, so the loop finds the lead byte by passing over
  // continuation bytes (10xxxxxx). For a final U+00A0, bytes C2 A0, it steps from A0 back to C2
  // and removes both.
  while (end > start) {
    // Step back to the start of the last character.
    size_t begin = end - 1;
    while (begin > start && (static_cast<uint8_t>(s[begin]) & 0xC0) == 0x80) --begin;
    size_t i = begin;
    if (!is_white_space(next_char(s, i))) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_char(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool contains_arrow(std::string_view s) {
  return s.find("->") != std::string_view::npos || s.find("→") != std::string_view::npos;
}

// Expects the output of normalize_romanian: lower case, composed, and with comma-below letters,
// which is why the cedilla forms are not listed.
bool has_romanian_diacritic(std::string_view normalized) {
  for (size_t i = 0; i < normalized.size();) {
    switch (next_char(normalized, i)) {
      case U'â': case U'î': case U'ă': case U'ș': case U'ț': return true;
      default: break;
    }
  }
  return false;
}

// Needs fits(words, i, count) to hold. The window keeps what stands between its words, so "new,
// york" does not match "new york".
std::string_view window_of(std::string_view text, const WordRanges &words, size_t i,
                           unsigned count) {
  size_t start = words[i].first;
  size_t end = words[i + count - 1].second;
  return text.substr(start, end - start);
}

bool fits(const WordRanges &words, size_t i, unsigned count) {
  // Rejecting zero keeps i + count - 1 in range for window_of. The subtraction needs i to be at
  // most words.size().
  return count > 0 && words.size() - i >= count;
}

}  // namespace

// The exact form for comparing: lower case, cedilla letters turned into comma-below ones, a letter
// and its mark joined, white space collapsed. Diacritics stay significant: "S" plus U+0327 becomes
// "ș", not "s". A mark that does not fit the letter before it is kept as it is.
std::string normalize_romanian(std::string_view text) {
  std::u32string out;
  for (char32_t c : to_lower(text)) {
    char32_t prev = out.empty() ? 0 : out.back();
    char32_t merged = 0;
    if (c == U'ş') {
      c = U'ș';
    } else if (c == U'ţ') {
      c = U'ț';
    } else if (c == kCombiningCircumflex) {
      merged = prev == U'a' ? U'â' : prev == U'i' ? U'î' : 0;
    } else if (c == kCombiningBreve) {
      merged = prev == U'a' ? U'ă' : 0;
    } else if (c == kCombiningCommaBelow || c == kCombiningCedilla) {
      merged = prev == U's' ? U'ș' : prev == U't' ? U'ț' : 0;
    }
    if (merged) {
      out.back() = merged;
    } else {
      out.push_back(c);
    }
  }
  return collapse_spaces(out);
}

// The loose form for comparing: "fată", "față" and "FATA" all give "fata". The four marks are
// dropped after whatever letter they follow.
std::string fold_romanian(std::string_view text) {
  std::u32string out;
  for (char32_t c : to_lower(text)) {
    switch (c) {
      case kCombiningCircumflex: case kCombiningBreve:
      case kCombiningCommaBelow: case kCombiningCedilla: continue;
      case U'â': case U'ă': c = U'a'; break;
      case U'î': c = U'i'; break;
      case U'ș': case U'ş': c = U's'; break;
      case U'ț': case U'ţ': c = U't'; break;
      default: break;
    }
    out.push_back(c);
  }
  return collapse_spaces(out);
}

// Gives half-open byte ranges. "e-mail now" yields {0,1}, {2,6} and {7,10}, so a hyphenated word
// counts as two.
WordRanges split_words(std::string_view text) {
  WordRanges words;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    bool word = is_word_char(next_char(text, i));
    if (word && !in_word) words.emplace_back(start, start);
    if (!word && in_word) words.back().second = start;
    in_word = word;
  }
  // A word that runs to the end of the text has no following character to close it.
  if (in_word) words.back().second = text.size();
  return words;
}

Result<CorrectionList> parse_vocabulary_text(std::string_view text, size_t max_entries,
                                             size_t max_chars) {
  if (char_count(text) > max_chars) return Error("Vocabulary is too long");
  CorrectionList entries;
  // A limit above the user's marks the text as the database's, which changes how duplicates are
  // judged below.
  bool database = max_entries > kUserVocabularyEntries;
  size_t line_start = 0;
  // With <= a last line without a line break is still read; after it line_start is text.size() + 1
  // and the loop ends.
  while (line_start <= text.size()) {
    size_t nl = text.find('\n', line_start);
    size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    // Trimming also removes the carriage return of a CRLF line end, which the control character
    // test would otherwise refuse.
    std::string_view line = trim(text.substr(line_start, line_end - line_start));
    line_start = line_end + 1;
    if (line.empty()) continue;
    if (entries.size() >= max_entries) return Error("Use at most 100 vocabulary entries");

    // A line without an arrow is both source and replacement: "București" alone corrects
    // "bucuresti" to "București".
    std::string_view source = line, replacement = line;
    size_t arrow = line.find("->");
    size_t arrow_len = 2;
    if (arrow == std::string_view::npos) {
      arrow = line.find("→");
      arrow_len = std::string_view("→").size();
    }
    if (arrow != std::string_view::npos) {
      source = trim(line.substr(0, arrow));
      replacement = trim(line.substr(arrow + arrow_len));
    }
    if (source.empty() || replacement.empty()) {
      return Error("Enter both sides of each correction");
    }
    if (arrow != std::string_view::npos && contains_arrow(replacement)) {
      return Error("Use one arrow per correction");
    }
    // Counts characters, not bytes, so letters with diacritics do not use up the limit faster.
    if (char_count(source) > 100 || char_count(replacement) > 100) {
      return Error("Keep each word or phrase under 101 characters");
    }
    if (has_control_char(line)) return Error("Vocabulary cannot contain control characters");
    WordRanges words = split_words(source);
    // Windows cut from a text begin and end at word boundaries, so a source such as "(abc)" could
    // never match one.
    if (words.empty() || words.size() > 10 || words.front().first != 0 ||
        words.back().second != source.size()) {
      return Error("Start and end each source phrase with a letter or number (up to 10 words)");
    }

    VocabularyEntry entry{fold_romanian(source), normalize_romanian(source),
                          std::string(replacement), static_cast<unsigned>(words.size()), false};
    // The database may hold "fată" and "față" side by side, since their normalized forms differ.
    // In the user's list both have the key "fata" and count as the same phrase.
    auto same = std::find_if(entries.begin(), entries.end(), [&](const VocabularyEntry &e) {
      return database ? e.normalized == entry.normalized : e.key == entry.key;
    });
    if (same != entries.end()) {
      // A repeated line with the same replacement is harmless and skipped; only a different
      // replacement is a conflict.
      if (same->replacement == entry.replacement) continue;
      return Error("Conflicting corrections for the same phrase");
    }
    entries.push_back(std::move(entry));
  }
  // Longest phrases first, because choose_at takes the first match it finds; entries of equal
  // length keep their order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const VocabularyEntry &a, const VocabularyEntry &b) {
                     return a.word_count > b.word_count;
                   });
  return entries;
}

Result<CorrectionList> build_vocabulary(const std::vector<std::string> &database_entries,
                                        std::string_view user_text) {
  std::string joined;
  for (size_t i = 0; i < database_entries.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += database_entries[i];
  }
  Result<CorrectionList> db =
      parse_vocabulary_text(joined, kDatabaseVocabularyEntries, kDatabaseVocabularyChars);
  if (!db) return db;
  for (VocabularyEntry &e : *db) {
    size_t i = 0;
    // Marks replacements that start in lower case. Such an entry keeps the capital of the text it
    // replaces, and its loose match leaves text with diacritics alone. Only database entries are
    // marked in this function.
    e.lower_case = !e.replacement.empty() && is_lower(next_char(e.replacement, i));
  }
  Result<CorrectionList> user =
      parse_vocabulary_text(user_text, kUserVocabularyEntries, kUserVocabularyChars);
  if (!user) return user;

  CorrectionList list;
  for (VocabularyEntry &e : *db) {
    // Compared by key, so a user entry for "fata" displaces the database's "fată" and "față" as
    // well.
    bool overridden = std::any_of(user->begin(), user->end(),
                                  [&](const VocabularyEntry &u) { return u.key == e.key; });
    if (!overridden) list.push_back(std::move(e));
  }
  for (VocabularyEntry &e : *user) {
    e.from_user = true;
    list.push_back(std::move(e));
  }
  // Two sorted lists joined end to end are not sorted, so the length order is restored.
  std::stable_sort(list.begin(), list.end(),
                   [](const VocabularyEntry &a, const VocabularyEntry &b) {
                     return a.word_count > b.word_count;
                   });
  return list;
}

bool window_matches_entry(std::string_view text, const WordRanges &words, size_t i,
                          const VocabularyEntry &entry) {
  if (!fits(words, i, entry.word_count)) return false;
  std::string_view window = window_of(text, words, i, entry.word_count);
  // Diacritics in the text suggest the word was written as meant: a lower-case entry for "fata"
  // does not touch "fată". choose_at's exact pass does not go through this test.
  if (entry.lower_case && has_romanian_diacritic(normalize_romanian(window))) return false;
  return fold_romanian(window) == entry.key;
}

namespace {

// The entry to apply at word `i` among those `allowed` lets through: an exact match
// first, then a key match that no other one of the same length contradicts; none.
template <typename Allowed>
const VocabularyEntry *choose_at(const CorrectionList &list, std::string_view text, const WordRanges &words,
                                 size_t i, Allowed allowed) {
  // An exact match of any length wins over a longer one that matches only by key.
  for (const VocabularyEntry &e : list) {
    if (allowed(e) && fits(words, i, e.word_count) &&
        normalize_romanian(window_of(text, words, i, e.word_count)) == e.normalized) {
      return &e;
    }
  }
  for (size_t k = 0; k < list.size(); ++k) {
    if (!allowed(list[k]) || !window_matches_entry(text, words, i, list[k])) continue;
    // The list is sorted by length, so rivals of the same length follow directly. With "fată" and
    // "față" as entries, the text "fata" matches both by key; their replacements differ, so
    // neither is used, nor is a shorter entry tried.
    for (size_t j = k + 1; j < list.size() && list[j].word_count == list[k].word_count; ++j) {
      if (allowed(list[j]) && list[j].replacement != list[k].replacement &&
          window_matches_entry(text, words, i, list[j])) {
        return nullptr;  // ambiguous: leave the words alone
      }
    }
    return &list[k];
  }
  return nullptr;
}

}  // namespace

std::string apply_vocabulary(const CorrectionList &list, std::string_view text) {
  WordRanges words = split_words(text);
  if (list.empty() || words.empty()) return std::string(text);

  // The user's windows first, scanning as for the whole list.
  std::vector<const VocabularyEntry *> user_at(words.size(), nullptr);
  // Marks the words that the user's entries cover. For words A B C with a user entry for "B C" and
  // a database entry for "A B", words 1 and 2 are taken, so the database phrase is refused at 0
  // although it begins earlier.
  std::vector<bool> taken(words.size(), false);
  for (size_t i = 0; i < words.size();) {
    const VocabularyEntry *e = choose_at(list, text, words, i, [](const VocabularyEntry &v) { return v.from_user; });
    if (!e) {
      ++i;
      continue;
    }
    user_at[i] = e;
    for (size_t w = i; w < i + e->word_count; ++w) taken[w] = true;
    i += e->word_count;
  }
  // A database entry only where it touches none of them.
  auto free_from = [&](size_t i) {
    return [&, i](const VocabularyEntry &v) {
      // The length is tested first, so the loop below never reads past the end of taken.
      if (v.from_user || !fits(words, i, v.word_count)) return false;
      for (size_t w = i; w < i + v.word_count; ++w)
        if (taken[w]) return false;
      return true;
    };
  };

  std::string out;
  // End of the last replaced window in the text; whatever lies between it and the next window is
  // copied byte for byte.
  size_t copied = 0;
  size_t i = 0;
  while (i < words.size()) {
    const VocabularyEntry *chosen = user_at[i] != nullptr ? user_at[i]
                                    : taken[i]            ? nullptr
                                                          : choose_at(list, text, words, i, free_from(i));
    if (!chosen) {
      ++i;
      continue;
    }
    size_t start = words[i].first;
    size_t end = words[i + chosen->word_count - 1].second;
    out.append(text.substr(copied, start - copied));
    size_t first_end = start;
    char32_t first = next_char(text, first_end);
    // Carries over the capital of a sentence start: "Fata" with the replacement "fată" gives
    // "Fată". Only the first letter follows the text, so "FATA" gives "Fată" too.
    if (chosen->lower_case && is_upper(first)) {
      size_t rest = 0;
      char32_t r = next_char(chosen->replacement, rest);
      out += upper_case_char(r);
      out.append(chosen->replacement, rest, std::string::npos);
    } else {
      out += chosen->replacement;
    }
    copied = end;
    i += chosen->word_count;
  }
  // Copies what follows the last replacement, or the whole text when nothing matched.
  out.append(text.substr(copied));
  return out;
}

}  // namespace parlivo
