// Loading granite_speech model files: what the load fills and publishes, the shapes
// it accepts, and every file it refuses with status 4 and a message.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ggml-backend.h"
#include "granite_speech_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;
using tools::GraniteSpeechDesc;
using Model = sonaro::granite::GraniteModel;

const Model &model_of(const ModelPtr &m) { return granite_model(m.get()); }

// Renames one vocabulary piece in the file (so that the tokenizer lacks it).
void rename_piece(FileDesc &f, const std::string &from, const std::string &to) {
  auto &tokens = std::get<std::vector<std::string>>(f.key("tokenizer.ggml.tokens")->value);
  for (std::string &t : tokens)
    if (t == from) t = to;
}

TEST(GraniteSpeechLoad, FillsTheModelAndPublishesItsLimits) {
  TempDir dir;
  LogCapture log;
  ModelPtr m;
  ASSERT_EQ(load_granite_speech(dir, tools::build_granite_speech({}), m), SONARO_OK) << log.dump();
  EXPECT_STREQ(sonaro_model_variant(m.get()), "granite-speech");
  const Model &gm = model_of(m);
  EXPECT_EQ(gm.hparams.variant, "");
  EXPECT_EQ(gm.caps.sample_rate, 16000);
  EXPECT_TRUE(gm.caps.translate);
  EXPECT_EQ(gm.caps.timestamps, SONARO_TIMESTAMPS_WORD);
  for (int bit : {3, int(SONARO_FEATURE_DIARIZATION), int(SONARO_FEATURE_VOCABULARY), int(SONARO_FEATURE_TRANSCRIPT_PREFIX)})
    EXPECT_TRUE(sonaro_model_supports(m.get(), bit)) << bit;
  // floor((2048 - 320) / 3) x 6 x 160 x 2000 / 16000 ms; one audio token stands for 40 ms.
  EXPECT_EQ(gm.caps.max_audio_ms, 69120);
  EXPECT_TRUE(gm.limits.has_decoder_context);
  EXPECT_EQ(gm.limits.max_n_ctx, 2048);
  EXPECT_EQ(gm.limits.prompt_tokens_reserved, 64);
  EXPECT_EQ(gm.limits.output_tokens_reserved, 256);
  EXPECT_DOUBLE_EQ(gm.limits.frame_ms, 40.0);
  EXPECT_EQ(gm.limits.kv_elements_per_token, 2 * 2 * 2 * 4);
  EXPECT_GE(gm.audio_id, 0);
  EXPECT_GE(gm.start_of_role_id, 0);
  EXPECT_GE(gm.end_of_role_id, 0);
  EXPECT_EQ(gm.hparams.eos_id, gm.end_of_text_id);
  EXPECT_EQ(gm.hparams.pad_id, gm.pad_piece_id);
  EXPECT_EQ(gm.weights.output, nullptr);
  ASSERT_TRUE(gm.frontend.has_value());
  for (const auto &l : gm.weights.dec_layers) EXPECT_NE(l.gate_up, nullptr);
  ASSERT_EQ(gm.weights.enc_blocks.size(), 2u);
  for (const auto &b : gm.weights.enc_blocks) {
    const int64_t n = ggml_nelements(b.bn_scale);
    ASSERT_EQ(n, 32);
    std::vector<float> g(n), bias(n), mean(n), var(n), scale(n), shift(n);
    ggml_backend_tensor_get(b.bn_w, g.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_b, bias.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_running_mean, mean.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_running_var, var.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_scale, scale.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_shift, shift.data(), 0, n * 4);
    for (int64_t j = 0; j < n; ++j) {
      const double s = g[j] / std::sqrt(static_cast<double>(var[j]) + 1e-5);
      EXPECT_NEAR(scale[j], s, 1e-6);
      EXPECT_NEAR(shift[j], bias[j] - mean[j] * s, 1e-6);
    }
  }
}

struct Accepted {
  const char *name;
  std::function<void(GraniteSpeechDesc &)> desc;
  std::function<void(FileDesc &)> file;
  std::function<void(const Model &)> check;
};

TEST(GraniteSpeechLoad, AcceptsTheShapesTheGraphsHandle) {
  const Accepted cases[] = {
      {"one concatenated state", [](GraniteSpeechDesc &d) { d.cat_hidden_layers = {1}; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.prj_encoder_hidden, 32); }},
      {"two concatenated states, unsorted", [](GraniteSpeechDesc &d) { d.enc_layers = 3, d.cat_hidden_layers = {2, 1}; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.prj_encoder_hidden, 48); }},
      {"untied head", [](GraniteSpeechDesc &d) { d.tied = false; }, nullptr,
       [](const Model &m) { EXPECT_NE(m.weights.output, nullptr); }},
      {"one encoder block", [](GraniteSpeechDesc &d) { d.enc_layers = 1; }, nullptr, nullptr},
      {"window 15, downsample 5", [](GraniteSpeechDesc &d) { d.window = 15, d.downsample = 5; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.tokens_per_window(), 3); }},
      {"six tokens per window", [](GraniteSpeechDesc &d) { d.window = 12, d.downsample = 2; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.tokens_per_window(), 6); }},
      {"F16 kernels, Q8_0 matrices",
       [](GraniteSpeechDesc &d) {
         d.conv_type = GGML_TYPE_F16, d.matrix_type = GGML_TYPE_Q8_0;
         d.enc_hidden = d.prj_hidden = d.dec_hidden = 32, d.enc_head_dim = 16, d.dec_head_dim = 8;
         d.prj_intermediate = d.dec_intermediate = 32;
       },
       nullptr, nullptr},
      {"without word timestamps", [](GraniteSpeechDesc &d) { d.word_timestamps = false; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.caps.timestamps, 0); }},
      {"capability flags off",
       [](GraniteSpeechDesc &d) { d.diarization = d.vocabulary = d.transcript_prefix = false; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.features & ((1ull << 6) | (1ull << 7) | (1ull << 10)), 0u); }},
      {"a small position table publishes no audio length", [](GraniteSpeechDesc &d) { d.max_positions = 320; },
       nullptr,
       [](const Model &m) {
         EXPECT_EQ(m.caps.max_audio_ms, 0);
         EXPECT_TRUE(m.limits.has_decoder_context);
       }},
      {"no role pieces: plain prompts", nullptr,
       [](FileDesc &f) {
         rename_piece(f, "<|start_of_role|>", "<|sor|>");
         rename_piece(f, "<|end_of_role|>", "<|eor|>");
       },
       [](const Model &m) { EXPECT_EQ(m.start_of_role_id, -1); }},
      {"no chat template", [](GraniteSpeechDesc &d) { d.chat = false; }, nullptr,
       [](const Model &m) { EXPECT_TRUE(m.chat_template.empty()); }},
      {"the smallest shapes (the fuzz seed's)", [](GraniteSpeechDesc &d) { d = tools::granite_speech_smallest_desc(); },
       nullptr, [](const Model &m) { EXPECT_EQ(m.hparams.enc_hidden, 4); }},
      {"a named variant", [](GraniteSpeechDesc &d) { d.variant = "granite-speech-4.1-2b-plus"; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.variant, "granite-speech-4.1-2b-plus"); }},
  };
  for (const Accepted &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GraniteSpeechDesc d;
    if (c.desc) c.desc(d);
    FileDesc f = tools::build_granite_speech(d);
    if (c.file) c.file(f);
    LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_granite_speech(dir, f, m), SONARO_OK) << log.dump();
    if (c.check) c.check(model_of(m));
  }
}

struct Refused {
  const char *name;
  std::function<void(GraniteSpeechDesc &)> desc;
  std::function<void(FileDesc &)> file;
  const char *message;
};

TEST(GraniteSpeechLoad, RefusesBadFilesWithAMessage) {
  const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", t = "stt.granite.decoder.";
  auto u32 = [](const std::string &key, uint32_t v) { return [key, v](FileDesc &f) { f.set(key, v); }; };
  const Refused cases[] = {
      {"a required key missing", nullptr, [&](FileDesc &f) { f.erase_key(t + "rope_theta"); },
       "required KV \"stt.granite.decoder.rope_theta\" missing or wrong type"},
      {"a count above 2^31 - 1", nullptr, u32(e + "hidden", 0x80000000u), "granite: encoder hparams must be positive"},
      {"concatenation list of strings", nullptr,
       [&](FileDesc &f) { f.set(e + "cat_hidden_layers", std::vector<std::string>{"a"}); },
       "stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"a bool stored as an integer", nullptr, u32(t + "tie_word_embeddings", 1),
       "optional KV \"stt.granite.decoder.tie_word_embeddings\" has wrong type"},
      {"zero encoder width", nullptr, u32(e + "context_size", 0), "encoder hparams must be positive"},
      {"encoder heads", nullptr, u32(e + "head_dim", 4), "encoder n_heads * head_dim (2 * 4) != hidden (16)"},
      {"context beyond the position table", nullptr, u32(e + "context_size", 7), "context_size (7) > max_pos_emb (6)"},
      {"projector input width", nullptr, u32(p + "encoder_hidden_size", 32),
       "prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 0) = 16"},
      {"concatenation entry past the blocks", [](GraniteSpeechDesc &d) { d.cat_hidden_layers = {2}; },
       [&](FileDesc &f) { f.set(e + "cat_hidden_layers", std::vector<int32_t>{5}); },
       "cat_hidden_layers entry 5 out of range [0, 2)"},
      {"concatenation entry 0", [](GraniteSpeechDesc &d) { d.cat_hidden_layers = {0}; }, nullptr,
       "cat_hidden_layers entry 0 names no encoder block"},
      {"repeated concatenation entry", [](GraniteSpeechDesc &d) { d.cat_hidden_layers = {1, 1}; }, nullptr,
       "cat_hidden_layers entry 1 is repeated"},
      {"projector heads", nullptr, u32(p + "n_heads", 3), "projector hidden (16) not divisible by n_heads (3)"},
      {"zero projector layers", nullptr, u32(p + "n_layers", 0), "projector hparams must be positive"},
      {"projector activation", nullptr, [&](FileDesc &f) { f.set(p + "hidden_act", std::string("relu")); },
       "unsupported projector hidden_act \"relu\" (only gelu)"},
      {"projector positions", nullptr,
       [&](FileDesc &f) { f.set(p + "position_embedding_type", std::string("rotary")); },
       "unsupported projector position_embedding_type \"rotary\" (only absolute)"},
      {"zero decoder heads", nullptr, u32(t + "n_kv_heads", 0), "decoder hparams must be positive"},
      {"key/value heads not dividing", nullptr, u32(t + "n_kv_heads", 3), "dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder heads", nullptr, u32(t + "head_dim", 8), "dec n_heads * head_dim (4 * 8) != hidden (16)"},
      {"decoder activation", nullptr, [&](FileDesc &f) { f.set(t + "hidden_act", std::string("gelu")); },
       "unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"a zero multiplier", nullptr, [&](FileDesc &f) { f.set(t + "residual_multiplier", 0.0f); },
       "decoder multipliers must be > 0 (emb=2, logits=4, attn=0.25, residual=0)"},
      {"front-end type", nullptr, [&](FileDesc &f) { f.set("stt.frontend.type", std::string("fbank")); },
       "unsupported frontend type \"fbank\""},
      {"front-end normalisation", nullptr,
       [&](FileDesc &f) { f.set("stt.frontend.normalize", std::string("global")); },
       "unsupported frontend normalize \"global\""},
      {"mel norm", nullptr, [&](FileDesc &f) { f.set("stt.frontend.mel_norm", std::string("slaney")); },
       "unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"even kernel", nullptr, u32(e + "conv_kernel_size", 4), "conv_kernel_size 4 is even"},
      {"input width not 2 x mels", nullptr, u32(e + "input_dim", 15), "encoder input_dim 15 is not 2 x num_mels (8)"},
      {"downsample 0", nullptr, u32("stt.granite.downsample_rate", 0),
       "downsample_rate (0) and window_size (6) must be at least 1"},
      {"window 0", nullptr, u32("stt.granite.window_size", 0),
       "downsample_rate (2) and window_size (0) must be at least 1"},
      {"tokens per window not a multiple of 3", nullptr, u32("stt.granite.window_size", 8),
       "8 / 2 = 4 audio tokens per window, not a positive multiple of the 3 queries"},
      {"no token per window", nullptr, u32("stt.granite.window_size", 1),
       "1 / 2 = 0 audio tokens per window"},
      {"encoder layers beyond one graph", nullptr, u32(e + "n_layers", 65),
       "encoder n_layers 65 is more than one graph holds (at most 64)"},
      {"projector layers beyond one graph", nullptr, u32(p + "n_layers", 49),
       "projector n_layers 49 is more than one graph holds (at most 48)"},
      {"decoder layers beyond one graph", nullptr, u32(t + "n_layers", 129),
       "decoder n_layers 129 is more than one graph holds (at most 128)"},
      {"sample rate", nullptr, u32("stt.frontend.sample_rate", 8000), "sample_rate 8000 is not supported"},
      {"front end that cannot be built", nullptr, u32("stt.frontend.n_fft", 0), "granite: "},
      {"no pad piece", nullptr, [](FileDesc &f) { rename_piece(f, "<|pad|>", "<|pda|>"); },
       "tokenizer missing required piece \"<|pad|>\""},
      {"no audio piece", nullptr, [](FileDesc &f) { rename_piece(f, "<|audio|>", "<|aud|>"); },
       "tokenizer missing required piece \"<|audio|>\""},
      {"vocabulary size", nullptr, u32(t + "vocab_size", 299), "tokenizer vocab ("},
      {"tokenizer without end id", nullptr, [&](FileDesc &f) { f.erase_key("tokenizer.ggml.eos_token_id"); },
       "tokenizer has no eos_token_id"},
      {"query of 4 rows", nullptr,
       [](FileDesc &f) { f.tensor("proj.query")->shape = {16, 4, 1}; }, "proj.query"},
      {"untied without a head", [](GraniteSpeechDesc &d) { d.tied = false; },
       [](FileDesc &f) { f.erase_tensor("dec.output.weight"); }, "dec.output.weight"},
      {"missing block tensor", nullptr, [](FileDesc &f) { f.erase_tensor("enc.blocks.1.conv.depthwise.weight"); },
       "enc.blocks.1.conv.depthwise.weight"},
      {"missing query-transformer tensor", nullptr,
       [](FileDesc &f) { f.erase_tensor("proj.qformer.blocks.0.cross_attn.v.bias"); },
       "proj.qformer.blocks.0.cross_attn.v.bias"},
      {"negative running variance", nullptr,
       [](FileDesc &f) {
         f.tensor("enc.blocks.0.conv.bn.running_var")->fill = [](std::vector<float> &v) {
           for (float &x : v) x = 1.0f;
           v[3] = -0.25f;
         };
       },
       "enc.blocks.0.conv.bn.running_var holds the running variance -0.25 at channel 3"},
      {"not-a-number running variance", nullptr,
       [](FileDesc &f) {
         f.tensor("enc.blocks.1.conv.bn.running_var")->fill = [](std::vector<float> &v) {
           for (float &x : v) x = 1.0f;
           v[0] = NAN;
         };
       },
       "running variance nan at channel 0"},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GraniteSpeechDesc d;
    if (c.desc) c.desc(d);
    FileDesc f = tools::build_granite_speech(d);
    if (c.file) c.file(f);
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_granite_speech(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(GraniteSpeechSession, RefusesAnotherArchitecturesModel) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_granite_speech(dir, tools::build_granite_speech({}), m), SONARO_OK);
  sonaro_session *s = nullptr;
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  sonaro_model other;
  EXPECT_EQ(sonaro::granite::init_context(&other, &p, &s), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sonaro::granite::init_context(m.get(), &p, &s), SONARO_OK);
  delete s;
}

}  // namespace
}  // namespace parlivo::test

namespace parlivo::test {
namespace {

// The largest layer counts the load accepts build every graph within its fixed
// capacity (ggml would abort on an overflow).
TEST(GraniteSpeechLoad, TheLargestAcceptedLayerCountsFitTheirGraphs) {
  tools::GraniteSpeechDesc d = tools::granite_speech_smallest_desc();
  d.enc_layers = sonaro::granite::kMaxEncoderLayers;
  d.prj_layers = sonaro::granite::kMaxProjectorLayers;
  d.dec_layers = sonaro::granite::kMaxDecoderLayers;
  d.cat_hidden_layers = {1, 2, 3};
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_granite_speech(dir, tools::build_granite_speech(d), m), SONARO_OK);
  const Model &gm = model_of(m);
  ggml_init_params params = {size_t(256) << 20, nullptr, true};
  ggml_context *ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  const auto eg = sonaro::granite::build_encoder_graph(ctx, gm.weights, gm.hparams, 7);
  ASSERT_NE(eg.graph, nullptr);
  EXPECT_LT(ggml_graph_n_nodes(eg.graph), 16384);
  const auto pg = sonaro::granite::build_projector_graph(ctx, gm.weights, gm.hparams, 7);
  ASSERT_NE(pg.graph, nullptr);
  EXPECT_LT(ggml_graph_n_nodes(pg.graph), 4096);
  sonaro::causal_lm::KvCache cache;
  ASSERT_TRUE(sonaro::causal_lm::kv_init(cache, gm.plan.primary, 64, gm.hparams.dec_head_dim, gm.hparams.dec_n_kv_heads,
                                         gm.hparams.dec_n_layers, 1));
  const sonaro::lm_decode::LmDecoder dec = sonaro::granite::decoder_view(gm);
  for (bool flash : {true, false}) {
    const auto prefill = sonaro::lm_decode::build_prefill_graph(ctx, dec, cache, 8, 3, 2, 3, flash, false);
    ASSERT_NE(prefill.graph, nullptr);
    EXPECT_LT(ggml_graph_n_nodes(prefill.graph), 16384);
    const auto step = sonaro::lm_decode::build_step_graph(ctx, dec, cache, 64, flash);
    ASSERT_NE(step.graph, nullptr);
    EXPECT_LT(ggml_graph_n_nodes(step.graph), 8192);
  }
  sonaro::causal_lm::KvCache batched;
  ASSERT_TRUE(sonaro::causal_lm::kv_init_batched(batched, gm.plan.primary, 64, gm.hparams.dec_head_dim,
                                                 gm.hparams.dec_n_kv_heads, gm.hparams.dec_n_layers, 2, 1));
  sonaro::lm_decode::BatchedPrefillGraph bp;
  sonaro::lm_decode::build_prefill_graph_batched(bp, ctx, dec, batched, 8, 3, 2, true);
  ASSERT_NE(bp.graph, nullptr);
  EXPECT_LT(ggml_graph_n_nodes(bp.graph), 16384);
  sonaro::lm_decode::BatchedStepGraph bs;
  sonaro::lm_decode::build_step_graph_batched(bs, ctx, dec, batched, 64, 2, true);
  ASSERT_NE(bs.graph, nullptr);
  EXPECT_LT(ggml_graph_n_nodes(bs.graph), 8192);
  sonaro::causal_lm::kv_free(batched);
  sonaro::causal_lm::kv_free(cache);
  ggml_free(ctx);
}

}  // namespace
}  // namespace parlivo::test
