// Loading granite_speech_nar model files: what the load fills and publishes, the
// shapes it accepts, and every file it refuses with status 4 and a message.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/granite_speech_nar/model.h"
#include "ggml-backend.h"
#include "granite_nar_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;
using tools::GraniteNarDesc;
using Model = sonaro::granite_nar::GraniteNarModel;

const Model &model_of(const ModelPtr &m) { return *static_cast<const Model *>(m.get()); }

TEST(GraniteNarLoad, FillsTheModelAndPublishesItsLimits) {
  TempDir dir;
  GraniteNarDesc d;
  d.block_size = 15;
  d.downsample = 5;
  FileDesc f = tools::build_granite_nar(d);
  f.set("stt.granite_nar.text.eos_id", 7u);  // the tokenizer's end id wins
  f.erase_key("stt.granite_nar.encoder.bpe_blank_id");
  LogCapture log;
  ModelPtr m;
  ASSERT_EQ(load_granite_nar(dir, f, m), SONARO_OK) << log.dump();
  EXPECT_EQ(log.count("required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"), 1u);
  EXPECT_STREQ(sonaro_model_variant(m.get()), "granite-speech-nar");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_FALSE(caps.translate);
  // floor(3840 / 3) x 15 x 160 x 2000 / 16000 ms; one audio token stands for 100 ms.
  EXPECT_EQ(caps.max_audio_ms, 384000);
  EXPECT_TRUE(sonaro_model_supports(m.get(), 3));
  const Model &gm = model_of(m);
  EXPECT_TRUE(gm.limits.has_decoder_context);
  EXPECT_EQ(gm.limits.max_n_ctx, 4096);
  EXPECT_EQ(gm.limits.prompt_tokens_reserved, 0);
  EXPECT_EQ(gm.limits.output_tokens_reserved, 256);
  EXPECT_DOUBLE_EQ(gm.limits.frame_ms, 100.0);
  EXPECT_EQ(gm.limits.kv_elements_per_token, 2 * 1 * 1 * 4);
  EXPECT_EQ(gm.hparams.eos_id, 1);
  EXPECT_EQ(gm.hparams.bos_id, 0);
  EXPECT_EQ(gm.hparams.bpe_blank_id, 0);
  EXPECT_EQ(gm.hparams.layer_indices, std::vector<int32_t>{-1});
  ASSERT_EQ(gm.weights.enc_blocks.size(), 2u);
  ASSERT_TRUE(gm.frontend.has_value());
  ASSERT_NE(gm.weights.dec_blocks[0].gate_up, nullptr);
  for (const auto &b : gm.weights.enc_blocks) {
    const int64_t n = ggml_nelements(b.bn_scale);
    ASSERT_EQ(n, 32);
    std::vector<float> g(n), var(n), scale(n);
    ggml_backend_tensor_get(b.bn_w, g.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_running_var, var.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_scale, scale.data(), 0, n * 4);
    for (int64_t j = 0; j < n; ++j) EXPECT_NEAR(scale[j], g[j] / std::sqrt(var[j] + 1e-5f), 1e-6);
  }
}

struct Accepted {
  const char *name;
  std::function<void(GraniteNarDesc &)> desc;
  std::function<void(FileDesc &)> file;
  std::function<void(const Model &)> check;
};

TEST(GraniteNarLoad, AcceptsTheShapesTheGraphsHandle) {
  const Accepted cases[] = {
      {"captures {0}", [](GraniteNarDesc &d) { d.layer_indices = {0}; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.prj_num_encoder_layers, 1); }},
      {"captures {4, 8} of 8 blocks", [](GraniteNarDesc &d) { d.enc_layers = 8, d.layer_indices = {4, 8}; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.weights.prj_layer_norm_w.size(), 2u); }},
      {"no projector blocks", [](GraniteNarDesc &d) { d.prj_layers = 0; }, nullptr,
       [](const Model &m) { EXPECT_TRUE(m.weights.prj_blocks.empty()); }},
      {"no front-end tables", [](GraniteNarDesc &d) { d.frontend_tables = false; }, nullptr,
       [](const Model &m) { EXPECT_TRUE(m.frontend.has_value()); }},
      {"no BPE head", [](GraniteNarDesc &d) { d.bpe_classes = 0; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.weights.ctc_bpe_w, nullptr); }},
      {"BPE blank last, classes = vocabulary", [](GraniteNarDesc &d) { d.bpe_classes = 20, d.bpe_blank = 19; },
       nullptr, [](const Model &m) { EXPECT_EQ(m.hparams.bpe_blank_id, 19); }},
      {"context = max_pos_emb + 1", [](GraniteNarDesc &d) { d.context = 7; }, nullptr, nullptr},
      {"F16 kernels, BF16 tables, Q8_0 matrices",
       [](GraniteNarDesc &d) {
         d.conv_type = GGML_TYPE_F16, d.embed_type = GGML_TYPE_BF16, d.matrix_type = GGML_TYPE_Q8_0;
         d.enc_hidden = d.prj_hidden = d.dec_hidden = 32, d.enc_head_dim = 16, d.dec_head_dim = 8;
         d.dec_intermediate = 32;
       },
       nullptr, nullptr},
      {"a small position table publishes no audio length",
       [](GraniteNarDesc &d) { d.max_positions = 256; }, nullptr,
       [](const Model &m) {
         EXPECT_EQ(m.caps.max_audio_ms, 0);
         EXPECT_TRUE(m.limits.has_decoder_context);
       }},
      {"the smallest shapes (the fuzz seed's)", [](GraniteNarDesc &d) { d = tools::granite_nar_smallest_desc(); },
       nullptr, [](const Model &m) { EXPECT_EQ(m.hparams.enc_hidden, 4); }},
      {"a named variant", [](GraniteNarDesc &d) { d.variant = "granite-speech-4.1-2b-nar"; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.variant, "granite-speech-4.1-2b-nar"); }},
  };
  for (const Accepted &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GraniteNarDesc d;
    if (c.desc) c.desc(d);
    FileDesc f = tools::build_granite_nar(d);
    if (c.file) c.file(f);
    LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_granite_nar(dir, f, m), SONARO_OK) << log.dump();
    if (c.check) c.check(model_of(m));
  }
}

struct Refused {
  const char *name;
  std::function<void(GraniteNarDesc &)> desc;
  std::function<void(FileDesc &)> file;
  const char *message;
};

void set_u32(FileDesc &f, const std::string &key, uint32_t v) { f.set(key, v); }

TEST(GraniteNarLoad, RefusesBadFilesWithAMessage) {
  const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
  const Refused cases[] = {
      {"capture count differs", nullptr,
       [&](FileDesc &f) {
         f.set(e + "layer_indices", std::vector<int32_t>{1, 2});
         set_u32(f, p + "num_encoder_layers", 3);
       },
       "prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
      {"decoder width differs from the projector's", nullptr, [&](FileDesc &f) { set_u32(f, t + "hidden", 32); },
       "dec_hidden (32) != prj_llm_dim (16)"},
      {"a bool stored as an integer", nullptr, [&](FileDesc &f) { set_u32(f, p + "attn_bias", 1); },
       "optional KV \"stt.granite_nar.projector.attn_bias\" has wrong type"},
      {"capture list of strings", nullptr,
       [&](FileDesc &f) { f.set(e + "layer_indices", std::vector<std::string>{"a"}); },
       "encoder.layer_indices wrong type"},
      {"character list of numbers", nullptr,
       [&](FileDesc &f) { f.set("stt.granite_nar.ctc_chars", std::vector<int32_t>{1}); }, "ctc_chars wrong type"},
      {"a required key missing", nullptr, [&](FileDesc &f) { f.erase_key(t + "rope_theta"); },
       "required KV \"stt.granite_nar.text.rope_theta\" missing or wrong type"},
      {"one encoder block", [](GraniteNarDesc &d) { d.enc_layers = 1; }, nullptr,
       "encoder.n_layers must be at least 2, got 1"},
      {"zero width", nullptr, [&](FileDesc &f) { set_u32(f, e + "hidden", 0); }, "encoder.hidden must be at least 1"},
      {"zero context", nullptr, [&](FileDesc &f) { set_u32(f, e + "context_size", 0); },
       "encoder.context_size must be at least 1"},
      {"no decoder layers", [](GraniteNarDesc &d) { d.dec_layers = 0; }, nullptr, "text.n_layers must be at least 1"},
      {"zero decoder heads", nullptr, [&](FileDesc &f) { set_u32(f, t + "n_kv_heads", 0); },
       "text.n_kv_heads must be at least 1"},
      {"empty capture list",
       nullptr,
       [&](FileDesc &f) {
         f.set(e + "layer_indices", std::vector<int32_t>{});
         set_u32(f, p + "num_encoder_layers", 0);
       },
       "encoder.layer_indices is empty"},
      {"capture past the blocks", [](GraniteNarDesc &d) { d.layer_indices = {99}; }, nullptr,
       "layer_indices entry 99 is outside the 2 blocks"},
      {"capture before the first block", [](GraniteNarDesc &d) { d.layer_indices = {-3}; }, nullptr,
       "layer_indices entry -3 is outside the 2 blocks"},
      {"downsample 0", nullptr, [&](FileDesc &f) { set_u32(f, p + "downsample_rate", 0); },
       "projector.downsample_rate must be at least 1"},
      {"downsample above the block", nullptr, [&](FileDesc &f) { set_u32(f, p + "downsample_rate", 8); },
       "does not divide projector.block_size 4"},
      {"downsample not dividing the block", nullptr, [&](FileDesc &f) { set_u32(f, p + "downsample_rate", 3); },
       "does not divide projector.block_size 4"},
      {"even kernel", nullptr, [&](FileDesc &f) { set_u32(f, e + "conv_kernel_size", 4); },
       "conv_kernel_size 4 is even"},
      {"context beyond the position table", nullptr, [&](FileDesc &f) { set_u32(f, e + "context_size", 8); },
       "context_size 8 needs relative positions beyond max_pos_emb 6"},
      {"input width not 2 x mels", nullptr, [&](FileDesc &f) { set_u32(f, e + "input_dim", 15); },
       "encoder.input_dim 15 is not 2 x num_mels (8)"},
      {"projector input width", nullptr, [&](FileDesc &f) { set_u32(f, p + "encoder_dim", 8); },
       "projector.encoder_dim 8 differs from encoder.hidden 16"},
      {"projector heads", nullptr, [&](FileDesc &f) { set_u32(f, p + "n_heads", 3); },
       "projector.hidden 16 is not a multiple of its 3 heads"},
      {"key/value heads not dividing", nullptr, [&](FileDesc &f) { set_u32(f, t + "n_kv_heads", 3); },
       "text.n_kv_heads 3 does not divide text.n_heads 4"},
      {"BPE head past the vocabulary", [](GraniteNarDesc &d) { d.bpe_classes = 22; }, nullptr,
       "bpe_output_dim 22 has classes beyond the 20-token vocabulary"},
      // A blank inside the classes leaves one emitted id too many; a blank in the last
      // class (20 of 21) does not, and that file loads.
      {"BPE head past the vocabulary, blank inside", [](GraniteNarDesc &d) { d.bpe_classes = 21, d.bpe_blank = 5; },
       nullptr, "bpe_output_dim 21 has classes beyond the 20-token vocabulary"},
      {"BPE blank outside the head", [](GraniteNarDesc &d) { d.bpe_classes = 10, d.bpe_blank = 10; }, nullptr,
       "bpe_blank_id 10 is outside the 10 BPE classes"},
      {"sample rate", nullptr, [&](FileDesc &f) { set_u32(f, "stt.frontend.sample_rate", 8000); },
       "sample_rate 8000 is not supported"},
      {"front end that cannot be built", nullptr, [&](FileDesc &f) { set_u32(f, "stt.frontend.n_fft", 0); },
       "granite_nar: "},
      {"tokenizer without end id", nullptr, [&](FileDesc &f) { f.erase_key("tokenizer.ggml.eos_token_id"); },
       "tokenizer has no eos_token_id"},
      {"vocabulary size", nullptr, [&](FileDesc &f) { set_u32(f, t + "vocab_size", 21); },
       "tokenizer vocab (20) != dec_vocab_size (21)"},
      {"window table of the wrong size", nullptr,
       [&](FileDesc &f) { f.tensor("frontend.window")->shape = {399}; }, "frontend.window"},
      {"missing decoder tensor", nullptr, [&](FileDesc &f) { f.erase_tensor("dec.blocks.0.ffn.up.weight"); },
       "dec.blocks.0.ffn.up.weight"},
      {"pointwise kernel as a matrix", nullptr,
       [&](FileDesc &f) { f.tensor("enc.blocks.0.conv_pointwise2.weight")->shape = {32, 16}; },
       "enc.blocks.0.conv_pointwise2.weight"},
      {"negative batch-norm variance", nullptr,
       [&](FileDesc &f) { f.tensor("enc.blocks.1.conv_bn.running_var")->fill = tools::constant(-1.0f); },
       "running variance"},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GraniteNarDesc d;
    if (c.desc) c.desc(d);
    FileDesc f = tools::build_granite_nar(d);
    if (c.file) c.file(f);
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_granite_nar(dir, f, m), SONARO_ERR_GGUF_LOAD) << log.dump();
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    EXPECT_EQ(m, nullptr);
  }
}

TEST(GraniteNarLoad, SessionsTakeTheirContextAndFlashSwitches) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(GraniteNarDesc{}), m), SONARO_OK);
  struct Case {
    uint64_t struct_size;
    const char *env;
    int32_t n_ctx;
    bool encoder_flash, decoder_flash;
  };
  const Case cases[] = {
      {24, nullptr, 512, false, true},
      {16, nullptr, 0, false, true},
      {24, "SONARO_NO_FLASH", 512, false, false},
      {24, "SONARO_FORCE_FLASH", 512, true, true},
  };
  for (const Case &c : cases) {
    if (c.env) setenv(c.env, "1", 1);
    sonaro_session_params p;
    sonaro_session_params_default(&p);
    p.struct_size = c.struct_size;
    p.n_ctx = 512;
    sonaro_session *raw = nullptr;
    ASSERT_EQ(sonaro::granite_nar::init_context(m.get(), &p, &raw), SONARO_OK);
    SessionPtr s(raw);
    const auto &gs = *static_cast<sonaro::granite_nar::GraniteNarSession *>(raw);
    EXPECT_EQ(gs.n_ctx, c.n_ctx);
    EXPECT_EQ(gs.encoder_flash, c.encoder_flash);
    EXPECT_EQ(gs.decoder_flash, c.decoder_flash);
    if (c.env) unsetenv(c.env);
  }
  // Another architecture's model gets no session.
  sonaro_model other;
  sonaro_session *raw = nullptr;
  EXPECT_EQ(sonaro::granite_nar::init_context(&other, nullptr, &raw), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace parlivo::test
