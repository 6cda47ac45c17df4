// The loading pieces the granite recognisers share: the front-end and decoder keys
// (both spellings of the decoder's), the batch norm folded per block, the published
// context limits and the opening of a load.
#include "blocks/granite_load.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "graph_helper.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace {

using parlivo::test::GgufWriter;
using parlivo::test::LogCapture;
namespace gl = sonaro::granite_load;

// Frees the gguf context when its owner goes away or is reassigned, which the tests rely on when
// they parse a second file into the same variable.
struct GgufDeleter {
  void operator()(gguf_context *g) const { gguf_free(g); }
};
using Gguf = std::unique_ptr<gguf_context, GgufDeleter>;

// Parses the writer's bytes from memory instead of a file on disk. The params ask for no tensor
// data and, through the null, for no ggml context, so the result serves key lookups only.
Gguf read(const GgufWriter &w) {
  const std::vector<uint8_t> bytes = w.bytes();
  return Gguf(gguf_init_from_buffer(bytes.data(), bytes.size(), gguf_init_params{true, nullptr}));
}

// Local target for read_frontend_keys, which fills any struct that has members of these names. The
// two optional names start as "unset", so a test can tell a default written by the reader from a
// member it left alone.
struct FrontendFields {
  std::string frontend_type, window, normalize, pad_mode = "unset", mel_norm = "unset";
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
};

// A complete set of the required keys. pad_mode and mel_norm are left out on purpose: the tests
// add them, or see what the reader does without them.
GgufWriter frontend_keys() {
  GgufWriter w;
  w.set_str("stt.frontend.type", "mel").set_u32("stt.frontend.sample_rate", 16000);
  w.set_u32("stt.frontend.num_mels", 80).set_u32("stt.frontend.n_fft", 512).set_u32("stt.frontend.win_length", 400);
  w.set_u32("stt.frontend.hop_length", 160).set_str("stt.frontend.window", "hann_periodic");
  w.set_str("stt.frontend.normalize", "per_utterance");
  return w;
}

TEST(GraniteLoadFrontendKeys, ReadsEveryKeyAndDefaultsTheOptionalNames) {
  Gguf g = read(frontend_keys());
  ASSERT_TRUE(g);
  FrontendFields hp;
  ASSERT_EQ(gl::read_frontend_keys(g.get(), "t", hp), 0);
  EXPECT_EQ(hp.frontend_type, "mel");
  EXPECT_EQ(hp.sample_rate, 16000);
  EXPECT_EQ(hp.num_mels, 80);
  EXPECT_EQ(hp.n_fft, 512);
  EXPECT_EQ(hp.win_length, 400);
  EXPECT_EQ(hp.hop_length, 160);
  EXPECT_EQ(hp.window, "hann_periodic");
  EXPECT_EQ(hp.normalize, "per_utterance");
  EXPECT_EQ(hp.pad_mode, "reflect");
  EXPECT_EQ(hp.mel_norm, "htk");

  // hp still holds "reflect" and "htk" from the first read, so this also shows that values present
  // in the file replace what the struct held.
  GgufWriter w = frontend_keys();
  w.set_str("stt.frontend.pad_mode", "constant").set_str("stt.frontend.mel_norm", "slaney");
  g = read(w);
  ASSERT_EQ(gl::read_frontend_keys(g.get(), "t", hp), 0);
  EXPECT_EQ(hp.pad_mode, "constant");
  EXPECT_EQ(hp.mel_norm, "slaney");
}

TEST(GraniteLoadFrontendKeys, AMissingOrMistypedKeyIsALoadErrorNamingIt) {
  struct Case {
    const char *key;
    bool as_string;  // the bad value: a string where a number belongs, else a number
  };
  // pad_mode and mel_norm are here too: an optional key may be absent, but one present with the
  // wrong type fails the load instead of falling back to its default.
  const Case cases[] = {
      {"stt.frontend.type", false},     {"stt.frontend.hop_length", true}, {"stt.frontend.normalize", false},
      {"stt.frontend.pad_mode", false}, {"stt.frontend.mel_norm", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // For the keys frontend_keys() already holds, the bad value is set after the good one, so the
    // case depends on the writer letting the later value win.
    GgufWriter w = frontend_keys();
    if (c.as_string)
      w.set_str(c.key, "x");
    else
      w.set_u32(c.key, 1);
    Gguf g = read(w);
    ASSERT_TRUE(g);
    LogCapture log;
    FrontendFields hp;
    EXPECT_EQ(gl::read_frontend_keys(g.get(), "t", hp), 4);
    EXPECT_TRUE(log.contains(c.key)) << log.dump();
  }
  // A required key left out.
  GgufWriter w;
  // Everything from num_mels on is absent, yet the log must name num_mels, the first missing key
  // in the order frontend_keys() writes them.
  w.set_str("stt.frontend.type", "mel").set_u32("stt.frontend.sample_rate", 16000);
  Gguf g = read(w);
  LogCapture log;
  FrontendFields hp;
  EXPECT_EQ(gl::read_frontend_keys(g.get(), "t", hp), 4);
  EXPECT_TRUE(log.contains("stt.frontend.num_mels")) << log.dump();
}

// Same role as FrontendFields, for read_decoder_keys. The numbers start at zero, and
// decoder_keys() writes no zeros, so a member the reader skips shows up as a mismatch.
struct DecoderFields {
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0,
          max_position_embeddings = 0, vocab_size = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0, rope_theta = 0, embedding_multiplier = 0, logits_scaling = 0, attention_multiplier = 0,
        residual_multiplier = 0;
  bool tie_word_embeddings = false;
};

// Writes one decoder's keys under prefix p, with the names of the two widths passed in because
// they differ between formats. No key for tied embeddings is written, so the reader has to use the
// default from its DecoderKeys.
GgufWriter decoder_keys(const std::string &p, const char *hidden, const char *intermediate) {
  GgufWriter w;
  w.set_u32(p + "n_layers", 2).set_u32(p + hidden, 64).set_u32(p + intermediate, 96).set_u32(p + "n_heads", 4);
  w.set_u32(p + "n_kv_heads", 2).set_u32(p + "head_dim", 16).set_str(p + "hidden_act", "silu");
  w.set_f32(p + "rms_norm_eps", 1e-5f).set_f32(p + "rope_theta", 10000.0f);
  w.set_u32(p + "max_position_embeddings", 4096).set_u32(p + "vocab_size", 300);
  w.set_f32(p + "embedding_multiplier", 12.0f).set_f32(p + "logits_scaling", 8.0f);
  w.set_f32(p + "attention_multiplier", 0.25f).set_f32(p + "residual_multiplier", 0.5f);
  return w;
}

TEST(GraniteLoadDecoderKeys, BothSpellingsAndTheirTieDefaults) {
  const gl::DecoderKeys spellings[] = {
      {"stt.granite.decoder.", "hidden_size", "intermediate_size", false},
      {"stt.granite_nar.text.", "hidden", "intermediate", true},
  };
  for (const gl::DecoderKeys &k : spellings) {
    SCOPED_TRACE(k.prefix);
    Gguf g = read(decoder_keys(k.prefix, k.hidden, k.intermediate));
    ASSERT_TRUE(g);
    DecoderFields hp;
    // Starts from the opposite of the expected default, so the check below passes only if the
    // reader assigns the member. With a default of false it starts as true.
    hp.tie_word_embeddings = !k.tie_default;
    ASSERT_EQ(gl::read_decoder_keys(g.get(), "t", k, hp), 0);
    EXPECT_EQ(hp.dec_n_layers, 2);
    EXPECT_EQ(hp.dec_hidden, 64);
    EXPECT_EQ(hp.dec_intermediate, 96);
    EXPECT_EQ(hp.dec_n_heads, 4);
    EXPECT_EQ(hp.dec_n_kv_heads, 2);
    EXPECT_EQ(hp.dec_head_dim, 16);
    EXPECT_EQ(hp.dec_hidden_act, "silu");
    EXPECT_EQ(hp.rms_norm_eps, 1e-5f);
    EXPECT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_EQ(hp.max_position_embeddings, 4096);
    EXPECT_EQ(hp.tie_word_embeddings, k.tie_default);
    EXPECT_EQ(hp.vocab_size, 300);
    EXPECT_EQ(hp.embedding_multiplier, 12.0f);
    EXPECT_EQ(hp.logits_scaling, 8.0f);
    EXPECT_EQ(hp.attention_multiplier, 0.25f);
    EXPECT_EQ(hp.residual_multiplier, 0.5f);

    // The other format's spelling of the width is not read as this one's.
    const gl::DecoderKeys &other = &k == &spellings[0] ? spellings[1] : spellings[0];
    // Only the width names are swapped and the prefix stays. In the first pass the file holds
    // stt.granite.decoder.hidden, and the error must name stt.granite.decoder.hidden_size.
    g = read(decoder_keys(k.prefix, other.hidden, other.intermediate));
    LogCapture log;
    EXPECT_EQ(gl::read_decoder_keys(g.get(), "t", k, hp), 4);
    EXPECT_TRUE(log.contains(std::string(k.prefix) + k.hidden)) << log.dump();
  }
}

// Every block's scale = weight / sqrt(var + 1e-5) and shift = bias - mean * scale.
TEST(GraniteLoadBatchNorm, EveryBlockFoldedAndANegativeVarianceRefusedBeforeAnythingIsMade) {
  blocks_test::GraphRun run;
  const int64_t C = 3;
  auto vec = [&](std::vector<float> v) { return run.weight(blocks_test::Array{{C}, std::move(v)}); };
  std::vector<sonaro::granite_conformer::BlockWeights> blocks(2);
  // The zero variance in var0 exercises the epsilon: with weight -1, bias 1 and mean 2, scale is
  // -1 / sqrt(1e-5), about -316.23, and shift is 1 + 632.46, about 633.46.
  const std::vector<float> var0 = {0.5f, 2.0f, 0.0f}, var1 = {1.0f, 3.0f, 4.0f};
  blocks[0].bn_w = vec({1.0f, 2.0f, -1.0f});
  blocks[0].bn_b = vec({0.0f, 0.5f, 1.0f});
  blocks[0].bn_running_mean = vec({0.25f, -1.0f, 2.0f});
  blocks[0].bn_running_var = vec(var0);
  blocks[1].bn_w = vec({0.5f, 0.5f, 0.5f});
  blocks[1].bn_b = vec({1.0f, 2.0f, 3.0f});
  blocks[1].bn_running_mean = vec({0.0f, 1.0f, -1.0f});
  blocks[1].bn_running_var = vec(var1);
  // vec() only queues values, so the weights must be allocated and uploaded before the fold can
  // read them.
  ASSERT_TRUE(run.allocate_weights());

  // The fold hands back its context and buffer through these two, and the caller frees both. The
  // folded tensors are gone after that.
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ASSERT_EQ(gl::fold_block_norms(blocks, C, run.backend(), "t", ctx, buffer), 0);
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> w[] = {{1.0f, 2.0f, -1.0f}, {0.5f, 0.5f, 0.5f}};
  const std::vector<float> b[] = {{0.0f, 0.5f, 1.0f}, {1.0f, 2.0f, 3.0f}};
  const std::vector<float> mean[] = {{0.25f, -1.0f, 2.0f}, {0.0f, 1.0f, -1.0f}};
  const std::vector<float> var[] = {var0, var1};
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(blocks[i].bn_scale, nullptr);
    ASSERT_NE(blocks[i].bn_shift, nullptr);
    std::vector<float> scale(C), shift(C);
    ggml_backend_tensor_get(blocks[i].bn_scale, scale.data(), 0, C * sizeof(float));
    ggml_backend_tensor_get(blocks[i].bn_shift, shift.data(), 0, C * sizeof(float));
    for (int64_t j = 0; j < C; ++j) {
      // The expected values are worked out in double from host copies of the inputs. The shift's
      // tolerance has a 1 added to its scale because bias and mean * scale can nearly cancel,
      // which makes a purely relative bound too tight.
      const double s = w[i][j] / std::sqrt(static_cast<double>(var[i][j]) + 1e-5);
      EXPECT_NEAR(scale[j], s, 1e-5 * std::fabs(s)) << i << "," << j;
      EXPECT_NEAR(shift[j], b[i][j] - mean[i][j] * s, 1e-5 * (1 + std::fabs(mean[i][j] * s))) << i << "," << j;
    }
  }
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);

  // A negative running variance in the last block: nothing is made, the first block's
  // slots stay as they were.
  float negative = -0.5f;
  // The offset is in bytes, so this replaces element 1 of the last block's variance, 3.0, and
  // leaves the other two valid.
  ggml_backend_tensor_set(blocks[1].bn_running_var, &negative, sizeof(float), sizeof(float));
  // The old pointers refer to tensors freed with ctx above. Clearing them also makes the null
  // check on block 0 meaningful: that block is valid, so folding it before checking the last one
  // would fill its slots.
  for (auto &blk : blocks) blk.bn_scale = blk.bn_shift = nullptr;
  ctx = nullptr;
  buffer = nullptr;
  LogCapture log;
  EXPECT_EQ(gl::fold_block_norms(blocks, C, run.backend(), "owner_x", ctx, buffer), 4);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(blocks[0].bn_scale, nullptr);
  EXPECT_TRUE(log.contains("owner_x")) << log.dump();

  // No blocks: nothing to fold, nothing made.
  std::vector<sonaro::granite_conformer::BlockWeights> none;
  EXPECT_EQ(gl::fold_block_norms(none, C, run.backend(), "t", ctx, buffer), 0);
  EXPECT_EQ(ctx, nullptr);
}

// In the usable case 1024 - 320 leaves 704 tokens, which is 234 whole windows of 3. A window is 15
// * 2 * 160 = 4800 samples or 300 ms, so the limit is 70200 ms. The division comes first, so the 2
// tokens left over buy no audio. When the reserve takes the whole context the audio limit is 0,
// but the context limits are still published.
TEST(GraniteLoadLimits, PublishedFromTheAudioTokenRateAndTheContext) {
  struct Case {
    const char *name;
    gl::AudioTokenRate rate;
    int64_t max_positions, audio_reserve;
    int64_t max_audio_ms;  // expected
    bool context;          // limits published
    double frame_ms;
  };
  // 3 tokens for 15 stacked frames of 2 x 160 samples at 16 kHz: a token every 100 ms.
  const Case cases[] = {
      {"usable", {3, 15, 160, 16000}, 1024, 320, (1024 - 320) / 3 * 15 * 160 * 2000 / 16000, true, 100.0},
      {"context within the reserve", {3, 15, 160, 16000}, 256, 256, 0, true, 100.0},
      {"no context", {3, 15, 160, 16000}, 0, 256, 0, false, 0.0},
      {"no window", {3, 0, 160, 16000}, 1024, 256, 0, false, 0.0},
      {"no tokens a window", {0, 15, 160, 16000}, 1024, 256, 0, false, 0.0},
      {"no hop", {3, 15, 0, 16000}, 1024, 256, 0, false, 0.0},
      {"no sample rate", {3, 15, 160, 0}, 1024, 256, 0, false, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sonaro_model m;
    // A nonzero start, so the cases that expect 0 show that the field is written even when no
    // limits can be derived.
    m.caps.max_audio_ms = 99;
    gl::publish_limits(m, c.rate, c.max_positions, c.audio_reserve, 64, 1234);
    EXPECT_EQ(m.caps.max_audio_ms, c.max_audio_ms);
    EXPECT_EQ(m.limits.has_decoder_context, c.context);
    if (!c.context) continue;
    EXPECT_EQ(m.limits.max_n_ctx, c.max_positions);
    EXPECT_EQ(m.limits.prompt_tokens_reserved, 64);
    // Expected to be 256 for both audio reserves, 320 and 256, so it does not follow from that
    // argument.
    EXPECT_EQ(m.limits.output_tokens_reserved, 256);
    EXPECT_DOUBLE_EQ(m.limits.frame_ms, c.frame_ms);
    EXPECT_EQ(m.limits.kv_elements_per_token, 1234);
  }
}

}  // namespace
