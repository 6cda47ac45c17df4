/*
 * Reads JSON by pulling typed values out of the text in order, and writes JSON item by item. A
 * caller of the reader asks for the type it expects; the container methods call back for each
 * element or member, and the callback reads that value from the same reader. The first failure is
 * kept and later ones are ignored, so errors can surface through nested calls unchanged. The
 * writer keeps one flag per open container to place commas and indentation, and holds back a path
 * error until the text is taken.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/files.h"

namespace parlivo::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes depending on the size of cp, which must not exceed 0x10FFFF. For 0xE9
// the second branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t &cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upward would pass 0x10FFFF, so none of
  // them counts as a lead byte. min is the smallest value that needs n bytes.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses what the bit patterns alone let through: overlong forms such as E0 80 80, which
  // decodes to 0, values past the Unicode range, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// How a string found in the input is described in messages: double quotes, with the
// usual backslash escapes for quotes, backslashes and control characters.
std::string describe_string(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8_sequence(s, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{" + std::string(buf, r.ptr) + "}";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out + "\"";
}

// The shortest text that reads back as the same double, laid out as "2.5", "8080.0",
// "0.001" or "1e300".
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. 8080 becomes
  // "8.08e+03", so digits is "808" and e is 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int len = static_cast<int>(digits.size());
  int kk = e + 1;       // 10^(kk-1) <= v < 10^kk
  int k = kk - len;     // v = digits * 10^k
  std::string out;
  // For 8080, kk is 4 and k is 1, so one zero is added: "8080.0". Plain notation stops at 16
  // integer digits: 1e15 has kk 16 and is written out, 1e16 has kk 17 and stays "1e16".
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(k, '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out = digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has the digit "1" and kk -2, which puts two zeros after the point. 1e-6 has kk -5 and
    // falls through to the exponent form.
    out = "0." + std::string(-kk, '0') + digits;
  } else if (len == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8_sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view input) : in_(input) {}

// Keeps the first failure only, so the closing steps after an error may fail again without hiding
// its cause. It always returns false, which lets callers return its result directly.
bool Reader::fail(std::string message, Place place) {
  if (failed_) return false;
  failed_ = true;
  message_ = std::move(message);
  // Here marks the read position, for bytes already eaten. Next also counts a byte that was only
  // peeked at, but stops at the end of the input. Later leaves the place open for place_here() or
  // message().
  placed_ = place != Place::Later;
  if (place == Place::Here) error_at_ = pos_;
  else if (place == Place::Next) error_at_ = std::min(in_.size(), pos_ + 1);
  return false;
}

// Gives a Later failure its position. Containers call this after trying to eat their closing
// bracket; the first call to find the failure unplaced fixes it, and outer containers change
// nothing.
void Reader::place_here() {
  if (failed_ && !placed_) {
    placed_ = true;
    error_at_ = pos_;
  }
}

std::string Reader::message() const {
  size_t at = placed_ ? error_at_ : pos_;
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < at && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message_ + " at line " + std::to_string(line) + " column " +
         std::to_string(at - line_start);
}

int Reader::whitespace() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

// Matches the rest of a literal whose first letter is already eaten, such as "ull" after n. What
// follows the literal is left to the caller's next check.
bool Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next();
    if (c < 0) return fail(std::string(kEofValue), Place::Here);
    if (c != static_cast<unsigned char>(expected)) return fail("expected ident", Place::Here);
  }
  return true;
}

// Runs before the opening bracket is eaten, hence Next. Each success must be matched by leave(),
// or later sibling containers would run out of depth.
bool Reader::enter() {
  if (--depth_left_ == 0) return fail("recursion limit exceeded", Place::Next);
  return true;
}

bool Reader::hex4(uint32_t &out) {
  // With too few bytes left, the position moves to the end so that the error is reported there.
  if (in_.size() < pos_ + 4) {
    pos_ = in_.size();
    return fail("EOF while parsing a string", Place::Here);
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(static_cast<unsigned char>(in_[pos_++]));
    if (v < 0) return fail("invalid escape", Place::Here);
    out = (out << 4) | static_cast<uint32_t>(v);
  }
  return true;
}

bool Reader::escape(std::string &out) {
  int c = next();
  switch (c) {
    case -1: return fail("EOF while parsing a string", Place::Here);
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail("invalid escape", Place::Here);
  }
  uint32_t n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape", Place::Here);
  if (n >= 0xD800 && n <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      int p = peek();
      if (p < 0) return fail("EOF while parsing a string", Place::Here);
      eat();
      if (p != expected) return fail("unexpected end of hex escape", Place::Here);
    }
    uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF)
      return fail("lone leading surrogate in hex escape", Place::Here);
    n = (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
  }
  append_utf8(out, n);
  return true;
}

// Expects the opening quote to be eaten. Plain stretches are copied whole, from start up to the
// next quote, backslash or control byte, with decoded escapes between them. out is set only on
// success, so a failure leaves the caller's string as it was.
bool Reader::parse_string(std::string &out) {
  std::string buf;
  size_t start = pos_;
  for (;;) {
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == in_.size()) return fail("EOF while parsing a string", Place::Here);
    char c = in_[pos_];
    if (c == '"') {
      buf.append(in_.substr(start, pos_ - start));
      ++pos_;
      // Checked once, at the closing quote, so a bad escape or a control character anywhere in the
      // string is reported ahead of bad UTF-8.
      if (!is_valid_utf8(buf)) return fail("invalid unicode code point", Place::Here);
      out = std::move(buf);
      return true;
    }
    if (c == '\\') {
      buf.append(in_.substr(start, pos_ - start));
      ++pos_;
      if (!escape(buf)) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail("control character (\\u0000-\\u001F) found while parsing a string", Place::Here);
  }
}

// A skipped string is checked like a read one: its escapes and its UTF-8.
bool Reader::skip_string() {
  // Bad UTF-8 is remembered instead of reported at once, so that a later syntax error in the
  // string wins, as in parse_string().
  bool valid = true;
  for (;;) {
    const size_t start = pos_;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    // Escapes decode to whole characters, so checking the raw runs between them suffices.
    if (valid && !is_valid_utf8(in_.substr(start, pos_ - start))) valid = false;
    if (pos_ == in_.size()) return fail("EOF while parsing a string", Place::Here);
    char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      if (!valid) return fail("invalid unicode code point", Place::Here);
      return true;
    }
    if (c != '\\')
      return fail("control character (\\u0000-\\u001F) found while parsing a string", Place::Here);
    ++pos_;
    int e = next();
    switch (e) {
      case -1: return fail("EOF while parsing a string", Place::Here);
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        uint32_t ignored;
        if (!hex4(ignored)) return false;
        break;
      }
      default: return fail("invalid escape", Place::Here);
    }
  }
}

// Checks the syntax of a number (its sign already eaten). A skipped number reports an
// early end as an invalid number, a typed one as the end of the input.
bool Reader::scan_number(bool skipping) {
  const std::string eof_text = skipping ? "invalid number" : std::string(kEofValue);
  int c = next();
  if (c < 0) return fail(eof_text, Place::Here);
  if (c == '0') {
    // A leading zero must stand alone, so 01 is refused.
    if (is_digit(peek())) return fail("invalid number", Place::Next);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail("invalid number", Place::Here);
  }
  // A point and an exponent each need at least one digit, so "1." and "1e" are refused. Scanning
  // stops at the first byte that cannot continue the number; judging that byte is left to whatever
  // is read next.
  if (peek() == '.') {
    eat();
    int n = 0;
    while (is_digit(peek())) eat(), ++n;
    if (n == 0) return fail(peek() < 0 && !skipping ? std::string(kEofValue) : "invalid number",
                            Place::Next);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    c = next();
    if (c < 0) return fail(eof_text, Place::Here);
    if (!is_digit(c)) return fail("invalid number", Place::Here);
    while (is_digit(peek())) eat();
  }
  return true;
}

bool Reader::skip_number() { return scan_number(true); }

// Expects a minus sign to be eaten already, with positive set to false. Digits alone give Unsigned
// or Signed when they fit 64 bits; everything else becomes a double, so 1.0 and 1e2 are floats
// although their values are whole.
bool Reader::number(Number &out, bool positive) {
  size_t start = pos_;
  if (!scan_number(false)) return false;
  std::string_view lex = in_.substr(start, pos_ - start);
  if (lex.find_first_of(".eE") == std::string_view::npos) {
    uint64_t u = 0;
    auto r = std::from_chars(lex.data(), lex.data() + lex.size(), u);
    if (r.ec == std::errc()) {
      if (positive) {
        out = {Number::Unsigned, u, 0, 0};
        return true;
      }
      // Integers have no negative zero, so -0 is kept as a float, and the integer readers refuse
      // it.
      if (u == 0) {
        out = {Number::Float, 0, 0, -0.0};
        return true;
      }
      // 2^63 is included because it is the magnitude of the lowest int64_t. Negating in unsigned
      // arithmetic avoids signed overflow: for 5, 0 - u wraps to 2^64 - 5, which converts to -5.
      if (u <= (uint64_t{1} << 63)) {
        out = {Number::Signed, 0, static_cast<int64_t>(0 - u), 0};
        return true;
      }
    }
  }
  std::string text = (positive ? "" : "-") + std::string(lex);
  // Integers too large for the 64-bit kinds arrive here as well and may lose precision. 1e400
  // overflows to infinity and is refused.
  double f = std::strtod(text.c_str(), nullptr);
  if (std::isinf(f)) return fail("number out of range", Place::Here);
  out = {Number::Float, 0, 0, f};
  return true;
}

// Reads the unexpected scalar so that the message can quote it. If that value is malformed, its
// own error is reported instead. Arrays and objects are named but not read. The result is always
// false.
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  if (c == 'n') {
    eat();
    if (!ident("ull")) return false;
    found = "null";
  } else if (c == 't') {
    eat();
    if (!ident("rue")) return false;
    found = "boolean `true`";
  } else if (c == 'f') {
    eat();
    if (!ident("alse")) return false;
    found = "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number n{};
    if (!number(n, c != '-')) return false;
    if (n.kind == Number::Unsigned) found = "integer `" + std::to_string(n.u) + "`";
    else if (n.kind == Number::Signed) found = "integer `" + std::to_string(n.i) + "`";
    else found = "floating point `" + format_float(n.f) + "`";
  } else if (c == '"') {
    eat();
    std::string s;
    if (!parse_string(s)) return false;
    found = "string " + describe_string(s);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return fail("expected value", Place::Next);
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected), Place::Here);
}

// The return value tells whether reading worked, is_null what was found. Anything but null is left
// unread, so the caller can go on to read the value itself.
bool Reader::take_null(bool &is_null) {
  if (failed_) return false;
  is_null = false;
  if (whitespace() == 'n') {
    eat();
    if (!ident("ull")) return false;
    is_null = true;
  }
  return true;
}

bool Reader::string(std::string &out, std::string_view expected) {
  if (failed_) return false;
  int c = whitespace();
  if (c < 0) return fail(std::string(kEofValue), Place::Next);
  if (c != '"') return invalid_type(expected);
  eat();
  return parse_string(out);
}

bool Reader::path(std::filesystem::path &out) {
  std::string s;
  if (!string(s, "path string")) return false;
  out = std::filesystem::path(std::move(s));
  return true;
}

bool Reader::boolean(bool &out) {
  if (failed_) return false;
  int c = whitespace();
  if (c < 0) return fail(std::string(kEofValue), Place::Next);
  if (c == 't' || c == 'f') {
    eat();
    if (!ident(c == 't' ? "rue" : "alse")) return false;
    out = c == 't';
    return true;
  }
  return invalid_type("a boolean");
}

// Looks at the first byte before scanning, so that a string or null gives a type error naming what
// was expected and not a syntax error.
bool Reader::typed_number(Number &out, std::string_view expected) {
  if (failed_) return false;
  int c = whitespace();
  if (c < 0) return fail(std::string(kEofValue), Place::Next);
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  if (c == '-') eat();
  return number(out, c != '-');
}

// Reports a well-formed number that the caller cannot take. An integer out of range is an invalid
// value, a float an invalid type: with a maximum of 255, 300 gives "invalid value: integer `300`"
// and the expected text.
bool Reader::number_refused(const Number &n, std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  switch (n.kind) {
    case Number::Unsigned: return fail("invalid value: integer `" + std::to_string(n.u) + "`" + tail, Place::Here);
    case Number::Signed: return fail("invalid value: integer `" + std::to_string(n.i) + "`" + tail, Place::Here);
    case Number::Float: break;
  }
  return fail("invalid type: floating point `" + format_float(n.f) + "`" + tail, Place::Here);
}

bool Reader::unsigned_int(uint64_t &out, uint64_t max, std::string_view expected) {
  Number n{};
  if (!typed_number(n, expected)) return false;
  // The kind counts as well as the size: 8080.0 is refused even where 8080 would be in range.
  if (n.kind != Number::Unsigned || n.u > max) return number_refused(n, expected);
  out = n.u;
  return true;
}

bool Reader::signed_int(int64_t &out, int64_t min, int64_t max, std::string_view expected) {
  Number n{};
  if (!typed_number(n, expected)) return false;
  // max must be zero or more, since it is compared as unsigned. That test comes first so that n.u
  // fits int64_t before it is cast and compared with min.
  if (n.kind == Number::Unsigned && n.u <= static_cast<uint64_t>(max) &&
      static_cast<int64_t>(n.u) >= min) {
    out = static_cast<int64_t>(n.u);
    return true;
  }
  if (n.kind == Number::Signed && n.i >= min && n.i <= max) {
    out = n.i;
    return true;
  }
  return number_refused(n, expected);
}

// Before an array element: 1 when one follows, 0 at the closing bracket, -1 on error.
int Reader::seq_next(bool &first) {
  int c = whitespace();
  // The bracket stays unread for end_seq(), so asking again gives 0 again. record() relies on this
  // when several members are missing at the end.
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = whitespace();
  } else if (c >= 0) {
    if (!first) return fail("expected `,` or `]`", Place::Next), -1;
    first = false;
  } else {
    return fail("EOF while parsing a list", Place::Next), -1;
  }
  if (c == ']') return fail("trailing comma", Place::Next), -1;
  if (c < 0) return fail(std::string(kEofValue), Place::Next), -1;
  return 1;
}

// Also called after a failure: its own errors are then ignored, and it only moves past the bracket
// if that comes next.
bool Reader::end_seq() {
  int c = whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  // record() stops after its last member, so a comma here may introduce surplus elements.
  if (c == ',') {
    eat();
    return fail(whitespace() == ']' ? "trailing comma" : "trailing characters", Place::Next);
  }
  return fail(c >= 0 ? "trailing characters" : "EOF while parsing a list", Place::Next);
}

// Before an object key: sets done at the closing brace; otherwise a key string follows.
bool Reader::map_key(bool &first, bool &done) {
  // The closing brace and the key's opening quote both stay unread. The caller eats the quote
  // before parse_string(), and end_map() eats the brace.
  done = false;
  int c = whitespace();
  if (c == '}') {
    done = true;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = whitespace();
  } else if (c >= 0) {
    if (!first) return fail("expected `,` or `}`", Place::Next);
    first = false;
  } else {
    return fail("EOF while parsing an object", Place::Next);
  }
  if (c == '"') return true;
  if (c == '}') return fail("trailing comma", Place::Next);
  if (c >= 0) return fail("key must be a string", Place::Next);
  return fail(std::string(kEofValue), Place::Next);
}

bool Reader::object_colon() {
  int c = whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return fail(c >= 0 ? "expected `:`" : "EOF while parsing an object", Place::Next);
}

bool Reader::end_map() {
  int c = whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail("trailing comma", Place::Next);
  return fail(c >= 0 ? "trailing characters" : "EOF while parsing an object", Place::Next);
}

// element must read exactly one value per call and is not called for an empty array. Returning
// false ends the loop, but the result depends on failed_ alone, so a callback that wants an error
// must cause it through the reader.
bool Reader::sequence(std::string_view expected, const std::function<bool()> &element) {
  if (failed_) return false;
  int c = whitespace();
  if (c < 0) return fail(std::string(kEofValue), Place::Next);
  if (c != '[') return invalid_type(expected);
  if (!enter()) return false;
  eat();
  bool first = true;
  for (;;) {
    int has = seq_next(first);
    if (has <= 0 || !element()) break;
  }
  leave();
  end_seq();
  place_here();
  return !failed_;
}

bool Reader::strings(std::vector<std::string> &out) {
  out.clear();
  return sequence("a sequence", [&] {
    std::string s;
    if (!string(s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

// value is called with the key decoded and the colon eaten, and must read the value that follows.
// A repeated key is passed on each time; refusing it is left to the callback.
bool Reader::map(std::string_view expected, const std::function<bool(std::string)> &value) {
  if (failed_) return false;
  int c = whitespace();
  if (c < 0) return fail(std::string(kEofValue), Place::Next);
  if (c != '{') return invalid_type(expected);
  if (!enter()) return false;
  eat();
  bool first = true, done = false;
  while (map_key(first, done) && !done) {
    eat();
    std::string key;
    if (!parse_string(key) || !object_colon() || !value(std::move(key))) break;
  }
  leave();
  end_map();
  place_here();
  return !failed_;
}

// Takes an object with its members in any order, or an array with them in the order of the list.
// member(i) must read the value of members[i]. It is not called for an absent member, so whatever
// the caller set beforehand stays.
bool Reader::record(std::string_view name, std::span<const MemberShape> members,
                    const std::function<bool(size_t)> &member) {
  if (failed_) return false;
  int c = whitespace();
  if (c < 0) return fail(std::string(kEofValue), Place::Next);
  if (c == '[') {
    if (!enter()) return false;
    eat();
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      int has = seq_next(first);
      if (has < 0) break;
      if (has == 0) {
        // In the array form only members marked Default may be missing. With two members marked
        // otherwise, ["x"] fails at i = 1 with "invalid length 1".
        if (members[i].absent == Absent::Default) continue;
        fail("invalid length " + std::to_string(i) + ", expected " + std::string(name) + " with " +
                 std::to_string(members.size()) + " elements",
             Place::Later);
        break;
      }
      if (!member(i)) break;
    }
    leave();
    end_seq();
    place_here();
    return !failed_;
  }
  if (c == '{') {
    if (!enter()) return false;
    eat();
    std::vector<bool> seen(members.size(), false);
    bool first = true, done = false;
    while (map_key(first, done) && !done) {
      eat();
      std::string key;
      if (!parse_string(key)) break;
      // For an unknown key i ends at members.size(), and the value is skipped, though its syntax
      // is still checked.
      size_t i = 0;
      while (i < members.size() && members[i].name != key) ++i;
      if (i < members.size()) {
        // Tested before the value is read, so a repeated key cannot overwrite the first value. In
        // {"a":1,"a":2} the error is placed just after the second key, at column 10.
        if (seen[i]) {
          fail("duplicate field `" + key + "`", Place::Later);
          break;
        }
        seen[i] = true;
        if (!object_colon() || !member(i)) break;
      } else if (!object_colon() || !skip()) {
        break;
      }
    }
    // Looks for missing members only after an object read without error, as members not yet
    // reached would look missing too. If b is required, {"a":1} fails here, end_map() eats the
    // brace, and the error is placed at column 7.
    if (!failed_) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (!seen[i] && members[i].absent == Absent::Required) {
          fail("missing field `" + std::string(members[i].name) + "`", Place::Later);
          break;
        }
      }
    }
    leave();
    end_map();
    place_here();
    return !failed_;
  }
  return invalid_type(name);
}

// A unit variant is a bare name or an object holding that name with null; other variants need the
// object form, whose value content reads. unit must have an entry for each name. index is set
// before content runs and equals names.size() after an unknown name.
bool Reader::enumeration(std::span<const std::string_view> names, std::span<const bool> unit,
                         size_t &index, const std::function<bool(size_t)> &content) {
  if (failed_) return false;
  auto variant = [&]() {
    std::string name;
    if (!string(name, "variant identifier")) return false;
    for (index = 0; index < names.size(); ++index)
      if (names[index] == name) return true;
    std::string list;
    for (size_t i = 0; i < names.size(); ++i)
      list += (i ? ", `" : "`") + std::string(names[i]) + "`";
    std::string expected = names.size() == 1 ? list
                           : names.size() == 2
                               ? "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`"
                               : "one of " + list;
    return fail("unknown variant `" + name + "`, expected " + expected, Place::Here);
  };
  int c = whitespace();
  if (c == '"') {
    if (!variant()) return false;
    if (!unit[index]) return fail("invalid type: unit variant, expected struct variant", Place::Later);
    return true;
  }
  if (c != '{') return fail(c < 0 ? std::string(kEofValue) : "expected value", Place::Next);
  if (!enter()) return false;
  eat();
  if (!variant() || !object_colon()) return false;
  if (unit[index]) {
    int v = whitespace();
    if (v < 0) return fail(std::string(kEofValue), Place::Next);
    if (v != 'n') return invalid_type("unit");
    eat();
    if (!ident("ull")) return false;
  } else if (!content(index)) {
    return false;
  }
  leave();
  // Only the closing brace may follow, so an object with a second key is refused.
  c = whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  return fail(c >= 0 ? "expected value" : "EOF while parsing an object", Place::Here);
}

// Passes over one value of any type. Open containers are kept in a vector and not in recursive
// calls, though enter() still limits the depth. Each outer round takes one scalar or opening
// bracket; the inner loop then closes what ends there and stops where another value must begin.
bool Reader::skip() {
  if (failed_) return false;
  std::vector<char> open;  // the containers around the current place, innermost last
  const int depth_before = depth_left_;
  for (;;) {
    int c = whitespace();
    char frame = 0;
    switch (c) {
      case -1: return fail(std::string(kEofValue), Place::Next);
      case 'n': eat(); ident("ull"); break;
      case 't': eat(); ident("rue"); break;
      case 'f': eat(); ident("alse"); break;
      case '-': eat(); skip_number(); break;
      case '"': eat(); skip_string(); break;
      case '[':
      case '{':
        if (!enter()) return false;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          skip_number();
          break;
        }
        return fail("expected value", Place::Next);
    }
    // The results of the calls in the switch are dropped, so their failures are noticed here.
    if (failed_) return false;
    char cur;
    bool accept_comma;
    // A container just opened may close at once or start its first item, but not begin with a
    // comma. After a finished value, the enclosing container comes off the stack and needs a comma
    // or its closing bracket next.
    if (frame) {
      cur = frame;
      accept_comma = false;
    } else {
      if (open.empty()) return true;
      cur = open.back();
      open.pop_back();
      accept_comma = true;
    }
    for (;;) {
      int d = whitespace();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && cur == '[') || (d == '}' && cur == '{')) {
        eat();
        leave();
        // One value can end several containers. After the 2 in [1,[2]], the first ] closes the
        // inner array and cur becomes the outer one; the second ] finds the stack empty and ends
        // the skip.
        if (open.empty()) {
          depth_left_ = depth_before;
          return true;
        }
        cur = open.back();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (d >= 0) {
        if (accept_comma)
          return fail(cur == '[' ? "expected `,` or `]`" : "expected `,` or `}`", Place::Next);
        break;
      }
      return fail(cur == '[' ? "EOF while parsing a list" : "EOF while parsing an object",
                  Place::Next);
    }
    // In an object each value has a key before it, so key and colon are passed here, both after
    // the opening brace and after a comma.
    if (cur == '{') {
      int d = whitespace();
      if (d != '"')
        return fail(d >= 0 ? "key must be a string" : "EOF while parsing an object", Place::Next);
      eat();
      if (!skip_string() || !object_colon()) return false;
    }
    open.push_back(cur);
  }
}

// For use after the last value: only whitespace may remain, so a second value is refused.
bool Reader::finish() {
  if (failed_) return false;
  if (whitespace() >= 0) return fail("trailing characters", Place::Next);
  return true;
}

// ---------------------------------------------------------------------------
// Writer

void append_quoted(std::string &out, std::string_view s) {
  static const char *hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Without the cast, a platform with signed char would see non-ASCII bytes as negative and
    // escape them as control characters. As it is, they are copied unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void Writer::newline() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

// Writes what belongs before a value. After a key that is nothing, since key() has already placed
// the comma and line break, and at the top level nothing either. In an array the comma starts with
// the second item.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  if (pretty_) newline();
  has_items_.back() = true;
}

void Writer::begin_object() {
  // Must come before the push: the comma and line break belong to the surrounding container.
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

// Needs an open object, as has_items_ must not be empty, and a value must follow before the next
// key.
void Writer::key(std::string_view name) {
  if (has_items_.back()) out_ += ',';
  if (pretty_) newline();
  has_items_.back() = true;
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // The flag is popped before newline(), so the brace lines up with the line that opened the
  // object. An empty object stays {} even in the pretty form.
  bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline();
  out_ += ']';
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::path(const std::filesystem::path &p) {
  const platform::PathText text = platform::path_text(p);
  if (!text.exact) {
    // The first error is kept for take(). Writing null in place of the path keeps the comma and
    // key state right for the calls that follow.
    if (!error_) error_ = Error("path contains invalid UTF-8 characters");
    before_value();
    out_ += "null";
    return;
  }
  string(text.utf8);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::unsigned_int(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::signed_int(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::strings(const std::vector<std::string> &list) {
  begin_array();
  for (const auto &s : list) string(s);
  end_array();
}

// Meant as the last call, since the text is moved out of the writer. A stored path error is
// returned instead of the text, so the null put in for a bad path does not reach the caller.
Result<std::string> Writer::take() {
  if (error_) return *error_;
  return std::move(out_);
}

}  // namespace parlivo::json
