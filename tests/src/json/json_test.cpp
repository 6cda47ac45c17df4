/*
 * Checks the JSON reader and writer through their public calls, with exact error texts and
 * positions. The two helpers reduce a read to one string, either a rendering of the result or the
 * reader's message, so good and bad input can share a table of cases. The reader tests go from
 * syntax errors to skipped values, nesting depth and integer limits. Each read is followed by
 * finish(), because text left after a good value is an error of its own. The writer tests build a
 * document call by call and look at the outcome only in take().
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

using namespace parlivo;

namespace {

// Reads a list of strings, or an error message.
std::string read_strings(std::string_view text) {
  std::vector<std::string> list;
  json::Reader r(text);
  // The order matters: finish() runs only once the list was read, so message() holds the first
  // failure. For `["a"] x` the list succeeds and finish() reports the trailing characters.
  if (!r.strings(list) || !r.finish()) return r.message();
  std::string out;
  // The brackets keep element borders visible: `["ab"]` gives [ab] but `["a","b"]` gives [a][b].
  // An empty list gives an empty string.
  for (const auto &s : list) out += "[" + s + "]";
  return out;
}

// Skips one value, then expects the end.
std::string skip(std::string_view text) {
  json::Reader r(text);
  // The type of the value does not matter here, so the errors that remain are those of syntax,
  // encoding and depth.
  if (!r.skip() || !r.finish()) return r.message();
  return "ok";
}

struct Case {
  // Filled from string literals, which end at the first NUL, so a row cannot carry a NUL byte in
  // its input.
  std::string input;
  std::string expected;
};

TEST(JsonReader, StringsAndSyntaxErrors) {
  // Columns count the bytes consumed so far on the line: in `["a",]` the offending bracket is the
  // sixth byte, hence column 6. A map or sequence of the wrong type is refused before its bracket
  // is consumed, so `{}` reports column 0 and `[[]]` column 1. A bad UTF-8 byte is reported at the
  // closing quote, not at the byte itself.
  const Case cases[] = {
      {R"(["a","b\n\u00e9\ud83d\ude00"])", "[a][b\n\xc3\xa9\xf0\x9f\x98\x80]"},
      {R"([])", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a)", "EOF while parsing a string at line 1 column 3"},
      {R"(["\q"])", "invalid escape at line 1 column 4"},
      {R"(["\u12"])", "invalid escape at line 1 column 7"},
      {R"(["\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"(["\u12g4"])", "invalid escape at line 1 column 7"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"(["\ud800x"])", "unexpected end of hex escape at line 1 column 9"},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
      {R"(["a"] x)", "trailing characters at line 1 column 7"},
      {R"(["a"],)", "trailing characters at line 1 column 6"},
      {R"("a")", "invalid type: string \"a\", expected a sequence at line 1 column 3"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"([tru])", "expected ident at line 1 column 5"},
      {R"([nul)", "EOF while parsing a value at line 1 column 4"},
      {R"([true])", "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {R"([null])", "invalid type: null, expected a string at line 1 column 5"},
      {R"([[]])", "invalid type: sequence, expected a string at line 1 column 1"},
      {R"([x])", "expected value at line 1 column 2"},
      {R"([01])", "invalid number at line 1 column 3"},
      {R"([-])", "invalid number at line 1 column 3"},
      {R"([1.])", "invalid number at line 1 column 4"},
      {R"([1e+])", "invalid number at line 1 column 5"},
      {R"([1.5e-7])", "invalid type: floating point `1.5e-7`, expected a string at line 1 column 7"},
      {R"([-0])", "invalid type: floating point `-0.0`, expected a string at line 1 column 3"},
      {R"([1e400])", "number out of range at line 1 column 6"},
      {"[\"x\\\"y\\n\"", "EOF while parsing a list at line 1 column 9"},
      {"[1", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[\"a\",", "EOF while parsing a value at line 1 column 5"},
  };
  for (const auto &c : cases) EXPECT_EQ(read_strings(c.input), c.expected) << c.input;
}

TEST(JsonReader, FoundStringsAreQuotedWithEscapes) {
  EXPECT_EQ(read_strings(R"([5, "x"])"), "invalid type: integer `5`, expected a string at line 1 column 2");
  json::Reader r(R"("a\"b\n\u0001")");
  bool b;
  EXPECT_FALSE(r.boolean(b));
  EXPECT_EQ(r.message(), "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean at line 1 column 14");
}

TEST(JsonReader, SkipsAnyWellFormedValue) {
  // Skipping differs from reading in places: `1e400` passes because its size is not judged, and
  // `[1,]` gives "expected value" where the list reader says "trailing comma".
  const Case cases[] = {
      {R"({"a":[1,-2.5e3,{"b":null}],"c":"\u0041\n","d":true})", "ok"},
      {R"([[],{}])", "ok"},
      {R"(1e400)", "ok"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"([1,])", "expected value at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"([1)", "EOF while parsing a list at line 1 column 2"},
      {R"(-)", "invalid number at line 1 column 1"},
      // A skipped string must be UTF-8 like a read one: values, keys, runs between escapes.
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"\xc3\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\"\\n\xe2\x82\\n\"]", "invalid unicode code point at line 1 column 9"},
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 6"},
      {"[\"\xc3\xa9\\n\xf0\x9f\x98\x80\"]", "ok"},
  };
  for (const auto &c : cases) EXPECT_EQ(skip(c.input), c.expected) << c.input;
}

TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  // 127 open arrays are the deepest accepted nesting; the bracket that opens level 128 is refused
  // at its own column.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(skip(ok), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(skip(deep), "recursion limit exceeded at line 1 column 128");
  // Deep input fails early without exhausting anything.
  EXPECT_EQ(skip(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, IntegerRanges) {
  auto u16 = [](std::string_view text) {
    json::Reader r(text);
    uint16_t v = 0;
    // Both returns must have the same type, since the lambda's return type is deduced from them.
    if (!r.unsigned_as(v, "u16") || !r.finish()) return r.message();
    return std::to_string(v);
  };
  EXPECT_EQ(u16("65535"), "65535");
  EXPECT_EQ(u16("0"), "0");
  EXPECT_EQ(u16("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(u16("-1"), "invalid value: integer `-1`, expected u16 at line 1 column 2");
  // An integer too large for 64 bits is treated as floating point, so the complaint changes from
  // "invalid value" to "invalid type".
  EXPECT_EQ(u16("123456789012345678901"),
            "invalid type: floating point `1.2345678901234568e20`, expected u16 at line 1 column 21");
  EXPECT_EQ(u16("1e300"), "invalid type: floating point `1e300`, expected u16 at line 1 column 5");
  EXPECT_EQ(u16("0.0001"), "invalid type: floating point `0.0001`, expected u16 at line 1 column 6");

  auto isize = [](std::string_view text) {
    json::Reader r(text);
    int64_t v = 0;
    if (!r.signed_int(v, INT64_MIN, INT64_MAX, "isize") || !r.finish()) return r.message();
    return std::to_string(v);
  };
  EXPECT_EQ(isize("-9223372036854775808"), "-9223372036854775808");
  // This is 2^63, one above INT64_MAX. It still fits an unsigned 64-bit integer, so it is reported
  // as an integer out of range.
  EXPECT_EQ(isize("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected isize at line 1 column 19");
  // One below INT64_MIN fits neither 64-bit type, so it is reported as floating point, rounded to
  // the nearest double.
  EXPECT_EQ(isize("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected isize at line 1 column 20");
}

TEST(JsonWriter, EscapesAndLayout) {
  json::Writer w;
  w.begin_object();
  w.key("a");
  w.string("q\"b\\/\b\f\n\r\t\x01\x1f\xc3\xa9");
  w.key("b");
  w.begin_array();
  w.unsigned_int(1);
  w.signed_int(-2);
  w.null();
  w.boolean(false);
  w.end_array();
  w.end_object();
  // The expected text is pieced together because a raw literal would keep `\xc3\xa9` as eight
  // plain characters instead of two bytes.
  EXPECT_EQ(*w.take(), R"({"a":"q\"b\\/\b\f\n\r\t\u0001\u001f)" "\xc3\xa9" R"(","b":[1,-2,null,false]})");

  json::Writer p(/*pretty=*/true);
  p.begin_object();
  p.key("x");
  p.begin_array();
  // An array closed without elements stays `[]` on one line even in the pretty layout.
  p.end_array();
  p.key("y");
  p.boolean(true);
  p.end_object();
  EXPECT_EQ(*p.take(), "{\n  \"x\": [],\n  \"y\": true\n}");
}

TEST(JsonWriter, PathThatIsNotUtf8CannotBeWritten) {
  json::Writer w;
#if defined(_WIN32)
  w.path(std::filesystem::path(std::wstring(L"/tmp/\xD800")));  // a lone surrogate
#else
  // The byte 0xff cannot occur in UTF-8, yet a POSIX file name may contain it.
  w.path(std::filesystem::path("/tmp/\xff"));
#endif
  // The failed path() call shows up here: take() returns the error instead of a document.
  auto r = w.take();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
}

}  // namespace
