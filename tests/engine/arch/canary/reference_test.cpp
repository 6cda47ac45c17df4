// The canary graphs against a float64 reference (tools/reference/canary_ref.py):
// the encoder stage by stage and the decoder's prompt pass layer by layer, tight with
// F32 weights and the soft-max attention, looser on the default path with flash
// attention, F16 caches and F16 / Q8_0 weights.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "arch/canary/graphs.h"
#include "arch/canary/model.h"
#include "canary_helper.h"
#include "support/reference_fixture.h"
#include "support/reference_paths.h"

namespace parlivo::test {
namespace {

using Array = FixtureArray;

std::map<std::string, Array> load_fixture() {
  return load_reference_fixture("tests/engine/arch/canary/fixtures/canary_ref.bin");
}

// A file of the fixture's weights with the given weight types.
tools::CanaryFile reference_file(const std::map<std::string, Array> &fx, ggml_type matrix, ggml_type conv) {
  // These sizes have to match the arrays in the fixture, whose weights replace the generated ones
  // at the end. The test below relies on some of them again as plain numbers: 32 for the width, 16
  // for the positions and 2 for the layers.
  tools::CanaryDesc d;
  d.enc_layers = 2;
  d.enc_d = 32;
  d.enc_heads = 4;
  d.enc_ff = 64;
  d.conv_kernel = 9;
  d.sub_channels = 4;
  d.dec_layers = 2;
  d.dec_heads = 4;
  d.dec_ff = 64;
  d.max_position = 16;
  d.vocab_size = 40;
  d.matrix_type = matrix;
  d.conv_type = conv;
  tools::CanaryFile f = tools::build_canary(d);
  use_fixture_weights(f, fx);
  return f;
}

std::vector<float> read(const ggml_tensor *t) { return read_f32(t); }

using Path = ReferencePath;

// A path gives the weight types, the cache type, the attention kind and the one tolerance that
// every stage of that path is held to.
class CanaryReference : public ::testing::TestWithParam<Path> {};

TEST_P(CanaryReference, EncoderAndDecoderStageByStage) {
  const Path &path = GetParam();
  const auto fx = load_fixture();
  ASSERT_FALSE(fx.empty());
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_canary(dir, reference_file(fx, path.matrix, path.conv), model), SONARO_OK);
  const auto &m = *static_cast<const sonaro::canary::CanaryModel *>(model.get());
  using namespace sonaro::canary;
  // A copy, because the scheduler takes a pointer to non-const entries and the model is const
  // here.
  std::vector<ggml_backend_t> backends = m.plan.backends;
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
  // With no_alloc set, these 16 MiB hold tensor and graph records only; the scheduler provides the
  // memory for the data.
  ggml_init_params ip{16u << 20, nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  const Array &mel = fx.at("in.mel");
  const int frames = static_cast<int>(mel.ne[0]);
  // Full-precision keys and values are asked for only when the matrices are F32 and flash
  // attention is off. F32 weights with flash attention still get the automatic type.
  const int32_t kv = path.matrix == GGML_TYPE_F32 && !path.flash ? GGML_TYPE_F32 : kEncoderKvAuto;
  EncoderGraph eg = build_encoder_graph(ctx, m.weights, m.hparams, frames, kv, path.flash, m.backend_name.c_str());
  ASSERT_NE(eg.graph, nullptr);
  // Marking them as outputs must come before the allocation; otherwise the allocator may reuse
  // their memory for later nodes and the values read below would be overwritten.
  for (ggml_tensor *t : {eg.tap_pre_encode, eg.tap_block0, eg.tap_block_last}) ggml_set_output(t);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, eg.graph));
  ggml_backend_tensor_set(eg.mel_in, mel.v.data(), 0, mel.v.size() * sizeof(float));
  // Relative positions run from -(T - 1) to T - 1, which is 2T - 1 rows: 25 rows give T = 13.
  const int32_t T = static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2);
  std::vector<float> table, freq;
  fill_position_table(m.hparams.enc_d_model, T, table, freq);
  ggml_backend_tensor_set(eg.pos_in, table.data(), 0, table.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, eg.graph), GGML_STATUS_SUCCESS);
  EXPECT_LT(rel_error(read(eg.tap_pre_encode), fx.at("out.enc.pre_encode")), path.tolerance);
  EXPECT_LT(rel_error(read(eg.tap_block0), fx.at("out.enc.block.0")), path.tolerance);
  EXPECT_LT(rel_error(read(eg.tap_block_last), fx.at("out.enc.block.1")), path.tolerance);
  const std::vector<float> enc = read(eg.output);
  EXPECT_LT(rel_error(enc, fx.at("out.enc.final")), path.tolerance);

  // The decoder runs on the reference encoder output, so that its own error shows.
  CanaryKvCache cache;
  ASSERT_TRUE(kv_cache_init(cache, m.backend, 16, T, 32, 2, path.kv_type));
  // The encoder results are already copied out, so its graph can go. The scheduler is reset before
  // the context is freed because it still refers to that context's tensors.
  ggml_backend_sched_reset(sched);
  ggml_free(ctx);
  ctx = ggml_init(ip);
  // This pass stores the cross-attention keys and values in the cache. The decoder graph gets no
  // encoder output of its own, so it would read unset entries if this did not run first.
  DecoderGraph cg = build_cross_kv_graph(ctx, m.weights, m.hparams, cache, T);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, cg.graph));
  const Array &enc_ref = fx.at("out.enc.final");
  ggml_backend_tensor_set(cg.encoder_out, enc_ref.v.data(), 0, enc_ref.v.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, cg.graph), GGML_STATUS_SUCCESS);
  ggml_backend_sched_reset(sched);
  ggml_free(ctx);
  ctx = ggml_init(ip);
  const Array &prompt_f = fx.at("in.prompt");
  std::vector<int32_t> prompt, pos;
  for (float v : prompt_f.v) prompt.push_back(static_cast<int32_t>(v));
  const int X = static_cast<int>(prompt.size());
  for (int i = 0; i < X; ++i) pos.push_back(i);
  DecoderGraph dg = build_decoder_graph_kv(ctx, m.weights, m.hparams, cache, X, 0, T, true, path.flash);
  ASSERT_NE(dg.graph, nullptr);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, dg.graph));
  ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, X * sizeof(int32_t));
  ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, X * sizeof(int32_t));
  std::vector<float> mask(static_cast<size_t>(X) * X, -1e9f);
  // Row i opens columns 0 to i. With three tokens, row 1 is 0, 0, -1e9, and the large negative
  // score leaves the later token practically no weight after the soft-max.
  for (int i = 0; i < X; ++i)
    for (int j = 0; j <= i; ++j) mask[static_cast<size_t>(i) * X + j] = 0.0f;
  ggml_backend_tensor_set(dg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, dg.graph), GGML_STATUS_SUCCESS);
  for (int l = 0; l < 2; ++l) {
    SCOPED_TRACE("decoder layer " + std::to_string(l));
    const std::string n = "out.dec.layer." + std::to_string(l);
    EXPECT_LT(rel_error(read(dg.tap_self_attn[l]), fx.at(n + ".self_attn")), path.tolerance);
    EXPECT_LT(rel_error(read(dg.tap_cross_attn[l]), fx.at(n + ".cross_attn")), path.tolerance);
    EXPECT_LT(rel_error(read(dg.tap_ffn[l]), fx.at(n + ".ffn")), path.tolerance);
  }
  EXPECT_LT(rel_error(read(dg.logits_raw), fx.at("out.dec.logits")), path.tolerance);
  ggml_free(ctx);
  ggml_backend_sched_free(sched);
  kv_cache_free(cache);
}

INSTANTIATE_TEST_SUITE_P(Paths, CanaryReference, standard_reference_paths(), reference_path_name);

}  // namespace
}  // namespace parlivo::test
