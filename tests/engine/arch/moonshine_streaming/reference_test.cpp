// The moonshine_streaming graphs against a float64 reference
// (tools/reference/moonshine_streaming_ref.py): the embedder and encoder stage by stage
// under their dump names (sliding windows differing per layer, padded heads), the
// adapter with its projection, and the first decoder step over the reference adapter
// output; a whole run's dumps up to the raw logits of the step at position 20. Tight
// with F32 weights and soft-max attention, looser with flash attention, F16 caches and
// F16 / Q8_0 weights. Beside it: the window masks, the layers picked for dumps and the
// budget rule.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/session.h"
#include "moonshine_streaming_helper.h"
#include "support/dump_switch.h"
#include "support/reference_fixture.h"
#include "support/reference_paths.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

using namespace sonaro::moonshine_streaming;
namespace enc_dec = sonaro::enc_dec;

tools::MoonshineStreamingDesc reference_desc(ggml_type matrix, ggml_type conv) {
  tools::MoonshineStreamingDesc d;
  d.enc_layers = 2;
  d.dec_layers = 2;
  d.enc_d = 32;
  d.enc_heads = 2;
  d.enc_head_dim = 16;
  d.enc_ff = 48;
  d.dec_d = 24;
  d.dec_heads = 2;
  d.dec_ff = 32;
  d.frame_len = 16;
  d.max_positions = 32;
  d.windows = {3, 2, 2, 0};
  d.adapter_proj = true;
  d.pad_head_multiple = 12;  // encoder heads of 16 padded to 24, decoder heads of 12 kept
  d.vocab_size = 40;
  d.matrix_type = matrix;
  d.conv_type = conv;
  return d;
}

tools::FileDesc reference_file(const std::map<std::string, FixtureArray> &fx, ggml_type matrix, ggml_type conv) {
  tools::FileDesc f = tools::build_moonshine_streaming(reference_desc(matrix, conv));
  use_fixture_weights(f, fx);
  return f;
}

// Owns a scheduler and a metadata context for one graph at a time.
struct Graphs : ReferenceGraphs {
  explicit Graphs(const MoonshineStreamingModel &m) : ReferenceGraphs(m.plan.backends) {}
};

class MoonshineStreamingReference : public ::testing::TestWithParam<ReferencePath> {};

TEST_P(MoonshineStreamingReference, EncoderAdapterAndDecoderStageByStage) {
  const ReferencePath &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/moonshine_streaming/fixtures/moonshine_streaming_ref.bin");
  ASSERT_FALSE(fx.empty());
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_moonshine_streaming(dir, reference_file(fx, path.matrix, path.conv), model), SONARO_OK);
  const auto &m = *static_cast<const MoonshineStreamingModel *>(model.get());
  const auto &hp = m.hparams;
  Graphs gr(m);

  const std::vector<float> &audio = fx.at("in.audio").v;
  const EncoderGraph eg = build_encoder_graph(gr.fresh(), m.weights, hp, static_cast<int>(audio.size()), path.flash);
  ASSERT_NE(eg.graph, nullptr);
  ASSERT_EQ(eg.T, 13);
  const std::pair<ggml_tensor *, const char *> taps[] = {
      {eg.cmvn, "enc.embedder.cmvn.out"},   {eg.comp, "enc.embedder.comp.out"},
      {eg.linear, "enc.embedder.linear.out"}, {eg.conv1, "enc.embedder.conv1.out"},
      {eg.conv2, "enc.embedder.conv2.out"}, {eg.blocks.at(0), "enc.block.0.out"},
      {eg.blocks.at(1), "enc.block.1.out"}, {eg.output, "enc.final"}};
  for (const auto &[t, name] : taps) ggml_set_output(t);
  ASSERT_TRUE(gr.run(eg.graph, [&] {
    ggml_backend_tensor_set(eg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    std::vector<float> mask;
    for (size_t i = 0; i < eg.masks.size(); ++i) {
      fill_swa_mask(eg.T, hp.sliding_windows[2 * i], hp.sliding_windows[2 * i + 1], mask);
      ggml_backend_tensor_set(eg.masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
  }));
  for (const auto &[t, name] : taps) {
    EXPECT_STREQ(ggml_get_name(t), name);
    EXPECT_LT(rel_error(read_f32(t), fx.at(name)), path.tolerance) << name;
  }

  // The adapter and the decoder run on the reference's inputs, so that their own
  // error shows.
  const AdapterGraph ag = build_adapter_graph(gr.fresh(), m.weights, hp, eg.T);
  ASSERT_NE(ag.graph, nullptr);
  ggml_set_output(ag.pos_emb);
  ASSERT_TRUE(gr.run(ag.graph, [&] {
    const std::vector<float> &enc = fx.at("enc.final").v;
    ggml_backend_tensor_set(ag.frames_in, enc.data(), 0, enc.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(eg.T));
    for (int32_t i = 0; i < eg.T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(ag.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  }));
  EXPECT_LT(rel_error(read_f32(ag.pos_emb), fx.at("adapter.pos_emb")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(ag.output), fx.at("adapter.out")), path.tolerance);

  enc_dec::KvCache cache;
  ASSERT_TRUE(kv_cache_init(cache, m.backend, hp, hp.max_position_embeddings, eg.T, 1, path.kv_type));
  const enc_dec::DecoderDesc desc = decoder_desc(m.weights, hp);
  const enc_dec::DecoderGraph cg = enc_dec::build_cross_kv_graph(gr.fresh(), desc, cache, eg.T);
  ASSERT_NE(cg.graph, nullptr);
  const std::vector<float> &adapted = fx.at("adapter.out").v;
  ASSERT_TRUE(gr.run(cg.graph, [&] {
    ggml_backend_tensor_set(cg.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
  }));
  const enc_dec::DecoderGraph dg = enc_dec::build_decoder_graph_kv(gr.fresh(), desc, cache, 1, 0, eg.T, false, path.flash);
  ASSERT_NE(dg.graph, nullptr);
  ASSERT_TRUE(gr.run(dg.graph, [&] {
    enc_dec::set_i32(dg.token_ids, hp.decoder_start_id);
    enc_dec::set_i32(dg.pos_ids, 0);
  }));
  const std::pair<ggml_tensor *, const char *> dtaps[] = {
      {dg.tap_token_emb, "dec.token_emb"}, {dg.tap_embed_sum, "dec.embed_sum"},
      {dg.tap_block[0], "dec.block.0.out"}, {dg.tap_block[1], "dec.block.1.out"},
      {dg.out_before_head, "dec.out_before_head"}, {dg.logits_raw, "dec.logits_raw"},
      {dg.logits, "dec.logits"}};
  for (const auto &[t, name] : dtaps) {
    ASSERT_NE(t, nullptr) << name;
    EXPECT_STREQ(ggml_get_name(t), name);
    EXPECT_LT(rel_error(read_f32(t), fx.at(name)), path.tolerance) << name;
  }
  enc_dec::kv_cache_free(cache);
}

// The single run on the reference audio, from its dumps: the encoder's last stage, the
// adapter, the first step and the raw logits twenty steps on.
TEST_P(MoonshineStreamingReference, RunDumpsUpToTheTwentiethStep) {
  const ReferencePath &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/moonshine_streaming/fixtures/moonshine_streaming_ref.bin");
  ASSERT_FALSE(fx.empty());
  TempDir dir, dumps;
  ModelPtr model;
  ASSERT_EQ(load_moonshine_streaming(dir, reference_file(fx, path.matrix, path.conv), model), SONARO_OK);
  SessionPtr s = open_session(model.get(), 0, path.kv_type == 1 ? SONARO_KV_F16 : SONARO_KV_F32);
  auto &ms = *static_cast<MoonshineStreamingSession *>(s.get());
  ms.enc_flash = ms.dec_flash = path.flash;
  DumpSwitch dump(dumps.path().string());
  const std::vector<float> &audio = fx.at("in.audio").v;
  const sonaro_status st = sonaro_run(s.get(), audio.data(), static_cast<int>(audio.size()), nullptr);
  ASSERT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED) << st;
  for (const char *name : {"enc.final", "adapter.out", "dec.logits_raw", "dec.logits_raw.gen20"}) {
    SCOPED_TRACE(name);
    EXPECT_LT(rel_error(read_dump_f32(dumps.path().string(), name), fx.at(name)), path.tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, MoonshineStreamingReference,
                         standard_reference_paths(), reference_path_name);

TEST(MoonshineStreamingRules, MasksDumpedLayersAndBudget) {
  const float inf = INFINITY;
  std::vector<float> m;
  fill_swa_mask(3, 1, 0, m);  // itself only
  EXPECT_EQ(m, (std::vector<float>{0, -inf, -inf, -inf, 0, -inf, -inf, -inf, 0}));
  fill_swa_mask(3, 2, 2, m);  // one frame back, one ahead
  EXPECT_EQ(m, (std::vector<float>{0, 0, -inf, 0, 0, 0, -inf, 0, 0}));

  const struct {
    int n;
    std::vector<int> layers;
  } dumps[] = {{6, {0, 1, 2, 3, 4, 5}}, {20, {0, 5, 10, 14, 19}}, {9, {0, 2, 4, 6, 8}}};
  for (const auto &c : dumps) {
    std::vector<int> got;
    for (int i = 0; i < c.n; ++i)
      if (dump_layer_selected(i, c.n)) got.push_back(i);
    EXPECT_EQ(got, c.layers) << c.n;
  }

  MoonshineStreamingHParams hp;
  const struct {
    int32_t frame_len, P, T, cap;
    bool budget;
  } caps[] = {{80, 448, 100, 37, true}, {80, 30, 30, 27, true}, {16, 24, 10, 24, false},
              {1600, 40, 40, 40, false}, {80, 0, 100, 37, true}};
  for (const auto &c : caps) {
    hp.frame_len = c.frame_len;
    hp.max_position_embeddings = c.P;
    bool budget = !c.budget;
    EXPECT_EQ(decode_cap(hp, c.T, &budget), c.cap) << c.T;
    EXPECT_EQ(budget, c.budget) << c.T;
  }
}

}  // namespace
}  // namespace parlivo::test
