// Vocabulary lines and the correction of a transcript against them.
//
// A line is a term ("Brașov"), which replaces any differently cased, spaced or
// accented occurrence of itself, or a correction "source -> replacement" (the
// arrow may also be "→"). Matching is on whole words, accent-insensitive for
// Romanian, longest phrases first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace parlivo {

struct VocabularyEntry {
  std::string key;          // fold_romanian of the source phrase
  std::string normalized;   // normalize_romanian of the source phrase
  std::string replacement;  // as written, trimmed; a term's replacement is the term
  unsigned word_count = 0;  // 1 to 10
  bool lower_case = false;  // database entries whose replacement starts in lower case
  bool from_user = false;   // the user's own line: it wins over the database's where they overlap

  bool operator==(const VocabularyEntry &) const = default;
};

// Ordered by descending word_count; equal counts keep their order of arrival.
using CorrectionList = std::vector<VocabularyEntry>;

// Byte ranges [first, second) of the words of a text, in order.
using WordRanges = std::vector<std::pair<size_t, size_t>>;

// Limits of the user's own list and of the database's lines.
inline constexpr size_t kUserVocabularyEntries = 100;
inline constexpr size_t kUserVocabularyChars = 16000;
inline constexpr size_t kDatabaseVocabularyEntries = 2000;
inline constexpr size_t kDatabaseVocabularyChars = 131072;

// Lower case, Romanian letters in their comma-below forms with combining marks
// merged, white space collapsed to single spaces.
std::string normalize_romanian(std::string_view text);
// Lower case without Romanian diacritics, white space collapsed.
std::string fold_romanian(std::string_view text);
// Words: maximal runs of letters, numbers and the four Romanian combining marks.
WordRanges split_words(std::string_view text);

// Parses and checks vocabulary lines. The error's message is the first broken
// rule's text. Every returned entry has lower_case false.
Result<CorrectionList> parse_vocabulary_text(std::string_view text, size_t max_entries,
                                             size_t max_chars);

// Merges the database's lines and the user's text into one correction list; a
// user entry with the same accent-free key removes the database's.
Result<CorrectionList> build_vocabulary(const std::vector<std::string> &database_entries,
                                        std::string_view user_text);

// Whether the words of `text` from word `i` on match `entry` by its accent-free key.
bool window_matches_entry(std::string_view text, const WordRanges &words, size_t i,
                          const VocabularyEntry &entry);

// Applies the list to a text; text outside the replaced windows is kept as it is.
// The user's entries are applied first: a database entry is used only where its
// window overlaps none of theirs, however long it is.
std::string apply_vocabulary(const CorrectionList &list, std::string_view text);

}  // namespace parlivo
