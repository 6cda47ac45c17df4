// Loading of ecapa_tdnn files: keys and their rules, the label table, weight checks,
// Q8_0 widening and the derived first-layer weight.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "ecapa_helper.h"
#include "config/switches.h"
#include "support/log_capture.h"

namespace ecapa_test {
namespace {

using parlivo::test::LogCapture;
using parlivo::test::TempDir;
namespace et = sonaro::ecapa_tdnn;

// The cast checks nothing, so m must hold a model that was loaded from an ecapa_tdnn file.
const et::Model &model_of(const ModelPtr &m) { return *static_cast<const et::Model *>(m.get()); }

// Reads a tensor through its backend and returns its values as F32, in storage order. Anything
// that is not F32 is taken to be F16, so a tensor of another type must not be passed.
std::vector<float> tensor_values(const ggml_tensor *t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
  } else {
    std::vector<ggml_fp16_t> h(out.size());
    ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
    ggml_fp16_to_fp32_row(h.data(), out.data(), static_cast<int64_t>(out.size()));
  }
  return out;
}

TEST(EcapaLoad, TinyFileLoadsAsLanguageIdentifier) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, EcapaDesc{}, m), SONARO_OK);
  const et::Model &model = model_of(m);
  EXPECT_EQ(model.variant, "lang-id-voxlingua107-ecapa");  // no stt.variant key
  EXPECT_EQ(model.roles, static_cast<uint32_t>(SONARO_ROLE_LANGID));
  EXPECT_TRUE(sonaro_model_supports(m.get(), 3));
  EXPECT_EQ(model.hp.n_labels, 5);
  EXPECT_EQ(model.hp.kpad(), 64);  // 12 mels x 5 taps, rounded up to 32

  const sonaro::LanguageLabelTable *labels = et::info(m.get());
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->codes, (std::vector<std::string>{"en", "ro", "de", "fr", "es"}));
  EXPECT_EQ(labels->names[1], "Romanian");
  // Codes and aliases share one index that leads to the label's position: "rum" finds 1, the place
  // of "ro". Lookup keeps case, so "EN" is absent.
  EXPECT_EQ(labels->index.at("rum"), 1);
  EXPECT_EQ(labels->index.at("eng"), 0);
  EXPECT_EQ(labels->index.count("EN"), 0u);

  sonaro_langid_session *s = nullptr;
  EXPECT_EQ(sonaro_session_init(m.get(), nullptr, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(sonaro_langid_session_init(m.get(), nullptr, &s), SONARO_OK);
  sonaro_langid_session_free(s);
}

TEST(EcapaLoad, DerivedIm2colWeightHoldsEveryTapOfEveryChannel) {
  TempDir dir;
  EcapaFile f{EcapaDesc{}};
  // Taken from the file object, not from the loaded model, so the expectation does not depend on
  // the loader under test.
  const std::vector<float> W = f.stored("blk.0.conv.weight");  // [tap][channel][mel]
  ModelPtr m;
  ASSERT_EQ(load(dir, f, m), SONARO_OK);
  const et::Model &model = model_of(m);
  const std::vector<float> d = tensor_values(model.t.conv0_im2col);
  const int M = 12, Ch = 16, k = 5, kpad = 64;
  ASSERT_EQ(d.size(), static_cast<size_t>(kpad * Ch));
  for (int c = 0; c < Ch; ++c) {
    // The file orders the weight by tap, then channel, then mel; the derived one keeps all taps of
    // a channel together in one row of 64. For channel 2, tap 1, mel 3, d[2 * 64 + 12 + 3] =
    // d[143] must equal W[(16 + 2) * 12 + 3] = W[219].
    for (int i = 0; i < k; ++i)
      for (int mel = 0; mel < M; ++mel)
        ASSERT_EQ(d[c * kpad + i * M + mel], W[(i * Ch + c) * M + mel]) << c << " " << i << " " << mel;
    // Columns 60 to 63 only pad the row and must be zero, so that whatever stands in the padded
    // input columns adds nothing to the product.
    for (int col = M * k; col < kpad; ++col) ASSERT_EQ(d[c * kpad + col], 0.0f);
  }
}

TEST(EcapaLoad, DerivedRes2WeightsHoldEveryTapOfEveryUnit) {
  // The seven units of a block are joined in one tensor, which has a single type. It is F16 when
  // the units are stored as F16, but one F16 unit among F32 ones gives F32, which holds F16 values
  // exactly while the reverse would round.
  struct Case {
    const char *what;
    ggml_type stored;
    bool one_f16;  // blk.2.res2.3 alone stored as F16
    ggml_type derived;
  };
  // A band is 16 / 8 = 2 channels wide, and each unit has 3 taps.
  const int w = 2, k = 3;
  for (const Case c : {Case{"F32", GGML_TYPE_F32, false, GGML_TYPE_F32},
                       Case{"F16", GGML_TYPE_F16, false, GGML_TYPE_F16},
                       Case{"one F16 unit among F32", GGML_TYPE_F32, true, GGML_TYPE_F32}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    EcapaDesc desc;
    desc.conv_type = c.stored;
    EcapaFile f{desc};
    const std::string odd = "blk.2.res2.3.conv.weight";
    // Declared outside the if because gguf keeps only the pointer given to gguf_set_tensor_data;
    // the values must still be there when load writes the file.
    std::vector<ggml_fp16_t> half;
    if (c.one_f16) {
      const std::vector<float> v = f.stored(odd);
      half.resize(v.size());
      ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
      gguf_set_tensor_type(f.gguf(), odd.c_str(), GGML_TYPE_F16);
      gguf_set_tensor_data(f.gguf(), odd.c_str(), half.data());
    }
    ModelPtr m;
    ASSERT_EQ(load(dir, f, m), SONARO_OK);
    for (int b = 0; b < 3; ++b) {
      const ggml_tensor *t = model_of(m).t.res2_im2col[b];
      EXPECT_EQ(t->type, c.derived);
      const std::vector<float> d = tensor_values(t);
      // 2 outputs * 3 taps * 2 inputs * 7 units = 84 values; there are seven units for eight bands
      // because band 0 passes unchanged.
      ASSERT_EQ(d.size(), static_cast<size_t>(w * k * w * 7));
      for (int j = 0; j < 7; ++j) {
        const std::string name = "blk." + std::to_string(b + 1) + ".res2." + std::to_string(j) + ".conv.weight";
        std::vector<float> W = f.stored(name);  // [tap][out][in]
        // The replaced unit was rounded to F16 on its way into the file, so its expected values
        // are rebuilt from the halves; the original F32 values need not match exactly.
        if (name == odd && c.one_f16) ggml_fp16_to_fp32_row(half.data(), W.data(), static_cast<int64_t>(W.size()));
        // Units follow one another by output row, with the taps of a row side by side. For unit 3,
        // output 1, tap 2, input 0, d[(3 * 2 + 1) * 6 + 2 * 2 + 0] = d[46] must equal W[(2 * 2 +
        // 1) * 2 + 0] = W[10].
        for (int o = 0; o < w; ++o)
          for (int i = 0; i < k; ++i)
            for (int in = 0; in < w; ++in)
              ASSERT_EQ(d[(j * w + o) * w * k + i * w + in], W[(i * w + o) * w + in]) << name << " " << o << " " << i;
      }
    }
  }
}

// One way to spoil a valid file: change edits the keys before the file is written, and message is
// a piece of the log text that names the rule broken.
struct KeyCase {
  const char *what;
  std::function<void(gguf_context *)> change;
  const char *message;
};

// Replaces the key, whatever its old length or type. gguf copies the array, so v may end with this
// call.
void set_i32s(gguf_context *g, const char *key, std::vector<int32_t> v) {
  gguf_set_arr_data(g, key, GGUF_TYPE_INT32, v.data(), v.size());
}

TEST(EcapaLoad, BrokenKeysAndShapesAreRefusedWithTheirMessage) {
  // Each case breaks one rule and satisfies those checked before it. The channels 1020 with 3060,
  // for instance, keep equal blocks and the factor of three, and fail only because 1020 is not a
  // multiple of 8. The widths 5 and 9 are valid as keys and fail later, against the stored
  // tensors. With 13 mels the filterbank should hold 13 * (400 / 2 + 1) = 2613 values.
  const KeyCase cases[] = {
      {"sample rate as i32", [](gguf_context *g) { gguf_set_val_i32(g, "stt.frontend.sample_rate", 16000); },
       "required KV \"stt.frontend.sample_rate\" missing or wrong type"},
      {"sample rate", [](gguf_context *g) { gguf_set_val_u32(g, "stt.frontend.sample_rate", 8000); },
       "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
      {"zero mels", [](gguf_context *g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 0); },
       "frontend dimensions must be positive (n_fft=400 hop_length=160 win_length=400 num_mels=0)"},
      {"window longer than frame", [](gguf_context *g) { gguf_set_val_u32(g, "stt.frontend.win_length", 401); },
       "frontend win_length (401) > n_fft (400)"},
      {"window", [](gguf_context *g) { gguf_set_val_str(g, "stt.frontend.window", "hann"); },
       "unsupported front end (window=hann pad_mode=constant normalize=sentence_mean)"},
      {"missing key", [](gguf_context *g) { gguf_remove_key(g, "stt.ecapa_tdnn.asp_eps"); },
       "required KV \"stt.ecapa_tdnn.asp_eps\" missing or wrong type"},
      {"stage array as u32",
       [](gguf_context *g) {
         // Five entries, the right count, so that only the element type can be the reason for the
         // refusal.
         const uint32_t v[5] = {1, 1, 1, 1, 1};
         gguf_set_arr_data(g, "stt.ecapa_tdnn.dilations", GGUF_TYPE_UINT32, v, 5);
       },
       "required KV \"stt.ecapa_tdnn.dilations\" missing or not an int32 array"},
      {"four stages", [](gguf_context *g) { set_i32s(g, "stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3}); },
       "KV \"stt.ecapa_tdnn.kernel_sizes\" has 4 entries, expected 5"},
      {"even kernel", [](gguf_context *g) { set_i32s(g, "stt.ecapa_tdnn.kernel_sizes", {5, 3, 4, 3, 1}); },
       "stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
      {"zero dilation", [](gguf_context *g) { set_i32s(g, "stt.ecapa_tdnn.dilations", {0, 2, 3, 4, 1}); },
       "stage 0 needs an odd kernel and positive dilation (k=5 d=0)"},
      {"aggregation kernel", [](gguf_context *g) { set_i32s(g, "stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 3}); },
       "MFA stage must be k=1 d=1, got k=3 d=1"},
      {"block channels", [](gguf_context *g) { set_i32s(g, "stt.ecapa_tdnn.channels", {16, 16, 24, 16, 48}); },
       "channels[2] = 24 differs from channels[0] = 16"},
      {"aggregation channels", [](gguf_context *g) { set_i32s(g, "stt.ecapa_tdnn.channels", {16, 16, 16, 16, 32}); },
       "MFA channels 32 must equal 3 x block channels 16"},
      {"channels not divisible",
       [](gguf_context *g) { set_i32s(g, "stt.ecapa_tdnn.channels", {1020, 1020, 1020, 1020, 3060}); },
       "res2net_scale must be 8 and divide channels[0] (got 8, 1020)"},
      {"scale", [](gguf_context *g) { gguf_set_val_u32(g, "stt.ecapa_tdnn.res2net_scale", 4); },
       "res2net_scale must be 8 and divide channels[0] (got 4, 16)"},
      {"zero bottleneck", [](gguf_context *g) { gguf_set_val_u32(g, "stt.ecapa_tdnn.se_channels", 0); },
       "bottleneck and embedding widths must lie in 1..1048576 (se_channels=0"},
      {"zero embedding", [](gguf_context *g) { gguf_set_val_u32(g, "stt.ecapa_tdnn.embedding_dim", 0); },
       "embedding_dim=0"},
      {"bottleneck of other width", [](gguf_context *g) { gguf_set_val_u32(g, "stt.ecapa_tdnn.se_channels", 5); },
       "tensor \"blk.1.se.c1.weight\" shape mismatch: expected ne[1]=5, got 4"},
      {"embedding of other width", [](gguf_context *g) { gguf_set_val_u32(g, "stt.ecapa_tdnn.embedding_dim", 9); },
       "tensor \"fc.weight\" shape mismatch: expected ne[1]=9, got 8"},
      {"no names", [](gguf_context *g) { gguf_remove_key(g, "stt.langid.labels.names"); },
       "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
      {"aliases of another type", [](gguf_context *g) { set_i32s(g, "stt.langid.labels.aliases", {1}); },
       "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
      {"filterbank of other size", [](gguf_context *g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 13); },
       "frontend.mel_filterbank missing or unreadable (expected 2613 f32 values)"},
  };
  // The status is the same for each case, so the message is what shows that the intended check
  // refused the file. A new file object per case keeps one change from reaching the next.
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    EcapaFile f{EcapaDesc{}};
    c.change(f.gguf());
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(EcapaLoad, MissingAndMistypedTensorsAreRefused) {
  {
    TempDir dir;
    EcapaFile f{EcapaDesc{}};
    // Takes out one small tensor deep inside a block; the message has to name exactly that one.
    f.drop("blk.2.res2.6.bn.shift");
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("missing tensor \"blk.2.res2.6.bn.shift\"")) << log.dump();
  }
  {
    // The first convolution accepts F32 and F16 only.
    TempDir dir;
    EcapaDesc d;
    // BF16 is as wide as F16, so a check by size alone would let it through.
    d.conv_type = GGML_TYPE_BF16;
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load(dir, d, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("tensor \"blk.0.conv.weight\" type mismatch: expected one of {f32,f16}, got bf16"))
        << log.dump();
  }
}

TEST(EcapaLoad, LabelTableRules) {
  struct Case {
    std::vector<std::string> codes, names, aliases;
    const char *message;  // null: accepted
  };
  // A row with null must be accepted, the others refused. An alias has to point at a code, not at
  // another alias, so "x=rum" fails although "rum" is known by then. An alias may not repeat a
  // code or an earlier alias either, even where the target is valid.
  const Case cases[] = {
      {{"en", "ro"}, {"English", "Romanian"}, {}, nullptr},
      {{"en", "ro"}, {"English", "Romanian"}, {"rum=ro", "ron=ro"}, nullptr},
      {{}, {}, {}, "ecapa_tdnn: label table: 0 codes vs 0 names"},
      {{"en"}, {"English", "Romanian"}, {}, "label table: 1 codes vs 2 names"},
      {{"en", ""}, {"English", "x"}, {}, "label table: empty code at index '1'"},
      {{"en", "en"}, {"a", "b"}, {}, "label table: duplicate code 'en'"},
      {{"en", "ro"}, {"a", "b"}, {"rum"}, "label table: malformed alias (want alias=code) 'rum'"},
      {{"en", "ro"}, {"a", "b"}, {"=ro"}, "malformed alias (want alias=code) '=ro'"},
      {{"en", "ro"}, {"a", "b"}, {"rum="}, "malformed alias (want alias=code) 'rum='"},
      {{"en", "ro"}, {"a", "b"}, {"rum=ro", "x=rum"}, "alias names an unknown code 'x=rum'"},
      {{"en", "ro"}, {"a", "b"}, {"en=ro"}, "alias collides with a code or another alias 'en=ro'"},
      {{"en", "ro"}, {"a", "b"}, {"rum=ro", "rum=en"}, "alias collides with a code or another alias 'rum=en'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    sonaro::LanguageLabelTable t;
    // A marker from before the call, which shows whether a refused table has touched the output.
    t.codes = {"old"};
    LogCapture log;
    const int st = et::build_label_table(c.codes, c.names, c.aliases, "ecapa_tdnn", t);
    if (c.message == nullptr) {
      ASSERT_EQ(st, 0);
      EXPECT_EQ(t.codes, c.codes);
      // Two codes and two aliases make four index entries, since each alias gets a key of its own.
      EXPECT_EQ(t.index.size(), c.codes.size() + c.aliases.size());
      // The part before '=' is the key; the accepted aliases all point at "ro", hence position 1.
      for (const std::string &a : c.aliases) EXPECT_EQ(t.index.at(a.substr(0, a.find('='))), 1);
    } else {
      EXPECT_EQ(st, 4);
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
      EXPECT_EQ(t.codes, std::vector<std::string>{"old"});  // left as it was
    }
  }
}

TEST(EcapaLoad, Q8WeightsAreWidenedToTheirF16Values) {
  TempDir dir;
  EcapaDesc d;
  // Q8_0 packs values in blocks of 32, so a row has to be a multiple of 32 to be stored that way;
  // the default width of 16 would not do. The last entry stays three times the block width.
  d.channels = {32, 32, 32, 32, 96};
  d.linear_type = GGML_TYPE_Q8_0;
  EcapaFile f{d};
  LogCapture log;
  ModelPtr m;
  ASSERT_EQ(load(dir, f, m), SONARO_OK) << log.dump();
  const et::Model &model = model_of(m);
  // Rows of 32 or 96: tdnn1/2 and se.c1 of each block, the three aggregation weights,
  // the three pooling inputs and fc; the narrower ones stay F32 in the file.
  EXPECT_EQ(model.widened, 3 * 3 + 3 + 3 + 1);
  EXPECT_TRUE(log.contains("ecapa_tdnn: 16 Q8_0 weights widened to F16 at load")) << log.dump();
  for (const char *name : {"mfa.w2.weight", "blk.3.tdnn1.weight", "fc.weight"}) {
    SCOPED_TRACE(name);
    const ggml_tensor *t = ggml_get_tensor(model.weights, name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, GGML_TYPE_F16);
    std::vector<float> expect = f.stored(name);  // the Q8_0 values
    std::vector<ggml_fp16_t> h(expect.size());
    // The expected values take the same way as the loaded ones, from Q8_0 to F16 and back to F32.
    // Widening rounds once more, so a direct comparison with the Q8_0 values would fail on those
    // that F16 cannot hold.
    ggml_fp32_to_fp16_row(expect.data(), h.data(), static_cast<int64_t>(h.size()));
    ggml_fp16_to_fp32_row(h.data(), expect.data(), static_cast<int64_t>(h.size()));
    EXPECT_EQ(tensor_values(t), expect);
  }
}

// First the choice of worker count, then the result: 127 still stays with one worker, while 128
// gets two if the default thread count allows it. Whatever the split, the output must be the same
// bits as a single pass gives.
TEST(EcapaLoad, WideningSplitsLargeTensorsOverThreads) {
  EXPECT_EQ(et::widen_workers(1), 1);
  EXPECT_EQ(et::widen_workers(127), 1);
  EXPECT_EQ(et::widen_workers(128), std::min(2, sonaro::default_thread_count(8)));
  EXPECT_EQ(et::widen_workers(100000), sonaro::default_thread_count(8));
  // Counts of 32-value blocks: 127 blocks are 4064 values, 1000 are 32000.
  for (int64_t nb : {int64_t{3}, int64_t{127}, int64_t{1000}}) {
    SCOPED_TRACE(nb);
    std::vector<float> v(static_cast<size_t>(nb * 32));
    // The sine does not repeat from block to block, so a block written to the wrong place changes
    // the result.
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, nb * 32));
    // The whole buffer is quantized as one row, starting at 0 and without an importance matrix.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, 1, nb * 32, nullptr);
    std::vector<float> f(v.size());
    // ggml's own conversion to F32, then to F16 below, serves as the reference for widen_q8_0.
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), f.data(), nb * 32);
    std::vector<ggml_fp16_t> expect(v.size()), got(v.size());
    ggml_fp32_to_fp16_row(f.data(), expect.data(), nb * 32);
    et::widen_q8_0(q.data(), got.data(), nb * 32);
    // Compared as bytes, so a single differing bit in any half fails, be it at a seam between two
    // workers' parts or at the end of the buffer.
    EXPECT_EQ(std::memcmp(got.data(), expect.data(), got.size() * sizeof(ggml_fp16_t)), 0);
  }
}

}  // namespace
}  // namespace ecapa_test
