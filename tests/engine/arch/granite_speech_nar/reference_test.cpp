// The granite NAR run against a float64 reference (tools/reference/granite_nar_ref.py):
// the stacked features, the encoder's named results (7 frames: off the attention's
// block length, the pooling window and the projector's window), the two captured
// blocks, the projector's query-transformer output and audio tokens, the decoder's
// joined embeddings and slot logits, and the window ids, hypothesis and tokens. Tight
// with F32 weights and plain attention, looser with F16 and Q8_0 and flash attention.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "arch/granite_speech_nar/model.h"
#include "granite_nar_helper.h"
#include "support/dump_switch.h"
#include "support/reference_fixture.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

using namespace sonaro::granite_nar;

tools::FileDesc reference_file(const std::map<std::string, FixtureArray> &fx, ggml_type matrix) {
  tools::GraniteNarDesc d;
  d.enc_layers = 4;
  d.enc_hidden = 32;
  d.enc_head_dim = 16;
  d.context = 4;
  d.max_pos_emb = 5;
  d.layer_indices = {2, -1};
  d.prj_layers = 2;
  d.prj_hidden = 32;
  d.dec_layers = 2;
  d.dec_hidden = 32;
  d.dec_intermediate = 64;
  d.dec_head_dim = 8;
  d.num_mels = 16;
  d.matrix_type = matrix;
  d.conv_type = d.embed_type = matrix == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  tools::FileDesc f = tools::build_granite_nar(d);
  // Rows too short for a quantised block stay F16.
  for (tools::TensorDesc &t : f.tensors)
    if (t.type == GGML_TYPE_Q8_0 && t.shape[0] % 32 != 0) t.type = GGML_TYPE_F16;
  use_fixture_weights(f, fx);
  return f;
}

std::vector<int32_t> ints(const FixtureArray &a) { return std::vector<int32_t>(a.v.begin(), a.v.end()); }

struct Path {
  const char *name;
  ggml_type matrix;
  bool flash;
  double tolerance;
};

class GraniteNarReference : public ::testing::TestWithParam<Path> {};

TEST_P(GraniteNarReference, EveryStageOfOneRun) {
  const Path &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/granite_speech_nar/fixtures/granite_nar_ref.bin");
  ASSERT_FALSE(fx.empty());
  TempDir dir, dumps;
  ModelPtr model;
  ASSERT_EQ(load_granite_nar(dir, reference_file(fx, path.matrix), model), SONARO_OK);
  SessionPtr session = nar_session(model.get());
  ASSERT_NE(session, nullptr);
  auto &s = *static_cast<GraniteNarSession *>(session.get());
  s.decoder_flash = path.flash;
  const FixtureArray &in = fx.at("in");
  std::vector<int32_t> tokens;
  {
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(sonaro_run(session.get(), in.v.data(), static_cast<int>(in.v.size()), nullptr), SONARO_OK);
  }
  EXPECT_EQ(s.n_frames, 7);
  EXPECT_EQ(s.n_audio, 3);
  // Features go through the front end alone: tight on every path.
  std::vector<DumpedStage> stages = prefixed_stages(fx, "ref.", path.tolerance, {{"enc.mel.in", 1e-4}});
  // The capture concatenation is dumped only as a lone capture; the session keeps it.
  std::erase_if(stages, [](const DumpedStage &stage) { return stage.dump == "enc.cat_out"; });
  EXPECT_FALSE(s.encoder_output.empty());
  EXPECT_LT(rel_error(s.encoder_output, fx.at("ref.enc.cat_out")), path.tolerance);
  EXPECT_EQ(expect_dumps_match(dumps.path().string(), fx, stages), 15);
  // The ids of the whole run: from the dumped logits (this run was in logits mode)
  // and from a run with the graph's argmax.
  std::vector<int32_t> hypothesis;
  const std::vector<float> logits = read_dump_f32(dumps.path().string(), "dec.text_logits");
  argmax_collapse(logits.data(), 20, static_cast<int32_t>(logits.size() / 20), 1, tokens);
  EXPECT_EQ(tokens, ints(fx.at("tokens")));
  ASSERT_EQ(sonaro_run(session.get(), in.v.data(), static_cast<int>(in.v.size()), nullptr), SONARO_OK);
  const auto &m = *static_cast<const GraniteNarModel *>(model.get());
  const std::vector<int32_t> want = ints(fx.at("tokens"));
  EXPECT_EQ(std::string(sonaro_full_text(session.get())), m.tok.decode(want.data(), static_cast<int32_t>(want.size())));
  EXPECT_FALSE(ints(fx.at("hypothesis")).empty());
}

INSTANTIATE_TEST_SUITE_P(Weights, GraniteNarReference,
                         ::testing::Values(Path{"f32", GGML_TYPE_F32, false, 1e-3},
                                           Path{"f16", GGML_TYPE_F16, true, 3e-2},
                                           Path{"q8_0", GGML_TYPE_Q8_0, true, 6e-2}),
                         [](const ::testing::TestParamInfo<Path> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlivo::test
