// The cohere_asr graphs against a float64 reference (tools/reference/cohere_ref.py),
// whose encoder keeps the query bias and the position biases apart as the file stores
// them: the encoder stage by stage, then the decoder's prompt pass block by block with
// the head tied to the token embedding. Tight with F32 weights and the soft-max
// attention, looser on the default path with flash attention, F16 caches and F16 /
// Q8_0 weights. The encoder with the biases fused at load also matches the same
// graph built on the file's unfused tensors.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "arch/cohere/graphs.h"
#include "arch/cohere/model.h"
#include "cohere_helper.h"
#include "support/reference_fixture.h"
#include "support/reference_paths.h"

namespace parlivo::test {
namespace {

using namespace sonaro::cohere;
namespace enc_dec = sonaro::enc_dec;

// A file of the fixture's weights with the given weight types.
tools::FileDesc reference_file(const std::map<std::string, FixtureArray> &fx, ggml_type matrix, ggml_type conv) {
  tools::CohereDesc d;
  d.enc_layers = 2;
  d.sub_channels = 4;
  d.dec_layers = 2;
  d.dec_d = 32;
  d.max_seq_len = 16;
  d.vocab_size = 40;
  d.matrix_type = matrix;
  d.conv_type = conv;
  tools::FileDesc f = tools::build_cohere(d);
  use_fixture_weights(f, fx);
  return f;
}

// Owns a scheduler and a metadata context for one graph at a time.
struct Graphs {
  explicit Graphs(const CohereModel &m) {
    std::vector<ggml_backend_t> backends = m.plan.backends;
    sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    fresh();
  }
  ~Graphs() {
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
  }
  ggml_context *fresh() {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_backend_sched_reset(sched);
    ggml_init_params ip{16u << 20, nullptr, true};
    ctx = ggml_init(ip);
    return ctx;
  }
  ggml_backend_sched_t sched = nullptr;
  ggml_context *ctx = nullptr;
};

// Runs the encoder of `info` on the fixture's mel input.
EncoderGraph run_encoder(Graphs &gr, const CohereModel &m, const enc_dec::EncoderDesc &info, const FixtureArray &mel,
                         int32_t kv, bool flash) {
  EncoderGraph eg = enc_dec::build_encoder_graph(gr.fresh(), info, encoder_style(m.backend_name.c_str()),
                                                 static_cast<int>(mel.ne[0]), kv, flash, m.backend_name.c_str());
  if (eg.graph == nullptr) return eg;
  for (ggml_tensor *t : {eg.tap_pre_encode, eg.tap_block0, eg.tap_block_last, eg.tap_native}) ggml_set_output(t);
  if (!ggml_backend_sched_alloc_graph(gr.sched, eg.graph)) return EncoderGraph{};
  ggml_backend_tensor_set(eg.mel_in, mel.v.data(), 0, mel.v.size() * sizeof(float));
  std::vector<float> table, freq;
  enc_dec::fill_position_table(info.d_model, static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2), table, freq);
  ggml_backend_tensor_set(eg.pos_in, table.data(), 0, table.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(gr.sched, eg.graph) != GGML_STATUS_SUCCESS) return EncoderGraph{};
  return eg;
}

using Path = ReferencePath;

class CohereReference : public ::testing::TestWithParam<Path> {};

TEST_P(CohereReference, EncoderAndDecoderStageByStage) {
  const Path &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/cohere/fixtures/cohere_ref.bin");
  ASSERT_FALSE(fx.empty());
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_cohere(dir, reference_file(fx, path.matrix, path.conv), model), SONARO_OK);
  const auto &m = *static_cast<const CohereModel *>(model.get());
  Graphs gr(m);
  const int32_t kv = path.matrix == GGML_TYPE_F32 && !path.flash ? GGML_TYPE_F32 : enc_dec::kEncoderKvAuto;
  const EncoderGraph eg = run_encoder(gr, m, encoder_desc(m.weights, m.hparams), fx.at("in.mel"), kv, path.flash);
  ASSERT_NE(eg.graph, nullptr);
  EXPECT_LT(rel_error(read_f32(eg.tap_pre_encode), fx.at("out.enc.pre_encode")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(eg.tap_block0), fx.at("out.enc.block.0")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(eg.tap_block_last), fx.at("out.enc.block.1")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(eg.tap_native), fx.at("out.enc.final")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(eg.output), fx.at("out.enc.proj")), path.tolerance);
  const int32_t T = static_cast<int32_t>(eg.output->ne[1]);

  // The decoder runs on the reference encoder output, so that its own error shows.
  CohereKvCache cache;
  ASSERT_TRUE(kv_cache_init(cache, m.backend, 16, T, 32, 2, path.kv_type));
  const enc_dec::DecoderDesc info = decoder_desc(m.weights, m.hparams);
  DecoderGraph cg = enc_dec::build_cross_kv_graph(gr.fresh(), info, cache, T);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(gr.sched, cg.graph));
  const FixtureArray &enc_ref = fx.at("out.enc.proj");
  ggml_backend_tensor_set(cg.encoder_out, enc_ref.v.data(), 0, enc_ref.v.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(gr.sched, cg.graph), GGML_STATUS_SUCCESS);
  std::vector<int32_t> prompt, pos;
  for (float v : fx.at("in.prompt").v) prompt.push_back(static_cast<int32_t>(v));
  const int X = static_cast<int>(prompt.size());
  for (int i = 0; i < X; ++i) pos.push_back(i);
  std::vector<float> mask(static_cast<size_t>(X) * X, -1e9f);
  for (int i = 0; i < X; ++i)
    for (int j = 0; j <= i; ++j) mask[static_cast<size_t>(i) * X + j] = 0.0f;
  // The log-probability mode, and the raw logits in its place without log_softmax.
  for (const bool log_softmax : {true, false}) {
    SCOPED_TRACE(log_softmax ? "log_softmax" : "raw logits");
    enc_dec::DecoderDesc mode = info;
    mode.log_softmax = log_softmax;
    DecoderGraph dg = enc_dec::build_decoder_graph_kv(gr.fresh(), mode, cache, X, 0, T, false, path.flash);
    ASSERT_NE(dg.graph, nullptr);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(gr.sched, dg.graph));
    ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, X * sizeof(int32_t));
    ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, X * sizeof(int32_t));
    ggml_backend_tensor_set(dg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(gr.sched, dg.graph), GGML_STATUS_SUCCESS);
    for (int l = 0; l < 2; ++l)
      EXPECT_LT(rel_error(read_f32(dg.tap_block[l]), fx.at("out.dec.block." + std::to_string(l))), path.tolerance) << l;
    EXPECT_EQ(dg.tap_self_attn[0], nullptr);
    EXPECT_LT(rel_error(read_f32(dg.logits_raw), fx.at("out.dec.logits")), path.tolerance);
    EXPECT_LT(rel_error(read_f32(dg.logits), fx.at(log_softmax ? "out.dec.log_probs" : "out.dec.logits")),
              path.tolerance);
  }
  enc_dec::kv_cache_free(cache);
}

INSTANTIATE_TEST_SUITE_P(Paths, CohereReference, standard_reference_paths(), reference_path_name);

TEST(CohereFusedBias, SameEncoderAsTheUnfusedTensors) {
  TempDir dir;
  tools::CohereDesc d;
  d.enc_layers = 3;
  d.weight_scale = 0.2f;  // query biases that matter
  tools::FileDesc f = tools::build_cohere(d);
  for (tools::TensorDesc &t : f.tensors)
    if (t.name.find("attn.linear_q.bias") != std::string::npos) t.fill = tools::uniform(5, t.name, 0.8f);
  ModelPtr model;
  ASSERT_EQ(load_cohere(dir, f, model), SONARO_OK);
  const auto &m = *static_cast<const CohereModel *>(model.get());
  // The same encoder over the file's own query biases and position biases.
  enc_dec::EncoderDesc unfused = encoder_desc(m.weights, m.hparams);
  std::vector<enc_dec::EncoderBlockWeights> blocks = m.weights.blocks;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".attn.";
    blocks[i].linear_q_b = ggml_get_tensor(m.weight_ctx, (p + "linear_q.bias").c_str());
    blocks[i].pos_bias_u = ggml_get_tensor(m.weight_ctx, (p + "pos_bias_u").c_str());
    blocks[i].pos_bias_v = ggml_get_tensor(m.weight_ctx, (p + "pos_bias_v").c_str());
    ASSERT_NE(blocks[i].linear_q_b, nullptr);
    ASSERT_NE(blocks[i].pos_bias_u, m.weights.blocks[i].pos_bias_u);
  }
  unfused.blocks = &blocks;
  FixtureArray mel;
  mel.ne = {57, 128};
  for (int i = 0; i < 57 * 128; ++i) mel.v.push_back(2.0f * std::sin(0.37f * i) + std::cos(0.011f * i));
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    Graphs gr(m);
    const EncoderGraph a = run_encoder(gr, m, encoder_desc(m.weights, m.hparams), mel, GGML_TYPE_F32, flash);
    ASSERT_NE(a.graph, nullptr);
    FixtureArray fused;
    fused.v = read_f32(a.output);
    Graphs gr2(m);
    const EncoderGraph b = run_encoder(gr2, m, unfused, mel, GGML_TYPE_F32, flash);
    ASSERT_NE(b.graph, nullptr);
    EXPECT_LT(rel_error(read_f32(b.output), fused), 1e-5);
    // The query bias is not negligible: without it the output moves.
    std::vector<enc_dec::EncoderBlockWeights> no_bias = blocks;
    for (auto &blk : no_bias) blk.linear_q_b = nullptr;
    enc_dec::EncoderDesc dropped = unfused;
    dropped.blocks = &no_bias;
    Graphs gr3(m);
    const EncoderGraph c = run_encoder(gr3, m, dropped, mel, GGML_TYPE_F32, flash);
    ASSERT_NE(c.graph, nullptr);
    EXPECT_GT(rel_error(read_f32(c.output), fused), 1e-3);
  }
}

}  // namespace
}  // namespace parlivo::test
