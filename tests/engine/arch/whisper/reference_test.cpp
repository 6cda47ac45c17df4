// The whisper graphs against a float64 reference (tools/reference/whisper_ref.py):
// the encoder stage by stage and the cached decoder's prompt pass block by block,
// through the graphs' dump names; tight with F32 weights and the soft-max attention,
// looser on the default path with flash attention, F16 caches and F16 / Q8_0 weights.

#include <gtest/gtest.h>

#include <map>

#include "arch/whisper/decoder.h"
#include "arch/whisper/encoder.h"
#include "support/reference_fixture.h"
#include "whisper_helper.h"

namespace parlivo::test {
namespace {

using Array = FixtureArray;
using namespace sonaro::whisper;

std::map<std::string, Array> load_fixture() {
  return load_reference_fixture("tests/engine/arch/whisper/fixtures/whisper_ref.bin");
}

// A file of the fixture's weights with the given weight types.
tools::WhisperFile reference_file(const std::map<std::string, Array> &fx, ggml_type matrix, ggml_type conv) {
  tools::WhisperDesc d = small_desc();
  d.enc_layers = 2;
  d.dec_layers = 2;
  d.enc_d = 32;
  d.enc_heads = 4;
  d.dec_heads = 4;
  d.enc_ff = 64;
  d.dec_ff = 64;
  d.matrix_type = matrix;
  d.conv_type = conv;
  tools::WhisperFile f = tools::build_whisper(d);
  use_fixture_weights(f, fx);
  return f;
}

struct Path {
  const char *name;
  ggml_type matrix, conv;
  bool flash;
  int32_t kv_type;  // 0 F32, 1 F16
  double tolerance;
};

class WhisperReference : public ::testing::TestWithParam<Path> {};

TEST_P(WhisperReference, EncoderAndDecoderStageByStage) {
  const Path &path = GetParam();
  const auto fx = load_fixture();
  ASSERT_FALSE(fx.empty());
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_whisper(dir, reference_file(fx, path.matrix, path.conv), model), SONARO_OK);
  const auto &m = *static_cast<const WhisperModel *>(model.get());
  std::vector<ggml_backend_t> backends = m.device_plan.backends;
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
  ggml_init_params ip{16u << 20, nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  const Array &mel = fx.at("in.mel");
  const int frames = static_cast<int>(mel.ne[1]);
  EncoderGraph eg = build_encoder_graph(ctx, m.tensors, m.hparams, frames, path.flash);
  ASSERT_NE(eg.graph, nullptr);
  for (ggml_tensor *t : {eg.conv1_out, eg.conv2_out, eg.embed_out, eg.first_block}) ggml_set_output(t);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, eg.graph));
  ggml_backend_tensor_set(eg.mel_in, mel.v.data(), 0, mel.v.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, eg.graph), GGML_STATUS_SUCCESS);
  for (const char *name : {"enc.conv1.out", "enc.conv2.out", "enc.embed.out", "enc.block.0.out", "enc.block.1.out",
                           "enc.final"}) {
    SCOPED_TRACE(name);
    EXPECT_LT(rel_error(read_f32(ggml_graph_get_tensor(eg.graph, name)), fx.at(name)), path.tolerance);
  }
  const int T = static_cast<int>(eg.out->ne[1]);
  ASSERT_EQ(T, frames / 2);

  // The decoder runs on the reference encoder output, so that its own error shows.
  WhisperKvCache cache;
  ASSERT_TRUE(kv_cache_init(cache, m.backend, 32, T, 32, 2, path.kv_type));
  EXPECT_EQ(cache.cross_capacity, 256);
  EncoderOutput enc;
  ASSERT_TRUE(enc_out_init(enc, m.backend, 32, T));
  const Array &enc_ref = fx.at("enc.final");
  ggml_backend_tensor_set(enc.tensor, enc_ref.v.data(), 0, enc_ref.v.size() * sizeof(float));
  ggml_backend_sched_reset(sched);
  ggml_reset(ctx);
  CrossKvGraph cg = build_cross_kv_graph(ctx, m.tensors, m.hparams, cache, enc.tensor, T);
  ASSERT_NE(cg.graph, nullptr);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, cg.graph));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, cg.graph), GGML_STATUS_SUCCESS);
  ggml_backend_sched_reset(sched);
  ggml_reset(ctx);
  std::vector<int32_t> prompt, pos;
  for (float v : fx.at("in.prompt").v) prompt.push_back(static_cast<int32_t>(v));
  const int X = static_cast<int>(prompt.size());
  for (int i = 0; i < X; ++i) pos.push_back(i);
  DecoderGraph dg = build_decoder_kv_graph(ctx, m.tensors, m.hparams, cache, X, 0, T, 1, false, path.flash);
  ASSERT_NE(dg.graph, nullptr);
  ASSERT_NE(dg.cross_mask, nullptr);
  for (ggml_tensor *t : dg.block_outs) ggml_set_output(t);
  for (ggml_tensor *t : {dg.token_emb, dg.embed_sum, dg.out_before_head, dg.logits_raw}) ggml_set_output(t);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, dg.graph));
  ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, X * sizeof(int32_t));
  ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, X * sizeof(int32_t));
  std::vector<float> mask(static_cast<size_t>(X) * X, -1e9f);
  for (int i = 0; i < X; ++i)
    for (int j = 0; j <= i; ++j) mask[static_cast<size_t>(i) * X + j] = 0.0f;
  ggml_backend_tensor_set(dg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  std::vector<float> cmask(static_cast<size_t>(256) * X, 0.0f);
  for (int i = 0; i < X; ++i)
    for (int j = T; j < 256; ++j) cmask[static_cast<size_t>(i) * 256 + j] = -1e9f;
  ggml_backend_tensor_set(dg.cross_mask, cmask.data(), 0, cmask.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, dg.graph), GGML_STATUS_SUCCESS);
  for (const char *name : {"dec.token_emb", "dec.embed_sum", "dec.block.0.out", "dec.block.1.out",
                           "dec.out_before_head", "dec.logits_raw", "dec.logits"}) {
    SCOPED_TRACE(name);
    EXPECT_LT(rel_error(read_f32(ggml_graph_get_tensor(dg.graph, name)), fx.at(name)), path.tolerance);
  }
  // Then one token a step on the cache, as the run feeds them: the raw logits at
  // position 20.
  const Array &generated = fx.at("in.generated");
  for (size_t k = 0; k < generated.v.size(); ++k) {
    const int n_past = X + static_cast<int>(k);
    ggml_backend_sched_reset(sched);
    ggml_reset(ctx);
    DecoderGraph sg = build_decoder_kv_graph(ctx, m.tensors, m.hparams, cache, 1, n_past, T, 1, true, path.flash);
    ASSERT_NE(sg.graph, nullptr);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, sg.graph));
    const int32_t token = static_cast<int32_t>(generated.v[k]);
    ggml_backend_tensor_set(sg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.pos_ids, &n_past, 0, sizeof n_past);
    if (sg.causal_mask != nullptr) {
      std::vector<float> row(static_cast<size_t>(sg.causal_mask->ne[0]), -1e9f);
      for (int j = 0; j <= n_past && j < static_cast<int>(row.size()); ++j) row[static_cast<size_t>(j)] = 0.0f;
      ggml_backend_tensor_set(sg.causal_mask, row.data(), 0, ggml_nbytes(sg.causal_mask));
    }
    std::vector<float> cross(256, 0.0f);
    for (int j = T; j < 256; ++j) cross[static_cast<size_t>(j)] = -1e9f;
    ggml_backend_tensor_set(sg.cross_mask, cross.data(), 0, ggml_nbytes(sg.cross_mask));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, sg.graph), GGML_STATUS_SUCCESS);
    if (n_past == 20) {
      EXPECT_LT(rel_error(read_f32(sg.output), fx.at("dec.logits_raw.gen20")), path.tolerance) << "gen20";
    }
  }
  ggml_free(ctx);
  ggml_backend_sched_free(sched);
  kv_cache_free(cache);
  enc_out_free(enc);
}

// The batched cache and graphs give each sequence what the single ones give it.
TEST(WhisperBatchedGraphs, StepPerSequenceEqualsTheSingleDecoder) {
  const auto fx = load_fixture();
  ASSERT_FALSE(fx.empty());
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_whisper(dir, reference_file(fx, GGML_TYPE_F32, GGML_TYPE_F32), model), SONARO_OK);
  const auto &m = *static_cast<const WhisperModel *>(model.get());
  std::vector<ggml_backend_t> backends = m.device_plan.backends;
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
  ggml_init_params ip{16u << 20, nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  const Array &enc_ref = fx.at("enc.final");
  const int T = static_cast<int>(enc_ref.ne[1]), D = 32, B = 2;
  const int32_t sot = static_cast<int32_t>(fx.at("in.prompt").v[0]);
  auto compute = [&](ggml_cgraph *g) {
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
  };
  // Single: cross keys and values, then the start token at position 0.
  WhisperKvCache one;
  ASSERT_TRUE(kv_cache_init_batched(one, m.backend, 8, T, D, 2, 1, 0));  // one sequence: the single layout
  EXPECT_EQ(one.cross_capacity, 256);
  EncoderOutput enc;
  ASSERT_TRUE(enc_out_init(enc, m.backend, D, T));
  ggml_backend_tensor_set(enc.tensor, enc_ref.v.data(), 0, enc_ref.v.size() * sizeof(float));
  CrossKvGraph cg = build_cross_kv_graph(ctx, m.tensors, m.hparams, one, enc.tensor, T);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, cg.graph));
  compute(cg.graph);
  ggml_backend_sched_reset(sched);
  ggml_reset(ctx);
  DecoderGraph dg = build_decoder_kv_graph(ctx, m.tensors, m.hparams, one, 1, 0, T, 1, true, true);
  ASSERT_NE(dg.graph, nullptr);
  EXPECT_EQ(dg.causal_mask, nullptr);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, dg.graph));
  const int32_t zero = 0;
  ggml_backend_tensor_set(dg.token_ids, &sot, 0, sizeof sot);
  ggml_backend_tensor_set(dg.pos_ids, &zero, 0, sizeof zero);
  std::vector<float> cmask(256, 0.0f);
  for (int j = T; j < 256; ++j) cmask[static_cast<size_t>(j)] = -1e9f;
  ggml_backend_tensor_set(dg.cross_mask, cmask.data(), 0, cmask.size() * sizeof(float));
  compute(dg.graph);
  const std::vector<float> single = read_f32(dg.output);
  // Batched: both sequences over the same encoder output.
  ggml_backend_sched_reset(sched);
  ggml_reset(ctx);
  WhisperKvCache two;
  ASSERT_TRUE(kv_cache_init_batched(two, m.backend, 8, T, D, 2, B, 0));
  EXPECT_EQ(two.cross_capacity, T);
  CrossKvGraph cb = build_cross_kv_graph_batched(ctx, m.tensors, m.hparams, two, T, B);
  ASSERT_NE(cb.graph, nullptr);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, cb.graph));
  std::vector<float> both(enc_ref.v);
  both.insert(both.end(), enc_ref.v.begin(), enc_ref.v.end());
  ggml_backend_tensor_set(cb.encoder_out, both.data(), 0, both.size() * sizeof(float));
  compute(cb.graph);
  ggml_backend_sched_reset(sched);
  ggml_reset(ctx);
  EXPECT_EQ(build_step_graph_batched(ctx, m.tensors, m.hparams, two, 1, T, B, false).graph, nullptr);
  StepGraph sg = build_step_graph_batched(ctx, m.tensors, m.hparams, two, 1, T, B, true);
  ASSERT_NE(sg.graph, nullptr);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, sg.graph));
  const int32_t toks[2] = {sot, sot}, pos[2] = {0, 0};
  const int64_t idx[2] = {0, 0};
  ggml_backend_tensor_set(sg.token_ids, toks, 0, sizeof toks);
  ggml_backend_tensor_set(sg.pos_ids, pos, 0, sizeof pos);
  ggml_backend_tensor_set(sg.kv_idx, idx, 0, sizeof idx);
  std::vector<ggml_fp16_t> self_mask(2, ggml_fp32_to_fp16(0.0f)), cross_mask(static_cast<size_t>(T) * B,
                                                                              ggml_fp32_to_fp16(0.0f));
  ggml_backend_tensor_set(sg.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
  compute(sg.graph);
  const std::vector<float> batched = read_f32(sg.logits);
  ASSERT_EQ(batched.size(), 2 * single.size());
  for (int b = 0; b < B; ++b) {
    FixtureArray want{{static_cast<int64_t>(single.size())}, single};
    const std::vector<float> got(batched.begin() + static_cast<std::ptrdiff_t>(b * single.size()),
                                 batched.begin() + static_cast<std::ptrdiff_t>((b + 1) * single.size()));
    EXPECT_LT(rel_error(got, want), 1e-3) << b;
  }
  ggml_free(ctx);
  ggml_backend_sched_free(sched);
  kv_cache_free(one);
  kv_cache_free(two);
  enc_out_free(enc);
}

INSTANTIATE_TEST_SUITE_P(Paths, WhisperReference,
                         ::testing::Values(Path{"F32", GGML_TYPE_F32, GGML_TYPE_F32, false, 0, 1e-3},
                                           Path{"F16", GGML_TYPE_F16, GGML_TYPE_F16, true, 1, 3e-2},
                                           Path{"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, true, 1, 6e-2}),
                         [](const ::testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace parlivo::test
