/*
 * Checks the pre-token splitters with hand-written cases for each rule, a fixture file of expected
 * splits, the byte spelling and the errors for malformed UTF-8. The four byte-level splitters are
 * reached by rule name through one table, and their pieces are turned back into plain bytes before
 * comparison, so expectations can be written as ordinary text. The raw-bytes splitter stays
 * outside that table because its pieces are already plain bytes; it is held to the gpt2
 * expectations instead.
 */
#include "tokenizer/pretokenize.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tokenizer/unicode.h"

namespace sonaro {
namespace {

using Pieces = std::vector<std::string>;
using Pretokenizer = Pieces (*)(std::string_view);

// The keys are also the rule names used in the case table and the fixture file. Looking up a name
// that is not here with at() throws std::out_of_range, which fails the test.
const std::map<std::string, Pretokenizer> &pretokenizers() {
  static const std::map<std::string, Pretokenizer> all = {
      {"gpt2", pretokenize_gpt2},
      {"qwen2", pretokenize_qwen2},
      {"granite", pretokenize_granite},
      {"tekken", pretokenize_tekken},
  };
  return all;
}

// A byte-level piece back in plain bytes.
std::string plain(const std::string &spelled) {
  std::string out;
  size_t pos = 0;
  while (pos < spelled.size()) {
    size_t start = pos;
    // Only the move of pos matters here; the decoded value is dropped and the bytes from start to
    // pos are looked up. The two bytes C4 A0 (U+0120), for example, come back as the single byte
    // 0x20.
    utf8_decode_next(spelled, pos);
    int b = unicode_to_byte(std::string_view(spelled).substr(start, pos - start));
    // Throwing stops a misspelled piece from being compared as a shortened string.
    if (b < 0) throw std::runtime_error("not in the byte alphabet: " + spelled);
    out += static_cast<char>(b);
  }
  return out;
}

Pieces plain_pieces(const std::string &rule, const std::string &text) {
  Pieces out;
  for (const std::string &p : pretokenizers().at(rule)(text)) out.push_back(plain(p));
  return out;
}

// The same text under several rules shows where they differ: 12345 stays whole in gpt2, is cut
// from the left into 123 and 45 by granite, and falls into single digits in qwen2 and tekken.
TEST(Pretokenize, CasesOfEachRule) {
  struct Case {
    const char *rule;
    std::string text;
    Pieces pieces;
  } cases[] = {
      // A whitespace run that does not reach the end: gpt2 gives single code points.
      {"gpt2", "   x", {" ", " ", " x"}},
      {"qwen2", "   x", {"  ", " x"}},
      {"granite", "   x", {"  ", " x"}},
      {"tekken", "   x", {"  ", " x"}},
      {"gpt2", "a  ", {"a", "  "}},
      {"gpt2", " ", {" "}},
      {"gpt2", "a \t b", {"a", " ", "\t", " b"}},
      {"gpt2", "don't", {"don", "'t"}},
      {"gpt2", "DON'T", {"DON", "'", "T"}},
      {"qwen2", "DON'T", {"DON", "'T"}},
      {"qwen2", "WE'RE", {"WE", "'RE"}},
      {"tekken", "don't", {"don", "'t"}},  // no contractions: the apostrophe is a prefix
      {"gpt2", "12345", {"12345"}},
      {"qwen2", "12345", {"1", "2", "3", "4", "5"}},
      {"granite", "12345", {"123", "45"}},
      {"granite", "1234567", {"123", "456", "7"}},
      {"tekken", "12345", {"1", "2", "3", "4", "5"}},
      {"qwen2", "hello!!\n\nworld", {"hello", "!!\n\n", "world"}},
      {"granite", "hello!!\n\nworld", {"hello", "!!", "\n\n", "world"}},
      {"qwen2", "\tfoo", {"\tfoo"}},
      {"qwen2", "\nfoo", {"\n", "foo"}},
      {"qwen2", " \n \nx", {" \n \n", "x"}},
      {"granite", " \n \nx", {" \n \n", "x"}},
      {"tekken", " \n \nx", {" \n \n", "x"}},
      {"qwen2", " \t x", {" \t", " x"}},
      {"tekken", " \t x", {" \t", " x"}},
      {"qwen2", "x !", {"x", " !"}},
      {"qwen2", "x ", {"x", " "}},
      {"qwen2", " 1", {" ", "1"}},
      {"tekken", "HELLOworld", {"HELLOworld"}},
      {"tekken", "HELLO world", {"HELLO", " world"}},
      {"tekken", "Hello", {"Hello"}},
      {"tekken", "a/b\n", {"a", "/b", "\n"}},
      {"tekken", "...\n", {"...\n"}},
      {"tekken", ".../path", {".../", "path"}},
      // Non-ASCII letters are in both of tekken's classes, so the first alternative
      // already matches the capital E-acute alone.
      {"tekken", "\xC3\x89" "COLE", {"\xC3\x89", "COLE"}},
      {"tekken", "aB", {"a", "B"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(plain_pieces(c.rule, c.text), c.pieces) << c.rule << " " << testing::PrintToString(c.text);
  }
  // Empty text must give no pieces at all, not one empty piece.
  for (const auto &[name, fn] : pretokenizers()) EXPECT_TRUE(fn("").empty()) << name;
}

// Cases computed once by the regex module from the same rules written as regular
// expressions (tools/unicode/make_pretokenizer_cases.py).
TEST(Pretokenize, AgreesWithRegexFixtures) {
  std::ifstream in(std::string(PARLIVO_SOURCE_DIR) + "/tests/engine/tokenizer/pretokenizer_cases.txt");
  ASSERT_TRUE(in) << "fixture missing";
  // Two hex digits make one byte, so "c3a9" gives C3 A9. Hex keeps spaces and commas inside a text
  // from being taken for the separators of the line.
  auto unhex = [](const std::string &h) {
    std::string out;
    for (size_t k = 0; k + 1 < h.size(); k += 2) out += static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16));
    return out;
  };
  std::map<std::string, int> checked;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string rule, text, list;
    // A line such as "gpt2 612062 61,2062" says that "a b" splits into "a" and " b".
    fields >> rule >> text >> list;
    Pieces expected;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) expected.push_back(unhex(item));
    const std::string input = unhex(text);
    EXPECT_EQ(plain_pieces(rule, input), expected) << rule << " " << testing::PrintToString(input);
    // The raw-bytes splitter cuts by the gpt2 rule, so these rows serve it too, without the way
    // back through plain().
    if (rule == "gpt2") {
      EXPECT_EQ(pretokenize_raw_bytes(input), expected) << testing::PrintToString(input);
    }
    ++checked[rule];
  }
  // A rule that no line mentioned reads as 0 here, so a fixture file that lost its cases for one
  // rule fails instead of passing unnoticed.
  for (const auto &[name, fn] : pretokenizers()) EXPECT_GT(checked[name], 0) << name;
}

TEST(Pretokenize, SpellsEveryByteInTheByteAlphabet) {
  // Space, then U+00E9 (C3 A9): each byte replaced by its code point.
  EXPECT_EQ(pretokenize_qwen2(" \xC3\xA9"), Pieces{"\xC4\xA0\xC3\x83\xC2\xA9"});
  EXPECT_EQ(pretokenize_raw_bytes(" \xC3\xA9"), Pieces{" \xC3\xA9"});
  // An overlong NUL comes out as the single byte 0x00, spelled U+0100.
  EXPECT_EQ(pretokenize_gpt2(std::string("\xC0\x80", 2)), Pieces{"\xC4\x80"});
  // The raw pieces are therefore not plain slices of the input: two bytes go in and one comes out.
  EXPECT_EQ(pretokenize_raw_bytes(std::string("\xC0\x80", 2)), Pieces{std::string(1, '\0')});
}

TEST(Pretokenize, BadTextRaisesTheUnicodeError) {
  // F5 80 80 80 has the shape of a four-byte form, but its value is 5 << 18 = 0x140000, above the
  // limit 0x10FFFF. The valid text before the bad bytes in two of the rows does not save the call.
  struct Case {
    std::string text;
    const char *message;
  } cases[] = {
      {"ok \xF5\x80\x80\x80", "sonaro::unicode: codepoint out of range"},
      {"\x80", "sonaro::unicode: malformed UTF-8 lead byte"},
      {"a\xE2\x82", "sonaro::unicode: malformed UTF-8 (3-byte)"},
  };
  for (const Case &c : cases) {
    for (auto fn : {pretokenize_gpt2, pretokenize_qwen2, pretokenize_granite, pretokenize_tekken,
                    pretokenize_raw_bytes}) {
      // Caught by hand because the message is compared as well as the type.
      try {
        fn(c.text);
        ADD_FAILURE() << "no error for " << testing::PrintToString(c.text);
      } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace sonaro
