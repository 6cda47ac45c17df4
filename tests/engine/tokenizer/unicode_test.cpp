/*
 * Checks a table of code point categories, a UTF-8 codec and a byte-to-character alphabet against
 * fixed expected values. The table is read first as raw rows, where a row holds the first code
 * point of a run that lasts until the next row starts, then through codepoint_flags over the whole
 * code point range. The codec tests go both ways and pin which malformed input throws and which
 * odd input is let through. The tests share no state of their own and can run in any order.
 */
#include "tokenizer/unicode.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace sonaro {
namespace {

// Starts must rise strictly, since a run's end is known only from the start of the row after it.
// The last row, at 0x110000 with flags 0, exists to close the final run.
TEST(CategoryTable, RowsAreTheRunsOfUnicode151) {
  ASSERT_EQ(kCodepointRangeCount, 2273u);
  size_t below_bmp_end = 0;
  for (size_t r = 0; r < kCodepointRangeCount; ++r) {
    if (kCodepointRanges[r].first < 0x10000) ++below_bmp_end;
    if (r > 0) {
      EXPECT_LT(kCodepointRanges[r - 1].first, kCodepointRanges[r].first) << r;
      EXPECT_NE(kCodepointRanges[r - 1].flags, kCodepointRanges[r].flags) << "runs are maximal, row " << r;
    }
  }
  // As the rows are sorted, this count is also the index of the first row at or above 0x10000.
  EXPECT_EQ(below_bmp_end, 1285u);
  EXPECT_EQ(kCodepointRanges[kCodepointRangeCount - 1].first, 0x110000u);
  EXPECT_EQ(kCodepointRanges[kCodepointRangeCount - 1].flags, 0);

  // A run can be a single character: '$' at 0x24 is a symbol between the punctuation runs starting
  // at 0x21 and 0x25.
  const CodepointRange first_rows[] = {
      {0x00, kCpControl},     {0x20, kCpSeparator}, {0x21, kCpPunctuation}, {0x24, kCpSymbol},
      {0x25, kCpPunctuation}, {0x2B, kCpSymbol},    {0x2C, kCpPunctuation}, {0x30, kCpNumber},
      {0x3A, kCpPunctuation}, {0x3C, kCpSymbol},    {0x3F, kCpPunctuation}, {0x41, kCpLetter}};
  for (size_t r = 0; r < std::size(first_rows); ++r) {
    EXPECT_EQ(kCodepointRanges[r].first, first_rows[r].first) << r;
    EXPECT_EQ(kCodepointRanges[r].flags, first_rows[r].flags) << r;
  }

  // Rows that must start exactly there, including the ranges Unicode 15.1 assigned.
  const CodepointRange samples[] = {{0x00AD, kCpControl}, {0x0300, kCpMark},    {0xD800, kCpControl},
                                    {0xF900, kCpLetter},  {0xFFFE, kCpUndefined}, {0x10000, kCpLetter},
                                    {0x2EBF0, kCpLetter}, {0x2EE5E, kCpUndefined}};
  // The search is for an exact start. A lookup through codepoint_flags would also accept a code
  // point in the middle of a run.
  for (const CodepointRange &s : samples) {
    bool found = false;
    for (size_t r = 0; r < kCodepointRangeCount; ++r) {
      if (kCodepointRanges[r].first == s.first) {
        found = true;
        EXPECT_EQ(kCodepointRanges[r].flags, s.flags) << std::hex << s.first;
      }
    }
    EXPECT_TRUE(found) << "no row starts at " << std::hex << s.first;
  }
}

TEST(CategoryTable, EveryCodePointHasExactlyOneCategory) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // The mask drops the whitespace flag, which is set in addition to a category. Clearing the
    // lowest set bit with category & (category - 1) leaves zero for a single bit, but also for
    // zero itself, hence the separate test for zero.
    uint16_t category = codepoint_flags(cp) & kCpCategoryMask;
    ASSERT_TRUE(category != 0 && (category & (category - 1)) == 0) << std::hex << cp;
  }
  // Values beyond the last code point give no flags. 0x1FFFFF is the largest value a four-byte
  // sequence decodes to, so decoder output can be looked up without a range check.
  EXPECT_EQ(codepoint_flags(0x110000), 0);
  EXPECT_EQ(codepoint_flags(0x1FFFFF), 0);
}

TEST(CategoryTable, FlagsOfSampleCodePoints) {
  struct Case {
    uint32_t cp;
    uint16_t flags;
  } cases[] = {
      {'A', kCpLetter},
      {'7', kCpNumber},
      {' ', kCpSeparator | kCpWhitespace},
      {'\t', kCpControl | kCpWhitespace},
      {0x0085, kCpControl | kCpWhitespace},
      {0x200B, kCpControl},  // zero-width space: a format character, not whitespace
      {0x00A0, kCpSeparator | kCpWhitespace},
      {0x3000, kCpSeparator | kCpWhitespace},
      {0x2028, kCpSeparator | kCpWhitespace},
      {0x1680, kCpSeparator | kCpWhitespace},
      {0x0301, kCpMark},
      {0x1F600, kCpSymbol},
      {0x1D400, kCpLetter},
      {0x31EF, kCpSymbol},    // added in 15.1
      {0x2FFF, kCpSymbol},    // added in 15.1
      {0x2EE5D, kCpLetter},   // added in 15.1, last of its range
      {0x2EE5E, kCpUndefined},
      {0x1CC00, kCpUndefined},  // assigned only after 15.1
      {0xE000, kCpControl},     // private use
      {0xDFFF, kCpControl},     // surrogate
      {0x10FFFF, kCpUndefined},
  };
  // The whole flag word is compared, so a missing or an extra whitespace bit fails as well as a
  // wrong category.
  for (const Case &c : cases) EXPECT_EQ(codepoint_flags(c.cp), c.flags) << std::hex << c.cp;
  // Checked in one direction only: what the list names must carry the flag.
  for (uint32_t cp : kUnicodeWhitespace) EXPECT_TRUE(codepoint_flags(cp) & kCpWhitespace) << std::hex << cp;
  EXPECT_FALSE(is_unicode_whitespace(0x200B));
  EXPECT_FALSE(is_unicode_whitespace(0x001C));
}

// Each length is tried at its ends: 0x7F is the last one-byte value, 0x80 the first of two bytes,
// 0x7FF and 0x800 the next such pair, then 0xFFFF and 0x10000. The surrogate 0xD800 goes through
// both ways without an error.
TEST(Utf8, DecodesAndEncodesAtTheLengthBoundaries) {
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s = utf8_encode(cp);
    size_t pos = 0;
    EXPECT_EQ(utf8_decode_next(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
  // 0x20AC splits into the bits 0010, 000010 and 101100, which fill E0, 80 and 80 to give E2 82
  // AC.
  EXPECT_EQ(utf8_encode(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(utf8_to_codepoints("a\xC3\xA9\xF0\x9F\x98\x80"), (std::vector<uint32_t>{'a', 0xE9, 0x1F600}));
  // Overlong forms are not refused; they decode to their value.
  EXPECT_EQ(utf8_to_codepoints(std::string("\xC0\x80", 2)), std::vector<uint32_t>{0});
  // The four-byte form carries up to 21 bits.
  EXPECT_EQ(utf8_to_codepoints("\xF5\x80\x80\x80"), std::vector<uint32_t>{0x140000});
  // The lead byte gives 3 bits and the three others 6 each, all set here. The decoder thus yields
  // values above 0x10FFFF that utf8_encode refuses.
  EXPECT_EQ(utf8_to_codepoints("\xF7\xBF\xBF\xBF"), std::vector<uint32_t>{0x1FFFFF});
}

// The lead byte picks the message, so a sequence cut off by the end of the text and one broken by
// a wrong byte report the same form.
TEST(Utf8, MalformedInputNamesItsForm) {
  // The literal "\xC3""A" is in two pieces because a hex escape takes in all hex digits that
  // follow, and A is one.
  struct Case {
    std::string text;
    const char *message;
  } cases[] = {
      {"\x80", "sonaro::unicode: malformed UTF-8 lead byte"},
      {"a\xBF", "sonaro::unicode: malformed UTF-8 lead byte"},
      {"\xF8\x80\x80\x80\x80", "sonaro::unicode: malformed UTF-8 lead byte"},
      {"\xC3", "sonaro::unicode: malformed UTF-8 (2-byte)"},
      {"\xC3""A", "sonaro::unicode: malformed UTF-8 (2-byte)"},
      {"x\xE2\x82", "sonaro::unicode: malformed UTF-8 (3-byte)"},
      {"\xF0\x9F\x98", "sonaro::unicode: malformed UTF-8 (4-byte)"},
      {"\xF0\x9F\x98 ", "sonaro::unicode: malformed UTF-8 (4-byte)"},
  };
  for (const Case &c : cases) {
    try {
      utf8_to_codepoints(c.text);
      ADD_FAILURE() << "no error for " << testing::PrintToString(c.text);
    } catch (const std::invalid_argument &e) {
      EXPECT_STREQ(e.what(), c.message) << testing::PrintToString(c.text);
    }
  }
  try {
    utf8_encode(0x110000);
    ADD_FAILURE();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "sonaro::unicode: codepoint out of range");
  }
}

// The length comes from the lead byte alone and says nothing about validity: the continuation byte
// 0xBF counts as 1, and 0xFF counts as 4 although the decoder rejects such a lead.
TEST(Utf8, SequenceLengthAndAsciiLower) {
  EXPECT_EQ(utf8_sequence_length(0x00), 1);
  EXPECT_EQ(utf8_sequence_length(0xBF), 1);
  EXPECT_EQ(utf8_sequence_length(0xC0), 2);
  EXPECT_EQ(utf8_sequence_length(0xDF), 2);
  EXPECT_EQ(utf8_sequence_length(0xE0), 3);
  EXPECT_EQ(utf8_sequence_length(0xEF), 3);
  EXPECT_EQ(utf8_sequence_length(0xF0), 4);
  EXPECT_EQ(utf8_sequence_length(0xFF), 4);
  EXPECT_EQ(ascii_to_lower('A'), uint32_t('a'));
  EXPECT_EQ(ascii_to_lower('Z'), uint32_t('z'));
  EXPECT_EQ(ascii_to_lower('['), uint32_t('['));
  EXPECT_EQ(ascii_to_lower(0xC9), 0xC9u);  // only ASCII moves
}

// Printable bytes keep their value, and the rest take code points from 0x100 upward in byte order.
// 0x00 to 0x20 get 0x100 to 0x120, 0x7F gets 0x121, 0x80 to 0xA0 get 0x122 to 0x142, and 0xAD gets
// 0x143.
TEST(ByteUnicode, IsGpt2sByteAlphabet) {
  const ByteUnicodeTables &t = build_byte_unicode_tables();
  std::set<uint32_t> seen;
  for (int b = 0; b < 256; ++b) {
    seen.insert(t.codepoint[b]);
    EXPECT_EQ(unicode_to_byte(byte_to_unicode(static_cast<uint8_t>(b))), b);
  }
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(t.codepoint[0x00], 0x100u);
  EXPECT_EQ(t.codepoint[0x0A], 0x10Au);
  EXPECT_EQ(t.codepoint[0x20], 0x120u);
  EXPECT_EQ(t.codepoint[0x21], 0x21u);
  EXPECT_EQ(t.codepoint[0x7F], 0x121u);
  EXPECT_EQ(t.codepoint[0xA0], 0x142u);
  EXPECT_EQ(t.codepoint[0xAD], 0x143u);
  EXPECT_EQ(t.codepoint[0xAE], 0xAEu);
  EXPECT_EQ(byte_to_unicode(0x20), "\xC4\xA0");

  struct Case {
    std::string text;
    int byte;
  } cases[] = {{"\xC4\xA0", 0x20}, {"A", 0x41}, {"\xC4\x80", 0x00}, {"AB", -1}, {"\xE4\xB8\xAD", -1}, {"", -1}};
  // Text that is well formed but is not exactly one character of the alphabet gives -1, the empty
  // string included. Malformed UTF-8 throws instead.
  for (const Case &c : cases) EXPECT_EQ(unicode_to_byte(c.text), c.byte) << testing::PrintToString(c.text);
  EXPECT_THROW(unicode_to_byte("\x80"), std::invalid_argument);
}

}  // namespace
}  // namespace sonaro
