/*
 * Converts between UTF-8 and code points, classifies code points, and maps raw bytes to and from a
 * 256-character alphabet. Classification uses a table with one flag entry per code point below
 * 0x10000 and a search over the sorted rows above that; the byte alphabet has a table of its own.
 * Both are local statics, built by the first call that needs them and only read afterwards.
 * Malformed UTF-8 and out-of-range code points throw std::invalid_argument, while lookups that
 * find nothing return 0, false or -1.
 */
#include "tokenizer/unicode.h"

#include <algorithm>
#include <stdexcept>

namespace sonaro {

namespace {

[[noreturn]] void fail(const char *what) { throw std::invalid_argument(std::string("sonaro::unicode: ") + what); }

bool continuation(std::string_view text, size_t at) {
  return at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
}

// Rows must be sorted by first code point. Each runs up to the next row's start, so the row just
// before the upper bound holds cp; a cp below the first row has no flags.
uint16_t flags_from_rows(const CodepointRange *rows, size_t count, uint32_t cp) {
  // The last row whose first code point is not above cp.
  const CodepointRange *end = rows + count;
  const CodepointRange *it =
      std::upper_bound(rows, end, cp, [](uint32_t v, const CodepointRange &r) { return v < r.first; });
  if (it == rows) return 0;
  return (it - 1)->flags;
}

}  // namespace

bool is_unicode_whitespace(uint32_t cp) {
  return std::binary_search(kUnicodeWhitespace.begin(), kUnicodeWhitespace.end(), cp);
}

const UnicodeCategoryTable &unicode_category_table() {
  static const UnicodeCategoryTable table = [] {
    UnicodeCategoryTable t;
    t.rows.assign(kCodepointRanges, kCodepointRanges + kCodepointRangeCount);
    t.bmp.assign(0x10000, 0);
    // The last row serves only as the end of the one before it. The stop is cut at 0x10000 so that
    // a row crossing that boundary does not write past the array.
    for (size_t r = 0; r + 1 < t.rows.size() && t.rows[r].first < 0x10000; ++r) {
      uint32_t stop = std::min<uint32_t>(t.rows[r + 1].first, 0x10000);
      std::fill(t.bmp.begin() + t.rows[r].first, t.bmp.begin() + stop, t.rows[r].flags);
    }
    // Indexes the array directly, so each whitespace entry must lie below 0x10000.
    for (uint32_t cp : kUnicodeWhitespace) t.bmp[cp] |= kCpWhitespace;
    return t;
  }();
  return table;
}

uint16_t codepoint_flags(uint32_t cp) {
  const UnicodeCategoryTable &t = unicode_category_table();
  if (cp < 0x10000) return t.bmp[cp];
  uint16_t f = flags_from_rows(t.rows.data(), t.rows.size(), cp);
  if (is_unicode_whitespace(cp)) f |= kCpWhitespace;
  return f;
}

// U+2581 takes the three-byte branch: 0xE0 | 2, 0x80 | 0x16 and 0x80 | 0x01 give E2 96 81.
std::string utf8_encode(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    fail("codepoint out of range");
  }
  return out;
}

// Moves pos only after the whole sequence has been checked, so a throw leaves it at the bad lead
// byte.
uint32_t utf8_decode_next(std::string_view text, size_t &pos) {
  if (pos >= text.size()) fail("decoding past the end of the text");
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(text[pos + k])); };
  uint32_t b0 = byte(0);
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    if (!continuation(text, pos + 1)) fail("malformed UTF-8 (2-byte)");
    uint32_t cp = ((b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    pos += 2;
    return cp;
  }
  if ((b0 & 0xF0) == 0xE0) {
    if (!continuation(text, pos + 1) || !continuation(text, pos + 2)) fail("malformed UTF-8 (3-byte)");
    uint32_t cp = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    pos += 3;
    return cp;
  }
  if ((b0 & 0xF8) == 0xF0) {
    if (!continuation(text, pos + 1) || !continuation(text, pos + 2) || !continuation(text, pos + 3))
      fail("malformed UTF-8 (4-byte)");
    uint32_t cp = ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    pos += 4;
    return cp;
  }
  fail("malformed UTF-8 lead byte");
}

std::vector<uint32_t> utf8_to_codepoints(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8_decode_next(text, pos));
  return out;
}

int utf8_sequence_length(uint8_t first) {
  // Indexed by the top four bits. Continuation bytes (0x80 to 0xBF) count as 1, so a scan that
  // starts on one still advances.
  static constexpr int kLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLength[first >> 4];
}

uint32_t ascii_to_lower(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp; }

const ByteUnicodeTables &build_byte_unicode_tables() {
  static const ByteUnicodeTables tables = [] {
    ByteUnicodeTables t;
    t.byte_of.fill(-1);
    std::array<bool, 256> direct{};
    for (int b = 0x21; b <= 0x7E; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    // The 188 direct bytes keep their own value; the other 68 take 0x100 to 0x143 in byte order.
    // Space is the 33rd of those, so it becomes U+0120.
    uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) t.codepoint[b] = direct[b] ? static_cast<uint32_t>(b) : next++;
    for (int b = 0; b < 256; ++b) {
      t.text[b] = utf8_encode(t.codepoint[b]);
      t.byte_of[t.codepoint[b]] = static_cast<int16_t>(b);
    }
    return t;
  }();
  return tables;
}

std::string byte_to_unicode(uint8_t byte) { return build_byte_unicode_tables().text[byte]; }

// Gives -1 for empty text, for more than one character and for a character outside the alphabet;
// malformed UTF-8 throws instead.
int unicode_to_byte(std::string_view one_char) {
  if (one_char.empty()) return -1;
  size_t pos = 0;
  uint32_t cp = utf8_decode_next(one_char, pos);
  if (pos != one_char.size()) return -1;
  const ByteUnicodeTables &t = build_byte_unicode_tables();
  return cp < t.byte_of.size() ? t.byte_of[cp] : -1;
}

}  // namespace sonaro
