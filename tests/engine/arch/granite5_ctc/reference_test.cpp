// The granite5 CTC front end and encoder against a float64 reference
// (tools/reference/granite5_ctc_ref.py): the stacked features and every named result
// of the encoder, for one utterance (7 stacked frames: off the attention's block
// length and odd at the first subsampling block) and for a ragged batch of 10 and 7
// frames (odd again at the second subsampling block), whose every utterance must match
// its own reference over its own frames. Tight with F32 weights, looser with F16 and
// Q8_0.

#include <gtest/gtest.h>

#include <cstdlib>

#include "arch/granite5_ctc/model.h"
#include "core/handles.h"
#include "dump/dump.h"
#include "granite5_helper.h"
#include "support/dump_switch.h"
#include "support/reference_fixture.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

using namespace sonaro::granite5_ctc;

std::map<std::string, FixtureArray> load_fixture() {
  return load_reference_fixture("tests/engine/arch/granite5_ctc/fixtures/granite5_ref.bin");
}

tools::FileDesc reference_file(const std::map<std::string, FixtureArray> &fx, ggml_type matrix) {
  tools::Granite5Desc d;
  d.layers = 3;
  d.self_cond_layer = 2;
  d.subsample_layers = {0, 1};
  d.context = 4;
  d.max_pos_emb = 5;
  d.matrix_type = matrix;
  d.conv_type = matrix == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  tools::FileDesc f = tools::build_granite5(d);
  use_fixture_weights(f, fx);
  return f;
}


// Frames [0, frames) of utterance u of a tensor [width, T, B].
std::vector<float> utterance_rows(const std::vector<float> &all, const ggml_tensor *t, int u, int frames) {
  const int64_t width = t->ne[0], T = t->ne[1];
  const auto begin = all.begin() + (static_cast<int64_t>(u) * T) * width;
  return std::vector<float>(begin, begin + static_cast<int64_t>(frames) * width);
}

struct Path {
  const char *name;
  ggml_type matrix;
  double tolerance;
};

class Granite5Reference : public ::testing::TestWithParam<Path> {};

TEST_P(Granite5Reference, FeaturesAndEveryNamedTensorForOneAndABatch) {
  const Path &path = GetParam();
  const auto fx = load_fixture();
  ASSERT_FALSE(fx.empty());
  TempDir dir, dumps;
  ModelPtr model;
  ASSERT_EQ(load_granite5(dir, reference_file(fx, path.matrix), model), SONARO_OK);
  const auto &m = *static_cast<const Granite5CtcModel *>(model.get());
  SessionPtr session = open_session(model.get());
  ASSERT_NE(session, nullptr);
  auto &s = *static_cast<Granite5CtcSession *>(session.get());
  DumpSwitch dump(dumps.path().string());

  // Features of each recording.
  std::map<std::string, std::vector<float>> feats;
  std::map<std::string, int32_t> frames;
  for (const char *tag : {"A", "B"}) {
    SCOPED_TRACE(tag);
    const FixtureArray &pcm = fx.at(std::string("in.") + tag);
    int32_t Ts = 0;
    ASSERT_EQ(stack_features(*m.frontend, m.hparams, pcm.v.data(), static_cast<int64_t>(pcm.v.size()), 2,
                             feats[tag], Ts),
              0);
    frames[tag] = Ts;
    EXPECT_LT(rel_error(feats[tag], fx.at(std::string(tag) + ".mel.in")), 1e-4);
  }
  ASSERT_EQ(frames["A"], 10);
  ASSERT_EQ(frames["B"], 7);

  // One utterance.
  {
    s.features = feats["B"];
    EncoderGraph eg;
    ASSERT_EQ(encode(s, m, frames["B"], {}, eg), SONARO_OK);
    EXPECT_EQ(eg.T_out, 1);
    ASSERT_GE(eg.named.size(), 20u);
    for (const NamedTensor &t : eg.named) {
      SCOPED_TRACE("single " + t.name);
      const auto it = fx.find("B." + t.name);
      ASSERT_NE(it, fx.end());
      EXPECT_LT(rel_error(read_f32(t.tensor), it->second), path.tolerance);
    }
    sonaro::per_run_reset(s);
  }
  // The ragged batch.
  {
    const int32_t T = 10;
    const size_t row = static_cast<size_t>(m.hparams.input_dim);
    s.features.assign(2 * T * row, 0.0f);
    std::copy(feats["A"].begin(), feats["A"].end(), s.features.begin());
    std::copy(feats["B"].begin(), feats["B"].end(), s.features.begin() + T * row);
    EncoderGraph eg;
    ASSERT_EQ(encode(s, m, T, {10, 7}, eg), SONARO_OK);
    EXPECT_EQ(eg.T_out, 2);
    EXPECT_EQ(eg.out_lengths, (std::vector<int32_t>{2, 1}));
    for (const NamedTensor &t : eg.named) {
      const std::vector<float> all = read_f32(t.tensor);
      for (int u = 0; u < 2; ++u) {
        const std::string tag = u == 0 ? "A" : "B";
        SCOPED_TRACE("batch " + tag + " " + t.name);
        const FixtureArray &want = fx.at(tag + "." + t.name);
        const int valid = static_cast<int>(want.ne.size() > 1 ? want.ne[1] : 1);
        EXPECT_LT(rel_error(utterance_rows(all, t.tensor, u, valid), want), path.tolerance);
      }
    }
    sonaro::per_run_reset(s);
  }
  // The single run's host logits, as dumped under "dec.ctc_logits".
  const FixtureArray &pcm = fx.at("in.B");
  s.keep_logits = true;
  ASSERT_EQ(sonaro_run(session.get(), pcm.v.data(), static_cast<int>(pcm.v.size()), nullptr), SONARO_OK);
  EXPECT_LT(rel_error(s.logits, fx.at("B.enc.ctc_logits")), path.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Weights, Granite5Reference,
                         ::testing::Values(Path{"f32", GGML_TYPE_F32, 1e-3}, Path{"f16", GGML_TYPE_F16, 3e-2},
                                           Path{"q8_0", GGML_TYPE_Q8_0, 6e-2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlivo::test
