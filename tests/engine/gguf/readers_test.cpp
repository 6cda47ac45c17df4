// The GGUF key/value readers and the weight-tensor check, on files of our own writer.
#include "gguf/readers.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/handles.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace {

using parlivo::test::GgufWriter;
using parlivo::test::LogCapture;

// Frees the key/value context for the unique_ptr below, which does not call it on null. Tests get
// such a context from read() or sample(), pass the raw pointer to a reader, and check three
// things: the returned code, the output variable, and the log lines caught meanwhile. Outputs
// start with a marker value so that an unwanted write shows. The weight-tensor tests need no file
// and build their tensors directly in a ggml context.
struct GgufDeleter {
  void operator()(gguf_context *g) const { gguf_free(g); }
};
using Gguf = std::unique_ptr<gguf_context, GgufDeleter>;

// Only the metadata is parsed: no tensor context is asked for. The bytes die on return while the
// context lives on, so it must not depend on them.
Gguf read(const GgufWriter &w) {
  const std::vector<uint8_t> bytes = w.bytes();
  return Gguf(gguf_init_from_buffer(bytes.data(), bytes.size(), gguf_init_params{true, nullptr}));
}

// One set of keys serves the reader tests, each asking for a key by the right or the wrong type.
// "u" is the largest u32, which becomes -1 as a signed value, and "empty" separates an empty array
// from an absent one.
Gguf sample() {
  GgufWriter w;
  w.set_str("s", "text").set_u32("u", 4294967295u).set_u32("small", 7).set_i32("i", -3).set_f32("f", 0.5f);
  w.set_bool("b", true).set_i32_array("ai", {4, -5}).set_u32_array("au", {1}).set_i32_array("empty", {});
  w.set_str_array("as", {"en", "ro"});
  return read(w);
}

TEST(GgufTry, OutcomesByTypeAndOutputUntouchedOnWrongType) {
  Gguf g = sample();
  ASSERT_TRUE(g);
  std::string s = "keep";
  EXPECT_EQ(sonaro::gguf_try_string(g.get(), "s", s), sonaro::kGgufFound);
  EXPECT_EQ(s, "text");
  s = "keep";
  // Two failures in a row must both leave s alone, since it is compared once after them.
  EXPECT_EQ(sonaro::gguf_try_string(g.get(), "u", s), sonaro::kGgufWrongType);
  EXPECT_EQ(sonaro::gguf_try_string(g.get(), "missing", s), sonaro::kGgufAbsent);
  EXPECT_EQ(s, "keep");

  uint32_t u = 9;
  // The u32 reader is the stricter one: it refuses an i32, while the i32 reader further down takes
  // a u32.
  EXPECT_EQ(sonaro::gguf_try_u32(g.get(), "i", u), sonaro::kGgufWrongType);
  EXPECT_EQ(u, 9u);
  EXPECT_EQ(sonaro::gguf_try_u32(g.get(), "u", u), sonaro::kGgufFound);
  EXPECT_EQ(u, 4294967295u);

  float f = 2;
  EXPECT_EQ(sonaro::gguf_try_f32(g.get(), "u", f), sonaro::kGgufWrongType);
  EXPECT_EQ(sonaro::gguf_try_f32(g.get(), "f", f), sonaro::kGgufFound);
  EXPECT_EQ(f, 0.5f);

  // i32 accepts a u32 and reinterprets it.
  int32_t i = 1;
  EXPECT_EQ(sonaro::gguf_try_i32(g.get(), "u", i), sonaro::kGgufFound);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(sonaro::gguf_try_i32(g.get(), "i", i), sonaro::kGgufFound);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(sonaro::gguf_try_i32(g.get(), "f", i), sonaro::kGgufWrongType);
  // A null context counts as a file without the key.
  EXPECT_EQ(sonaro::gguf_try_i32(nullptr, "i", i), sonaro::kGgufAbsent);
}

TEST(GgufTry, ArraysReplaceTheWholeOutputOnlyWhenFound) {
  Gguf g = sample();
  std::vector<int32_t> ai{99};
  // Element types must match exactly here: an array of u32 is refused even though the scalar i32
  // reader accepts a u32.
  EXPECT_EQ(sonaro::gguf_read_i32_array(g.get(), "au", ai), sonaro::kGgufWrongType);
  EXPECT_EQ(sonaro::gguf_read_i32_array(g.get(), "i", ai), sonaro::kGgufWrongType);
  EXPECT_EQ(sonaro::gguf_read_i32_array(g.get(), "missing", ai), sonaro::kGgufAbsent);
  EXPECT_EQ(ai, std::vector<int32_t>{99});
  EXPECT_EQ(sonaro::gguf_read_i32_array(g.get(), "ai", ai), sonaro::kGgufFound);
  EXPECT_EQ(ai, (std::vector<int32_t>{4, -5}));
  // ai still holds two elements from the read before, so finding it empty proves that a stored
  // empty array replaces the old content.
  EXPECT_EQ(sonaro::gguf_read_i32_array(g.get(), "empty", ai), sonaro::kGgufFound);
  EXPECT_TRUE(ai.empty());

  std::vector<std::string> as{"old"};
  EXPECT_EQ(sonaro::gguf_read_string_array(g.get(), "ai", as), sonaro::kGgufWrongType);
  EXPECT_EQ(as, std::vector<std::string>{"old"});
  EXPECT_EQ(sonaro::gguf_read_string_array(g.get(), "as", as), sonaro::kGgufFound);
  EXPECT_EQ(as, (std::vector<std::string>{"en", "ro"}));
}

TEST(GgufRequire, MissingAndWrongTypeGiveFourWithAMessage) {
  Gguf g = sample();
  LogCapture log;
  int32_t n = 0;
  // The stored type is u32 but the output is an int32_t. The third argument is the prefix that the
  // error message must carry.
  EXPECT_EQ(sonaro::gguf_require_u32(g.get(), "small", "canary", n), 0);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(sonaro::gguf_require_u32(g.get(), "i", "canary", n), 4);
  EXPECT_TRUE(log.contains("canary: required KV \"i\" missing or wrong type")) << log.dump();
  // Every u32 is stored, as a signed 32-bit value: the caller's checks refuse negatives.
  EXPECT_EQ(sonaro::gguf_require_u32(g.get(), "u", "canary", n), 0);
  EXPECT_EQ(n, -1);
  // The key is looked for with its quotes, as the messages print it, so a successful read must
  // have logged nothing about it.
  EXPECT_FALSE(log.contains("\"u\"")) << log.dump();
  float f = 0;
  EXPECT_EQ(sonaro::gguf_require_f32(g.get(), "missing", "enc", f), 4);
  EXPECT_TRUE(log.contains("enc: required KV \"missing\" missing or wrong type"));
  std::string s;
  EXPECT_EQ(sonaro::gguf_require_string(g.get(), "s", "enc", s), 0);
  EXPECT_EQ(s, "text");
  for (const auto &line : log.lines()) EXPECT_EQ(line.level, SONARO_LOG_ERROR) << line.text;
}

TEST(GgufOptional, AbsentGivesTheDefaultSilentlyWrongTypeGivesFour) {
  Gguf g = sample();
  LogCapture log;
  bool b = false;
  // The default is the opposite of b's starting value, so the check shows that it was written.
  EXPECT_EQ(sonaro::gguf_optional_bool(g.get(), "missing", "m", true, b), 0);
  EXPECT_TRUE(b);
  // Here the default is false and the key holds true, so the stored value has to win.
  EXPECT_EQ(sonaro::gguf_optional_bool(g.get(), "b", "m", false, b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(log.lines().size(), 0u);
  EXPECT_EQ(sonaro::gguf_optional_bool(g.get(), "i", "m", false, b), 4);
  EXPECT_TRUE(log.contains("m: optional KV \"i\" has wrong type"));

  int32_t i = 0;
  EXPECT_EQ(sonaro::gguf_optional_i32(g.get(), "i", "m", 5, i), 0);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(sonaro::gguf_optional_i32(g.get(), "missing", "m", 5, i), 0);
  EXPECT_EQ(i, 5);
  log.clear();
  // gguf_try_i32 accepts this same key and gives -1, so the two i32 readers must not be swapped
  // for one another.
  EXPECT_EQ(sonaro::gguf_optional_i32(g.get(), "u", "m", 5, i), 4);  // a u32 is not an i32 here
  EXPECT_TRUE(log.contains("m: optional KV \"u\" has wrong type"));

  std::string s;
  EXPECT_EQ(sonaro::gguf_optional_string(g.get(), "missing", "m", "dflt", s), 0);
  EXPECT_EQ(s, "dflt");
  EXPECT_EQ(sonaro::gguf_optional_string(g.get(), "f", "m", "dflt", s), 4);
}

TEST(ModelLanguages, FoundListsReplaceAndAWrongTypeStopsWithFour) {
  struct TestModel : sonaro_model {};
  {
    GgufWriter w;
    w.set_str_array("general.languages", {"en", "ro"}).set_str_array("stt.translation.pairs", {"en>ro"});
    Gguf g = read(w);
    TestModel m;
    EXPECT_EQ(sonaro::read_model_languages(g.get(), &m), 0);
    ASSERT_EQ(m.caps.n_languages, 2);
    EXPECT_STREQ(m.caps.languages[1], "ro");
    // No key for target languages was written, so the list stays empty instead of being filled
    // from the general one.
    EXPECT_TRUE(m.target_languages.empty());
    EXPECT_TRUE(m.supports_translation_pair("en", "ro"));
    // A pair has a direction: "en>ro" does not allow ro to en.
    EXPECT_FALSE(m.supports_translation_pair("ro", "en"));
  }
  {
    GgufWriter w;
    w.set_i32_array("general.languages", {1, 2}).set_str_array("stt.translation.pairs", {"en>ro"});
    Gguf g = read(w);
    TestModel m;
    // The pairs in this file are well formed, yet they are not taken over, because the languages
    // are read first and their failure ends the call.
    EXPECT_EQ(sonaro::read_model_languages(g.get(), &m), 4);
    EXPECT_TRUE(m.languages.empty());
    EXPECT_TRUE(m.translation_pairs.empty());
    // A null argument gives 1, distinct from the 4 for a bad file.
    EXPECT_EQ(sonaro::read_model_languages(nullptr, &m), 1);
  }
}

TEST(CapabilityFlags, PresentBoolsSetAbsentKeepAndOtherTypesFail) {
  GgufWriter w;
  w.set_bool("stt.capability.translate", true).set_bool("stt.capability.streaming", false);
  Gguf g = read(w);
  sonaro_capabilities caps{};
  // Both flags start at 1 to tell the cases apart: lang_detect has no key and must stay 1, while
  // streaming is stored as false and must drop to 0.
  caps.lang_detect = 1;
  caps.streaming = 1;
  EXPECT_EQ(sonaro::read_capability_flags(g.get(), &caps), 0);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.lang_detect, 1);
  EXPECT_EQ(caps.streaming, 0);

  GgufWriter bad;
  // A u32 of 1 is not taken as true.
  bad.set_u32("stt.capability.lang_detect", 1);
  Gguf gb = read(bad);
  EXPECT_EQ(sonaro::read_capability_flags(gb.get(), &caps), 4);
  EXPECT_EQ(sonaro::read_capability_flags(nullptr, &caps), 1);
}

TEST(CheckWeightTensor, NameTypeAndShapeRules) {
  // With no_alloc set the context holds tensor headers without data, which is enough for checks on
  // name, type and shape.
  ggml_init_params ip{ggml_tensor_overhead() * 8, nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(ip), ggml_free);
  ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 512), "v");
  ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 512, 2), "m");
  ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 64, 3), "q");
  const std::vector<ggml_type> f32{GGML_TYPE_F32};

  // The message is compared whole, so its wording is part of what the test fixes.
  struct Case {
    const char *name;
    std::vector<ggml_type> types;
    std::vector<int64_t> ne;
    const char *message;  // null: accepted
  };
  // Missing trailing dimensions count as 1, so {512} and {512, 1, 1, 1} both fit "v", while {512}
  // fails on "m" because its ne[1] is 2. The expected shape needs one to four entries, and that is
  // checked before the sizes: {1, 2, 3, 4, 5} is reported for its length, not for 1 against 512.
  // An empty type list accepts no type.
  const Case cases[] = {
      {"v", f32, {512}, nullptr},
      {"v", f32, {512, 1, 1, 1}, nullptr},
      {"m", f32, {512}, "w: tensor \"m\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"m", f32, {512, 3}, "w: tensor \"m\" shape mismatch: expected ne[1]=3, got 2"},
      {"m", f32, {1, 2, 3, 4, 5}, "w: bad expected_ne size 5 for \"m\""},
      {"m", f32, {}, "w: bad expected_ne size 0 for \"m\""},
      {"nope", f32, {1}, "w: missing tensor \"nope\""},
      {"q", {GGML_TYPE_F32, GGML_TYPE_F16}, {64, 3}, "w: tensor \"q\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {"q", {}, {64, 3}, "w: tensor \"q\" type mismatch: expected one of {}, got q8_0"},
  };
  for (const Case &c : cases) {
    // A fresh capture for each case keeps the line counts below separate.
    LogCapture log;
    ggml_tensor *t = sonaro::check_weight_tensor(ctx.get(), c.name, c.types, c.ne, "w");
    if (c.message == nullptr) {
      EXPECT_NE(t, nullptr) << c.name;
      EXPECT_EQ(log.lines().size(), 0u) << log.dump();
    } else {
      EXPECT_EQ(t, nullptr) << c.message;
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].text, c.message);
      EXPECT_EQ(log.lines()[0].level, SONARO_LOG_ERROR);
    }
  }
}

TEST(CheckWeightTensor, TheTypeListStopsBeforeANameThatNoLongerFits) {
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(ip), ggml_free);
  ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "t");
  const std::vector<ggml_type> many(60, GGML_TYPE_Q8_0);  // "q8_0," x 60 = 300 characters
  LogCapture log;
  EXPECT_EQ(sonaro::check_weight_tensor(ctx.get(), "t", many, {4}, "w"), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string text = log.lines()[0].text;
  // The closing brace must be there even when the list is cut short, since the text between the
  // braces is measured.
  const std::string list = text.substr(text.find('{') + 1, text.find('}') - text.find('{') - 1);
  EXPECT_LE(list.size(), 191u);
  // 38 names take 38 x 4 characters plus 37 commas, 189 in all. One more would make 194, above the
  // limit of 191.
  EXPECT_EQ(list.size(), 38u * 5 - 1);  // 38 whole names and their commas
}

}  // namespace
