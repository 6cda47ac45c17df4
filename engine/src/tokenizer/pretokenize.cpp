#include "tokenizer/pretokenize.h"

#include "tokenizer/unicode.h"

namespace sonaro {

namespace {

constexpr uint32_t kLineFeed = 0x0A;
constexpr uint32_t kCarriageReturn = 0x0D;
constexpr uint32_t kSpace = 0x20;
constexpr uint32_t kApostrophe = 0x27;
constexpr uint32_t kSlash = 0x2F;

// The code points of one text with their flags; every query past the end answers
// "nothing", so rules can look ahead without bounds checks of their own.
class Text {
 public:
  Text(const uint32_t *cps, size_t n) : cps_(cps), n_(n), flags_(n) {
    for (size_t k = 0; k < n; ++k) flags_[k] = codepoint_flags(cps[k]);
  }
  size_t size() const { return n_; }
  uint32_t at(size_t k) const { return k < n_ ? cps_[k] : 0xFFFFFFFFu; }
  uint16_t flags(size_t k) const { return k < n_ ? flags_[k] : 0; }
  bool has(size_t k, uint16_t bits) const { return (flags(k) & bits) != 0; }
  // None of whitespace, letter and number, with a category (so not past the end and
  // not above U+10FFFF).
  bool other(size_t k) const {
    uint16_t f = flags(k);
    return (f & (kCpWhitespace | kCpLetter | kCpNumber)) == 0 && (f & kCpCategoryMask) != 0;
  }
  bool line_break(size_t k) const { return at(k) == kLineFeed || at(k) == kCarriageReturn; }
  template <class Pred>
  size_t run(size_t from, Pred pred) const {
    while (from < n_ && pred(from)) ++from;
    return from;
  }

 private:
  const uint32_t *cps_;
  size_t n_;
  std::vector<uint16_t> flags_;
};

// Apostrophe contractions: 's 't 'm 'd (two code points) and 're 've 'll (three).
// Returns the piece's end, or 0 when none starts at i.
size_t contraction(const Text &t, size_t i, bool any_case) {
  if (t.at(i) != kApostrophe || i + 1 >= t.size()) return 0;
  auto low = [&](size_t k) { return any_case ? ascii_to_lower(t.at(k)) : t.at(k); };
  uint32_t a = low(i + 1);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
  if (i + 2 < t.size()) {
    uint32_t b = low(i + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
  }
  return 0;
}

// The whitespace rules shared by qwen2, granite and tekken; the piece's end.
size_t whitespace_piece(const Text &t, size_t i) {
  if (!t.has(i, kCpWhitespace)) return i + 1;
  size_t after_break = 0;
  size_t j = i;
  while (j < t.size() && t.has(j, kCpWhitespace)) {
    if (t.line_break(j)) after_break = j + 1;
    ++j;
  }
  if (after_break != 0) return after_break;
  if (j - i >= 2 && j < t.size()) return j - 1;
  return j;
}

// qwen2, and granite with its two differences (digits in threes, no line breaks
// after a punctuation run).
std::vector<size_t> split_qwen2_family(const uint32_t *cps, size_t n, bool granite) {
  Text t(cps, n);
  std::vector<size_t> ends;
  size_t i = 0;
  while (i < n) {
    size_t end = contraction(t, i, /*any_case=*/true);
    if (end == 0 && t.has(i, kCpNumber)) {
      end = granite ? t.run(i, [&](size_t k) { return k < i + 3 && t.has(k, kCpNumber); }) : i + 1;
    }
    if (end == 0 && !t.line_break(i) && (t.has(i, kCpLetter) || t.has(i + 1, kCpLetter))) {
      end = t.run(i + 1, [&](size_t k) { return t.has(k, kCpLetter); });
    }
    if (end == 0) {
      // Punctuation: a space in front of anything but whitespace, a letter or a
      // number (or a space at the end) starts an empty run after it.
      bool punctuation = false;
      size_t start = i;
      if (t.at(i) == kSpace) {
        punctuation = !t.has(i + 1, kCpWhitespace | kCpLetter | kCpNumber);
        start = i + 1;
      } else {
        punctuation = t.other(i);
      }
      if (punctuation) {
        end = t.run(start, [&](size_t k) { return t.other(k); });
        if (!granite) end = t.run(end, [&](size_t k) { return t.line_break(k); });
      }
    }
    if (end == 0) end = whitespace_piece(t, i);
    ends.push_back(end);
    i = end;
  }
  return ends;
}

}  // namespace

std::vector<size_t> split_gpt2_offsets(const uint32_t *cps, size_t n) {
  Text t(cps, n);
  std::vector<size_t> ends;
  size_t i = 0;
  auto emit = [&](size_t end) {
    ends.push_back(end);
    i = end;
  };
  while (i < n) {
    if (size_t end = contraction(t, i, /*any_case=*/false)) {
      emit(end);
      continue;
    }
    const bool space = t.at(i) == kSpace;
    const size_t probe = (space && i + 1 < n) ? i + 1 : i;
    const size_t from = space ? i + 1 : i;
    if (t.has(probe, kCpLetter)) {
      emit(t.run(from, [&](size_t k) { return t.has(k, kCpLetter); }));
    } else if (t.has(probe, kCpNumber)) {
      emit(t.run(from, [&](size_t k) { return t.has(k, kCpNumber); }));
    } else if (t.other(probe)) {
      emit(t.run(from, [&](size_t k) { return t.other(k); }));
    } else if (t.has(i, kCpWhitespace)) {
      size_t j = t.run(i, [&](size_t k) { return t.has(k, kCpWhitespace); });
      if (j == n || j - i == 1) {
        emit(j);
      } else {
        // All but the last code point of the run stand alone; the last one is
        // taken up again from j - 1.
        for (size_t k = i + 1; k < j; ++k) ends.push_back(k);
        i = j - 1;
      }
    } else {
      emit(i + 1);
    }
  }
  return ends;
}

std::vector<size_t> split_qwen2_offsets(const uint32_t *cps, size_t n) {
  return split_qwen2_family(cps, n, /*granite=*/false);
}

std::vector<size_t> split_granite_offsets(const uint32_t *cps, size_t n) {
  return split_qwen2_family(cps, n, /*granite=*/true);
}

std::vector<size_t> split_tekken_offsets(const uint32_t *cps, size_t n) {
  Text t(cps, n);
  // U: letters but ASCII a-z, and marks. Lw: letters but ASCII A-Z, and marks.
  auto upper = [&](size_t k) {
    uint32_t c = t.at(k);
    return (t.has(k, kCpLetter) && !(c >= 'a' && c <= 'z')) || t.has(k, kCpMark);
  };
  auto lower = [&](size_t k) {
    uint32_t c = t.at(k);
    return (t.has(k, kCpLetter) && !(c >= 'A' && c <= 'Z')) || t.has(k, kCpMark);
  };
  auto prefix = [&](size_t k) { return k < n && !t.line_break(k) && !t.has(k, kCpLetter | kCpNumber); };
  auto none = [&](size_t k) { return k < n && !t.has(k, kCpWhitespace | kCpLetter | kCpNumber); };

  std::vector<size_t> ends;
  size_t i = 0;
  while (i < n) {
    size_t end = 0;
    // prefix? U* Lw+   then   prefix? U+ Lw*; the prefix is tried first with one code
    // point, then without.
    for (int alternative = 1; alternative <= 2 && end == 0; ++alternative) {
      for (size_t skip = prefix(i) ? 1 : 0;; --skip) {
        size_t s = i + skip;
        size_t u_end = t.run(s, upper);
        if (alternative == 1) {
          // U* gives back code points, last first, until Lw+ can follow.
          for (size_t split = u_end + 1; split-- > s;) {
            if (lower(split)) {
              end = t.run(split, lower);
              break;
            }
          }
        } else if (u_end > s) {
          end = t.run(u_end, lower);
        }
        if (end != 0 || skip == 0) break;
      }
    }
    if (end == 0 && t.has(i, kCpNumber)) end = i + 1;
    if (end == 0 && (none(i) || (t.at(i) == kSpace && none(i + 1)))) {
      end = t.run(none(i) ? i : i + 1, none);
      end = t.run(end, [&](size_t k) { return t.line_break(k) || t.at(k) == kSlash; });
    }
    if (end == 0) end = whitespace_piece(t, i);
    ends.push_back(end);
    i = end;
  }
  return ends;
}

namespace {

using Splitter = std::vector<size_t> (*)(const uint32_t *, size_t);

std::vector<std::string> pretokenize(std::string_view text, Splitter split, bool byte_level) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  const std::vector<uint32_t> cps = utf8_to_codepoints(text);
  const std::vector<size_t> ends = split(cps.data(), cps.size());
  const ByteUnicodeTables *bytes = byte_level ? &build_byte_unicode_tables() : nullptr;
  pieces.reserve(ends.size());
  size_t last = 0;
  for (size_t end : ends) {
    if (end <= last) continue;
    std::string plain;
    for (size_t k = last; k < end && k < cps.size(); ++k) plain += utf8_encode(cps[k]);
    last = end;
    if (!bytes) {
      pieces.push_back(std::move(plain));
      continue;
    }
    std::string spelled;
    spelled.reserve(plain.size() * 2);
    for (char c : plain) spelled += bytes->text[static_cast<uint8_t>(c)];
    pieces.push_back(std::move(spelled));
  }
  return pieces;
}

}  // namespace

std::vector<std::string> pretokenize_gpt2(std::string_view text) { return pretokenize(text, split_gpt2_offsets, true); }
std::vector<std::string> pretokenize_qwen2(std::string_view text) {
  return pretokenize(text, split_qwen2_offsets, true);
}
std::vector<std::string> pretokenize_granite(std::string_view text) {
  return pretokenize(text, split_granite_offsets, true);
}
std::vector<std::string> pretokenize_tekken(std::string_view text) {
  return pretokenize(text, split_tekken_offsets, true);
}
std::vector<std::string> pretokenize_raw_bytes(std::string_view text) {
  return pretokenize(text, split_gpt2_offsets, false);
}

}  // namespace sonaro
