/*
 * Checks how a vocabulary gets into a Tokenizer and what the Tokenizer answers afterwards. The
 * load tests build a small GGUF file in memory, change the keys under test, write it to a
 * temporary directory, parse it and hand the context to Tokenizer::load, then compare the status
 * and the fields. The decode and query tests mostly skip the file and fill a Tokenizer directly,
 * through set_vocabulary, the assign functions or its public fields. Several of them change the
 * same object step by step, so the order of their lines matters.
 */
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "gguf.h"
#include "sonaro.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sonaro {
namespace {

using parlivo::test::GgufWriter;
using parlivo::test::LogCapture;
using parlivo::test::TempDir;

const std::string kMarker = "\xE2\x96\x81";  // U+2581

// A writer holding the keys every load needs; tests add or replace keys.
GgufWriter vocabulary_file(const std::string &model, const std::vector<std::string> &tokens) {
  GgufWriter w;
  w.set_str("general.architecture", "test");
  w.set_str("tokenizer.ggml.model", model);
  w.set_str_array("tokenizer.ggml.tokens", tokens);
  return w;
}

// The status starts at -1, so a result that load() never filled cannot pass for success, which is
// 0.
struct Loaded {
  int status = -1;
  Tokenizer tok;
};

// The context is freed on return, before the caller looks at the Tokenizer, so the Tokenizer must
// hold its own copies of the strings and arrays.
Loaded load(const GgufWriter &w) {
  TempDir dir;
  w.write(dir / "vocab.gguf");
  // The keys are all these tests need: no tensor data is read and no ggml context is created.
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(
      gguf_init_from_file((dir / "vocab.gguf").string().c_str(), params), gguf_free);
  // Tokenizer::load answers a null context with an error status of its own, so a broken test file
  // is raised here instead of looking like the refusal under test.
  if (!ctx) throw std::runtime_error("the test file does not parse");
  Loaded out;
  out.status = out.tok.load(ctx.get());
  return out;
}

std::string decode(const Tokenizer &tok, std::vector<int32_t> ids) {
  return tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

// The names are matched with their case: "bpe" loads and "BPE" is refused. Kind -1 in the refused
// rows is a filler that is not compared.
TEST(TokenizerLoad, ModelNameChoosesTheKind) {
  struct Case {
    const char *model;
    int status;
    int32_t kind;
  } cases[] = {
      {"unigram", 0, kTokenizerSentencepiece}, {"bpe", 0, kTokenizerSentencepiece}, {"gpt2", 0, kTokenizerByteLevel},
      {"char", 0, kTokenizerRawBytes},         {"BPE", 2, -1},                      {"Unigram", 2, -1},
      {"", 2, -1},                             {"wordpiece", 2, -1},
  };
  for (const Case &c : cases) {
    Loaded l = load(vocabulary_file(c.model, {"a", "b"}));
    EXPECT_EQ(l.status, c.status) << c.model;
    if (c.status == 0) {
      EXPECT_EQ(l.tok.kind, c.kind) << c.model;
      EXPECT_EQ(l.tok.model_name, c.model);
    }
  }
  EXPECT_EQ(Tokenizer().load(nullptr), SONARO_ERR_INVALID_ARGUMENT);
}

// Each change is applied to a valid file of three tokens, so score and type arrays need exactly
// three entries: two scores or four types are refused, while leaving the arrays out is fine. The
// rows for an absent key start from a blank writer and set the other required key again, because
// vocabulary_file has already set both. Special ids are accepted as u32 but not as u64 or text.
TEST(TokenizerLoad, MissingOrIllTypedKeysAreLoadErrors) {
  struct Case {
    const char *what;
    std::function<void(GgufWriter &)> change;
    int status;
  } cases[] = {
      {"model absent", [](GgufWriter &w) { w = GgufWriter(); w.set_str_array("tokenizer.ggml.tokens", {"a"}); }, 4},
      {"model not a string", [](GgufWriter &w) { w.set_u32("tokenizer.ggml.model", 1); }, 4},
      {"pre not a string", [](GgufWriter &w) { w.set_u32("tokenizer.ggml.pre", 1); }, 4},
      {"tokens absent", [](GgufWriter &w) { w = GgufWriter(); w.set_str("tokenizer.ggml.model", "bpe"); }, 4},
      {"tokens empty", [](GgufWriter &w) { w.set_str_array("tokenizer.ggml.tokens", {}); }, 4},
      {"tokens not strings", [](GgufWriter &w) { w.set_i32_array("tokenizer.ggml.tokens", {1, 2}); }, 4},
      {"scores absent", [](GgufWriter &) {}, 0},
      {"scores match", [](GgufWriter &w) { w.set_f32_array("tokenizer.ggml.scores", {0.5f, -1.f, 2.f}); }, 0},
      {"scores one short", [](GgufWriter &w) { w.set_f32_array("tokenizer.ggml.scores", {0.5f, -1.f}); }, 4},
      {"scores as i32", [](GgufWriter &w) { w.set_i32_array("tokenizer.ggml.scores", {1, 2, 3}); }, 4},
      {"scores a scalar", [](GgufWriter &w) { w.set_f32("tokenizer.ggml.scores", 1.f); }, 4},
      {"types match", [](GgufWriter &w) { w.set_i32_array("tokenizer.ggml.token_type", {1, 3, 1}); }, 0},
      {"types one long", [](GgufWriter &w) { w.set_i32_array("tokenizer.ggml.token_type", {1, 1, 1, 1}); }, 4},
      {"types as f32", [](GgufWriter &w) { w.set_f32_array("tokenizer.ggml.token_type", {1, 1, 1}); }, 4},
      {"merges not strings", [](GgufWriter &w) { w.set_i32_array("tokenizer.ggml.merges", {1}); }, 4},
      {"bos as u32", [](GgufWriter &w) { w.set_u32("tokenizer.ggml.bos_token_id", 1); }, 0},
      {"bos as text", [](GgufWriter &w) { w.set_str("tokenizer.ggml.bos_token_id", "1"); }, 4},
      {"eos as u64", [](GgufWriter &w) { w.set_u64("tokenizer.ggml.eos_token_id", 1); }, 4},
  };
  for (const Case &c : cases) {
    // A new writer for each case keeps one change from reaching the next.
    GgufWriter w = vocabulary_file("bpe", {"a", "b", "c"});
    c.change(w);
    EXPECT_EQ(load(w).status, c.status) << c.what;
  }
}

TEST(TokenizerLoad, FillsEveryField) {
  // Six tokens, so the scores and token types below have six entries too.
  GgufWriter w = vocabulary_file("gpt2", {"a", "b", "ab", "a", "<s>", "</s>"});
  w.set_str("tokenizer.ggml.pre", "tekken");
  w.set_f32_array("tokenizer.ggml.scores", {1, 2, 3, 4, 5, 6});
  w.set_i32_array("tokenizer.ggml.token_type", {1, 1, 1, 1, 3, 3});
  // A rank is the position in this list: "x  y" gets 2, and the second "a b" at position 3 adds no
  // entry.
  w.set_str_array("tokenizer.ggml.merges", {"a b", "a b c", "x  y", "a b"});
  w.set_i32("tokenizer.ggml.bos_token_id", 4);
  w.set_u32("tokenizer.ggml.eos_token_id", 5);
  w.set_u32("tokenizer.ggml.unknown_token_id", 0xFFFFFFFFu);  // -1 stored unsigned
  Loaded l = load(w);
  ASSERT_EQ(l.status, 0);
  const Tokenizer &t = l.tok;
  EXPECT_EQ(t.pretokenizer, "tekken");
  EXPECT_EQ(t.pieces.size(), 6u);
  EXPECT_EQ(t.scores, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.token_types, (std::vector<int32_t>{1, 1, 1, 1, 3, 3}));
  EXPECT_EQ(t.bos_id, 4);
  EXPECT_EQ(t.eos_id, 5);
  EXPECT_EQ(t.unknown_id, -1);
  // No blank key was written, so the field keeps its default.
  EXPECT_EQ(t.blank_id, -1);
  // The first space divides a merge; further spaces stay on the right; a repeated
  // merge keeps its first rank.
  ASSERT_EQ(t.merge_ranks.size(), 3u);
  // The literal is split after \x1F because b is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(t.merge_ranks.at("a\x1F" "b"), 0);
  EXPECT_EQ(t.merge_ranks.at("a\x1F" "b c"), 1);
  EXPECT_EQ(t.merge_ranks.at("x\x1F" " y"), 2);
  // Two pieces with one text: the lower id keeps it, and both decode to it.
  EXPECT_EQ(t.piece_to_id("a"), 0);
  // Decoding goes by id, so id 3 works although looking up "a" gives 0.
  EXPECT_EQ(decode(t, {3}), "a");
}

TEST(TokenizerLoad, PretokenizerDefaultsToQwen2OnlyWhenAbsent) {
  // The key is missing here, while the file below holds it with an empty string, which must be
  // kept and not replaced by the default.
  EXPECT_EQ(load(vocabulary_file("gpt2", {"a"})).tok.pretokenizer, "qwen2");
  GgufWriter w = vocabulary_file("gpt2", {"a"});
  w.set_str("tokenizer.ggml.pre", "");
  Loaded l = load(w);
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.tok.pretokenizer, "");
}

TEST(TokenizerLoad, MergeWithoutSeparatorIsLoggedAndRefused) {
  // " x" does contain a space, but at the very start, which would leave the left half empty; it is
  // refused like the entries without one. The message counts from 0, so the entry after "a b" is
  // merge 1.
  for (const char *entry : {" x", "ab", "x"}) {
    LogCapture log;
    GgufWriter w = vocabulary_file("gpt2", {"a"});
    w.set_str_array("tokenizer.ggml.merges", {"a b", entry});
    EXPECT_EQ(load(w).status, SONARO_ERR_GGUF_LOAD) << entry;
    EXPECT_TRUE(log.contains(std::string("tokenizer.load: merge 1 has no space separator: \"") + entry + "\""))
        << log.dump();
  }
}

// With three pieces, id 2 is the last valid one and 3 the first refused. -1 stands for no id and
// passes, but other negative values do not. 0x80000000 turns negative as a 32-bit signed number
// and must still be refused, not taken for unset.
TEST(TokenizerLoad, SpecialIdsOutsideTheVocabularyAreRefused) {
  struct Case {
    const char *key;
    // 64 bits wide, to hold both -2 and 0x80000000 before the cast to the stored type.
    int64_t value;
    bool as_u32;
    int status;
  } cases[] = {
      {"tokenizer.ggml.eos_token_id", 2, false, 0},
      {"tokenizer.ggml.eos_token_id", 3, false, 4},
      {"tokenizer.ggml.bos_token_id", 1000000, true, 4},
      {"tokenizer.ggml.unknown_token_id", -2, false, 4},
      {"tokenizer.ggml.unknown_token_id", 0x80000000LL, true, 4},
      {"tokenizer.ggml.blank_token_id", 3, false, 4},
      {"tokenizer.ggml.blank_token_id", -1, false, 0},
  };
  for (const Case &c : cases) {
    LogCapture log;
    GgufWriter w = vocabulary_file("unigram", {"<unk>", "a", "b"});
    // Both integer types are written because load accepts either, and the range check has to hold
    // for both.
    if (c.as_u32) w.set_u32(c.key, static_cast<uint32_t>(c.value));
    else w.set_i32(c.key, static_cast<int32_t>(c.value));
    EXPECT_EQ(load(w).status, c.status) << c.key << " " << c.value;
    if (c.status != 0) {
      EXPECT_TRUE(log.contains("outside the vocabulary of 3 pieces")) << log.dump();
    }
  }
}

TEST(TokenizerDecode, SentencepiecePieces) {
  Tokenizer t;
  t.model_name = "unigram";
  t.set_vocabulary({"<unk>", kMarker + "Hello", kMarker + "world", "<0x41>", "<0x4a>", "<0x4G>", "<0x41", "x" + kMarker + "y"});
  t.unknown_id = 0;
  // Each marker becomes a space, and the one at the start of the text is kept.
  EXPECT_EQ(decode(t, {1, 2}), " Hello world");
  // A piece of the form <0xNN> stands for one byte, with hex digits in either case: 0x41 is A and
  // 0x4a is J.
  EXPECT_EQ(decode(t, {3, 4}), "AJ");
  // G is no hex digit and the other piece lacks its closing bracket, so both come out as literal
  // text.
  EXPECT_EQ(decode(t, {5, 6}), "<0x4G><0x41");
  EXPECT_EQ(decode(t, {7}), "x y");
  EXPECT_EQ(decode(t, {0}), "<unk>");  // special ids are not dropped
  // Ids outside the vocabulary are skipped without an error, and the valid one between them is
  // still decoded.
  EXPECT_EQ(decode(t, {-1, 1, 1000000}), " Hello");
  // A null pointer gives an empty text even with a positive count.
  EXPECT_EQ(t.decode(nullptr, 3), "");
  int32_t one = 1;
  EXPECT_EQ(t.decode(&one, 0), "");
}

TEST(TokenizerDecode, ByteLevelAndRawBytes) {
  Tokenizer bl;
  // In the byte alphabet U+0120 spells a space and U+010A a newline. The last piece is U+00C3
  // followed by U+00A9, which spell the bytes C3 A9, the UTF-8 form of U+00E9.
  ASSERT_EQ(bl.assign_byte_level({"\xC4\xA0hello", "\xC4\x8A", "\xE4\xB8\xAD", "\xC3\x83\xC2\xA9"}, {}), 0);
  EXPECT_EQ(decode(bl, {0, 1}), " hello\n");
  EXPECT_EQ(decode(bl, {2}), "\xE4\xB8\xAD");  // not in the byte alphabet: kept as it stands
  EXPECT_EQ(decode(bl, {3}), "\xC3\xA9");
  // Replacing the vocabulary leaves the kind as it was, so these pieces are still read as
  // byte-level ones. The malformed piece is accepted here and raises its error only when it is
  // decoded.
  bl.set_vocabulary({"ok", "\x80"});
  EXPECT_EQ(decode(bl, {0}), "ok");
  EXPECT_THROW(decode(bl, {1}), std::invalid_argument);

  Tokenizer raw;
  // The explicit length keeps the NUL from ending the string. The expected text below has 1 + 2 +
  // 2 + 1 = 6 bytes.
  ASSERT_EQ(raw.assign_raw_bytes({"a", " b", std::string("\0\xFF", 2)}, {}), 0);
  EXPECT_EQ(decode(raw, {0, 1, 2, 0}), std::string("a b\0\xFF" "a", 6));
}

TEST(TokenizerQueries, SpecialControlAndUnknown) {
  Tokenizer t;
  t.set_vocabulary({"a", "<unk>", "<|en|>", "[UNK]", "b"});
  // Without token types only the unknown id and the "<unk>" text count.
  EXPECT_TRUE(t.is_special(1));
  EXPECT_FALSE(t.is_special(3));
  EXPECT_FALSE(t.is_special(-1));
  EXPECT_FALSE(t.is_control(2));
  // Id 3 was not special a moment ago; naming it as the unknown id is enough to change that.
  t.unknown_id = 3;
  EXPECT_TRUE(t.is_special(3));
  // Type 3 marks a control piece and type 2 an unknown one; both count as special, and type 1 does
  // not.
  t.token_types = {1, 1, 3, 1, 2};
  EXPECT_TRUE(t.is_control(2));
  EXPECT_TRUE(t.is_special(2));
  EXPECT_TRUE(t.is_unknown(4));
  EXPECT_TRUE(t.is_special(4));
  EXPECT_FALSE(t.is_special(0));
  EXPECT_TRUE(t.has_type(0, 1));
  // There are five types, so id 5 is one past the end and must answer false instead of reading
  // there.
  EXPECT_FALSE(t.has_type(5, 1));
  EXPECT_FALSE(t.has_type(-1, 1));
  // The function returns a reference, and ids outside the vocabulary share one empty string, so
  // the addresses are equal.
  EXPECT_EQ(&t.id_to_piece(-1), &t.id_to_piece(99));
  EXPECT_EQ(t.id_to_piece(99), "");
}

TEST(TokenizerQueries, LookupAndInstallation) {
  Tokenizer t;
  t.set_vocabulary({"a", "b"});
  t.add_token("<|x|>", 7);
  t.add_token("a", 9);  // the vocabulary wins
  EXPECT_EQ(t.piece_to_id("a"), 0);
  EXPECT_EQ(t.piece_to_id("<|x|>"), 7);
  // Adding the same text again replaces its id.
  t.add_token("<|x|>", 8);
  EXPECT_EQ(t.piece_to_id("<|x|>"), 8);
  EXPECT_EQ(t.piece_to_id("c"), -1);
  t.bos_id = 1;
  t.set_vocabulary({"c"});  // ids and added tokens stay
  EXPECT_EQ(t.piece_to_id("c"), 0);
  // The entry with id 9 was kept all along, hidden behind the vocabulary piece with the same text
  // until that piece went away.
  EXPECT_EQ(t.piece_to_id("a"), 9);  // now only an added token
  EXPECT_EQ(t.piece_to_id("<|x|>"), 8);
  EXPECT_EQ(t.bos_id, 1);

  // The fields are filled first so that the refused call can be seen to leave them alone and the
  // accepted one to clear them.
  Tokenizer a;
  a.model_name = "gpt2";
  a.pretokenizer = "gpt2";
  a.scores = {1};
  a.merge_ranks.emplace("a\x1F" "b", 0);
  a.pieces = {"x"};
  EXPECT_EQ(a.assign_raw_bytes({}, {}), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(a.pieces, std::vector<std::string>{"x"});  // refused: nothing changed
  EXPECT_EQ(a.model_name, "gpt2");
  // The second argument carries the special ids; unknown_id and eos_id below come from it.
  ASSERT_EQ(a.assign_raw_bytes({"p", "q"}, {0, 1, 1, -1}), 0);
  EXPECT_EQ(a.kind, kTokenizerRawBytes);
  EXPECT_TRUE(a.model_name.empty() && a.pretokenizer.empty() && a.scores.empty() && a.merge_ranks.empty());
  EXPECT_EQ(a.unknown_id, 0);
  EXPECT_EQ(a.eos_id, 1);
  EXPECT_EQ(a.piece_to_id("q"), 1);
  // A raw-bytes vocabulary can encode without merges, unlike a byte-level one.
  EXPECT_TRUE(a.can_encode());
}

TEST(TokenizerQueries, CanEncode) {
  // The answer is false for sentencepiece models even when they loaded without error.
  Tokenizer sp = load(vocabulary_file("bpe", {"a"})).tok;
  EXPECT_FALSE(sp.can_encode());
  // A byte-level model is able to encode only once it has merges; the file below differs in having
  // one, along with its merged piece "ab".
  Tokenizer gpt2 = load(vocabulary_file("gpt2", {"a", "b"})).tok;
  EXPECT_FALSE(gpt2.can_encode());
  GgufWriter w = vocabulary_file("gpt2", {"a", "b", "ab"});
  w.set_str_array("tokenizer.ggml.merges", {"a b"});
  EXPECT_TRUE(load(w).tok.can_encode());
  Tokenizer bl;
  bl.assign_byte_level({"a"}, {});
  EXPECT_FALSE(bl.can_encode());  // decodes only
  EXPECT_FALSE(Tokenizer().can_encode());
}

}  // namespace
}  // namespace sonaro
