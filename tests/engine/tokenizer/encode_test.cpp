#include <gtest/gtest.h>

#include <stdexcept>

#include "sonaro.h"
#include "support/log_capture.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace sonaro {
namespace {

using parlivo::test::LogCapture;
using Merges = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

const std::string kMarker = "\xE2\x96\x81";  // U+2581

std::string spell(std::string_view plain) {
  std::string out;
  for (char c : plain) out += byte_to_unicode(static_cast<uint8_t>(c));
  return out;
}

// A "gpt2" vocabulary: the 256 byte characters (id = byte), then one piece per merge
// (given in plain bytes) with ranks in list order.
Tokenizer byte_level(const Merges &merges, const std::string &pre = "gpt2") {
  Tokenizer t;
  t.model_name = "gpt2";
  t.kind = kTokenizerByteLevel;
  t.pretokenizer = pre;
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.push_back(byte_to_unicode(static_cast<uint8_t>(b)));
  for (size_t i = 0; i < merges.size(); ++i) {
    pieces.push_back(spell(merges[i].first + merges[i].second));
    t.merge_ranks.emplace(spell(merges[i].first) + kMergeSeparator + spell(merges[i].second),
                          static_cast<int32_t>(i));
  }
  t.set_vocabulary(std::move(pieces));
  return t;
}

// Raw bytes: the given pieces only.
Tokenizer raw_bytes(std::vector<std::string> pieces) {
  Tokenizer t;
  EXPECT_EQ(t.assign_raw_bytes(std::move(pieces), {}), 0);
  return t;
}

std::vector<std::string> all_bytes() {
  std::vector<std::string> p;
  for (int b = 0; b < 256; ++b) p.push_back(std::string(1, static_cast<char>(b)));
  return p;
}

// Each id decoded on its own.
Texts pieces_of(const Tokenizer &t, const std::vector<int32_t> &ids) {
  Texts out;
  for (int32_t id : ids) out.push_back(t.decode(&id, 1));
  return out;
}

Texts encode_pieces(const Tokenizer &t, const std::string &text) {
  std::vector<int32_t> ids;
  EXPECT_EQ(t.encode(text, ids), 0) << testing::PrintToString(text);
  return pieces_of(t, ids);
}

TEST(Encode, MergesLowestRankFirstWithinPreTokens) {
  struct Case {
    Merges merges;
    std::string text;
    Texts pieces;
  } cases[] = {
      {{{"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}}, "hello", {"hello"}},
      {{{"l", "l"}, {"h", "e"}, {"he", "ll"}, {"hell", "o"}}, "hello", {"hello"}},
      {{{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
      {{{"a", "b"}, {"b", "c"}}, "abc", {"ab", "c"}},
      {{{"a", "a"}}, "aaa", {"aa", "a"}},  // equal ranks: the left pair first
      {{{"a", "a"}}, "aaaa", {"aa", "aa"}},
      {{{"a", "a"}, {"aa", "aa"}}, "aaaa", {"aaaa"}},
      {{{"a", "b"}, {"ab", "c"}, {"b", "c"}}, "abc", {"abc"}},
      // " a" would merge first, but "b " crosses two pre-tokens and never merges.
      {{{"b", " "}, {" ", "a"}, {"a", "b"}}, "ab ab", {"ab", " a", "b"}},
      {{}, "hi", {"h", "i"}},
  };
  for (const Case &c : cases) {
    Merges with_filler = c.merges;
    if (with_filler.empty()) with_filler.push_back({"x", "y"});  // encode needs some merges
    EXPECT_EQ(encode_pieces(byte_level(with_filler), c.text), c.pieces) << c.text;
  }
}

TEST(Encode, RoundTripsThroughDecode) {
  const Texts texts = {"Hello, world!", "  spaced\tout \n\nlines\r\n", "don't STOP 12345",
                       "na\xC3\xAFve caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "a/b/c ...!?",
                       std::string("nul\0byte", 8)};
  const Merges merges = {{"l", "l"}, {" ", "w"}, {"o", "r"}, {"\xC3", "\xA9"}};
  for (const char *pre : {"gpt2", "qwen2", "granite", "tekken", "", "llama3"}) {
    LogCapture log;
    Tokenizer t = byte_level(merges, pre);
    for (const std::string &text : texts) {
      std::vector<int32_t> ids;
      ASSERT_EQ(t.encode(text, ids), 0) << pre;
      EXPECT_EQ(t.decode(ids.data(), static_cast<int32_t>(ids.size())), text) << pre;
    }
  }
  Tokenizer raw = raw_bytes(all_bytes());
  raw.pretokenizer = "gpt2";
  for (const std::string &text : texts) {
    std::vector<int32_t> ids;
    ASSERT_EQ(raw.encode(text, ids), 0);
    EXPECT_EQ(raw.decode(ids.data(), static_cast<int32_t>(ids.size())), text);
  }
}

TEST(Encode, RefusalsAndTheirMessages) {
  std::vector<int32_t> ids = {42};
  Tokenizer sp;
  sp.model_name = "unigram";
  sp.set_vocabulary({"<unk>", "a"});
  EXPECT_EQ(sp.encode("a", ids), SONARO_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(ids.empty());

  {
    LogCapture log;
    Tokenizer t = byte_level({});
    EXPECT_EQ(t.encode("a", ids), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(
        "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"));
  }
  {
    LogCapture log;
    Tokenizer t = raw_bytes(all_bytes());
    t.pretokenizer = "qwen2";
    EXPECT_EQ(t.encode("", ids), 0);
    EXPECT_EQ(t.encode("a", ids), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.count("tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"), 1u);
    EXPECT_EQ(Tokenizer().encode("", ids), SONARO_ERR_NOT_IMPLEMENTED);  // not "gpt2", even for no text
    Tokenizer empty;
    empty.kind = kTokenizerRawBytes;
    EXPECT_EQ(empty.encode("", ids), SONARO_ERR_GGUF_LOAD);
  }
  {
    LogCapture log;
    Tokenizer t = byte_level({{"a", "b"}}, "llama3");
    EXPECT_EQ(encode_pieces(t, "ab ab ab"), (Texts{"ab", " ", "ab", " ", "ab"}));
    const auto warnings = log.matching("tokenizer.encode: unknown tokenizer.ggml.pre \"llama3\"; falling back to qwen2");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, SONARO_LOG_WARN);
  }
  EXPECT_THROW(byte_level({{"a", "b"}}).encode("ok \x80", ids), std::invalid_argument);
}

TEST(Encode, FallsBackToCharactersAndBytes) {
  // "xy" merges but is no piece: its characters are looked up one by one.
  Tokenizer t = byte_level({{"x", "y"}});
  t.pieces[256] = "unused";
  t.set_vocabulary(t.pieces);
  EXPECT_EQ(encode_pieces(t, "xy"), (Texts{"x", "y"}));
  {
    LogCapture log;
    t.pieces['z'] = "unused-z";
    t.set_vocabulary(t.pieces);
    std::vector<int32_t> ids;
    EXPECT_EQ(t.encode("az", ids), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("tokenizer.encode: byte-fallback piece not in vocab (\"z\")")) << log.dump();
  }

  std::vector<std::string> bytes = all_bytes();
  Tokenizer raw = raw_bytes(bytes);
  EXPECT_EQ(encode_pieces(raw, "\xC3\xA9"), (Texts{"\xC3", "\xA9"}));
  bytes.push_back("\xC3\xA9");
  raw = raw_bytes(bytes);
  std::vector<int32_t> ids;
  ASSERT_EQ(raw.encode("\xC3\xA9", ids), 0);
  EXPECT_EQ(ids, std::vector<int32_t>{256});
  {
    LogCapture log;
    Tokenizer few = raw_bytes({"a", "b"});
    EXPECT_EQ(few.encode("ab\xC3\xA9", ids), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));  // the ids before the failure stay
    EXPECT_TRUE(log.contains("tokenizer.encode: byte 0xC3 not in vocab")) << log.dump();
  }
}

TEST(Encode, ControlPiecesInTheTextAreOrdinaryText) {
  std::vector<std::string> pieces = all_bytes();
  pieces.push_back("<|endoftext|>");
  Tokenizer t = raw_bytes(pieces);
  t.add_token("<|endoftext|>", 256);
  t.eos_id = 256;
  std::vector<int32_t> ids;
  ASSERT_EQ(t.encode("hi<|endoftext|>", ids), 0);
  EXPECT_EQ(ids.size(), 15u);
  for (int32_t id : ids) EXPECT_LT(id, 256);
  EXPECT_EQ(t.decode(ids.data(), static_cast<int32_t>(ids.size())), "hi<|endoftext|>");
}

// A sentencepiece vocabulary over the given pieces.
Tokenizer sentencepiece(std::vector<std::string> pieces) {
  Tokenizer t;
  t.model_name = "bpe";
  t.set_vocabulary(std::move(pieces));
  return t;
}

Texts sp_pieces(const Tokenizer &t, const std::string &text, bool collapse, int32_t first = 0, int32_t end = -1) {
  std::vector<int32_t> ids;
  EXPECT_EQ(t.encode_sentencepiece(text, ids, first, end, collapse), 0) << testing::PrintToString(text);
  Texts out;
  for (int32_t id : ids) out.push_back(t.id_to_piece(id));
  return out;
}

TEST(EncodeSentencepiece, SymbolsBeforeMerging) {
  // Single characters only: the output shows the symbols.
  Tokenizer t = sentencepiece({"<unk>", kMarker, "H", "e", "l", "o", "w", "r", "d"});
  const Texts hello = {kMarker, "H", "e", "l", "l", "o"};
  Texts collapsed = hello;
  for (const char *c : {"▁", "w", "o", "r", "l", "d"}) collapsed.push_back(c);
  EXPECT_EQ(sp_pieces(t, "  Hello   world ", true), collapsed);
  Texts kept = {kMarker, kMarker, kMarker, "H", "e", "l", "l", "o", kMarker, kMarker, kMarker,
                "w",     "o",     "r",     "l", "d", kMarker};
  EXPECT_EQ(sp_pieces(t, "  Hello   world ", false), kept);
  EXPECT_EQ(sp_pieces(t, "l  l", false), (Texts{kMarker, "l", kMarker, kMarker, "l"}));
  std::vector<int32_t> ids = {5};
  EXPECT_EQ(t.encode_sentencepiece("   ", ids, 0, -1, true), 0);
  EXPECT_TRUE(ids.empty());
}

TEST(EncodeSentencepiece, Normalisation) {
  Tokenizer t = sentencepiece({"<unk>", kMarker, "f", "i", "l", "A", ".", "\x0B", "\x0C", "\xC3\xA9"});
  struct Case {
    std::string text;
    Texts pieces;
  } cases[] = {
      {"\xEF\xAC\x81", {kMarker, "f", "i"}},               // U+FB01
      {"\xEF\xAC\x84", {kMarker, "f", "f", "l"}},          // U+FB04
      {"\xEF\xBC\xA1", {kMarker, "A"}},                    // fullwidth A
      {"\xE2\x80\xA6", {kMarker, ".", ".", "."}},          // ellipsis
      {"A\tA\nA\rA", {kMarker, "A", kMarker, "A", kMarker, "A", kMarker, "A"}},
      {"A\xC2\xA0" "A\xE3\x80\x80" "A", {kMarker, "A", kMarker, "A", kMarker, "A"}},  // U+00A0, U+3000
      {"\x0B\x0C", {kMarker, "\x0B", "\x0C"}},             // kept
      {"\xC3\xA9", {kMarker, "\xC3\xA9"}},                 // copied unchanged
  };
  for (const Case &c : cases) EXPECT_EQ(sp_pieces(t, c.text, false), c.pieces) << testing::PrintToString(c.text);
}

TEST(EncodeSentencepiece, MergesTheLowestIdPairFirst) {
  EXPECT_EQ(sp_pieces(sentencepiece({"<unk>", kMarker, "a", "b", "c", "bc", "ab"}), "abc", false),
            (Texts{kMarker, "a", "bc"}));
  EXPECT_EQ(sp_pieces(sentencepiece({"<unk>", kMarker, "a", "b", "c", "ab", "bc"}), "abc", false),
            (Texts{kMarker, "ab", "c"}));
  // Merging goes on over merged symbols, here up to the whole word with its marker.
  Tokenizer t = sentencepiece({"<unk>", kMarker, "a", "b", "c", "bc", kMarker + "a", kMarker + "abc"});
  EXPECT_EQ(sp_pieces(t, "abc", false), (Texts{kMarker + "abc"}));
  Tokenizer u = sentencepiece({"<unk>", kMarker, "a", "aa"});
  EXPECT_EQ(sp_pieces(u, "aaa", false), (Texts{kMarker, "aa", "a"}));  // equal ids: leftmost
  // Ranges: a second copy of the vocabulary at ids 4..7 serves the other language.
  Tokenizer two = sentencepiece({"<unk>", kMarker, "a", "aa", "<unk>", kMarker, "a", "aa"});
  std::vector<int32_t> ids;
  ASSERT_EQ(two.encode_sentencepiece("aa", ids, 4, 8, false), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{5, 7}));
  ASSERT_EQ(two.encode_sentencepiece("aa", ids, -5, 1000, false), 0);  // whole vocabulary
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));
}

TEST(EncodeSentencepiece, UnknownSymbols) {
  Tokenizer t = sentencepiece({"<unk>", kMarker, "a", "<ctl>", "", "[UNK]"});
  t.token_types = {2, 1, 1, 3, 1, 2};
  // Control and empty pieces never match; adjacent unknown symbols give one id.
  EXPECT_EQ(sp_pieces(t, "axya", false), (Texts{kMarker, "a", "<unk>", "a"}));
  EXPECT_EQ(sp_pieces(t, "<ctl>", false), (Texts{kMarker, "<unk>"}));
  // The range holds only [UNK] as its unknown piece.
  std::vector<int32_t> ids;
  ASSERT_EQ(t.encode_sentencepiece("a", ids, 5, 6, false), 0);
  EXPECT_EQ(ids, std::vector<int32_t>{5});
  // A range without an unknown piece falls back on unknown_id, and without one fails.
  ASSERT_EQ(t.encode_sentencepiece("a", ids, 1, 3, false), SONARO_ERR_GGUF_LOAD);
  t.unknown_id = 0;
  ASSERT_EQ(t.encode_sentencepiece("a", ids, 1, 3, false), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2}));
  // An empty range merges nothing: a single unknown id.
  ASSERT_EQ(t.encode_sentencepiece("aa a", ids, 3, 3, false), 0);
  EXPECT_EQ(ids, std::vector<int32_t>{0});

  Tokenizer gpt2 = byte_level({{"a", "b"}});
  EXPECT_EQ(gpt2.encode_sentencepiece("a", ids, 0, -1, false), SONARO_ERR_NOT_IMPLEMENTED);
}

TEST(EncodeSentencepiece, MalformedBytesBecomeSymbols) {
  Tokenizer t = sentencepiece({"<unk>", kMarker, "a", "\x80", "\xC3"});
  EXPECT_EQ(sp_pieces(t, "\x80" "a", false), (Texts{kMarker, "\x80", "a"}));
  // A character takes the continuation bytes after it along.
  EXPECT_EQ(sp_pieces(t, "a\x80", false), (Texts{kMarker, "<unk>"}));
  EXPECT_EQ(sp_pieces(t, "\xC3" "a", false), (Texts{kMarker, "\xC3", "a"}));
  // A long run of continuation bytes is one symbol kept as it is; read as one code
  // point its bits would overflow into U+3000, which would become a space.
  std::string run = "\xC1";
  run += std::string(6, '\x80');
  run += "\x83\x80\x80";
  EXPECT_EQ(sp_pieces(t, "a" + run + "a", false), (Texts{kMarker, "a", "<unk>", "a"}));
  // Five bytes are beyond every UTF-8 form as well, even where the value would fit.
  EXPECT_EQ(sp_pieces(t, std::string("\xC0\x80\x83\x80\x80", 5), false), (Texts{kMarker, "<unk>"}));
}

}  // namespace
}  // namespace sonaro
