// A granite_speech run against a float64 reference (tools/reference/granite_speech_ref.py):
// the stacked features, the encoder's named results (17 frames: a partly filled last
// attention block and projector window, one concatenated state kept before the
// bypass), the projector's query-transformer output and audio tokens, and the
// decoder's prefill of the plain prompt (embeddings, injected audio, three layers,
// the final norm and the scaled logits). Tight with F32 weights and plain attention,
// looser on the default flash path and with F16 weights.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "granite_speech_helper.h"
#include "support/dump_switch.h"
#include "support/reference_fixture.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

using namespace sonaro::granite;

tools::FileDesc reference_file(const std::map<std::string, FixtureArray> &fx, ggml_type type) {
  tools::GraniteSpeechDesc d;
  d.enc_layers = 4;
  d.cat_hidden_layers = {2};
  d.prj_layers = 2;
  d.dec_layers = 3;
  d.chat = false;
  d.matrix_type = d.conv_type = type;
  tools::FileDesc f = tools::build_granite_speech(d);
  use_fixture_weights(f, fx);
  return f;
}

std::vector<int32_t> ints(const FixtureArray &a) { return std::vector<int32_t>(a.v.begin(), a.v.end()); }

struct Path {
  const char *name;
  ggml_type type;
  bool flash;
  double tolerance;
};

class GraniteSpeechReference : public ::testing::TestWithParam<Path> {};

TEST_P(GraniteSpeechReference, EveryStageOfOneRun) {
  const Path &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/granite_speech/fixtures/granite_speech_ref.bin");
  ASSERT_FALSE(fx.empty());
  TempDir dir, dumps;
  ModelPtr model;
  ASSERT_EQ(load_granite_speech(dir, reference_file(fx, path.type), model), SONARO_OK);
  // The reference builds its prompt from single bytes: the tokenizer must agree.
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(build_chat_prompt(granite_model(model.get()), nullptr, 1000, prefix, suffix, nullptr), 0);
  EXPECT_EQ(prefix, ints(fx.at("prompt.prefix")));
  EXPECT_EQ(suffix, ints(fx.at("prompt.suffix")));
  SessionPtr session = granite_session(model.get());
  ASSERT_NE(session, nullptr);
  auto &s = *static_cast<GraniteSession *>(session.get());
  s.decoder_flash = path.flash;
  const FixtureArray &in = fx.at("in");
  {
    DumpSwitch on(dumps.path().string());
    const sonaro_status st = sonaro_run(session.get(), in.v.data(), static_cast<int>(in.v.size()), nullptr);
    EXPECT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION) << st;
  }
  EXPECT_EQ(s.n_audio, 9);
  // Features go through the front end alone: tight on every path.
  const std::vector<DumpedStage> stages = prefixed_stages(fx, "ref.", path.tolerance, {{"enc.mel.in", 1e-4}});
  EXPECT_EQ(expect_dumps_match(dumps.path().string(), fx, stages), 15);
}

INSTANTIATE_TEST_SUITE_P(Weights, GraniteSpeechReference,
                         ::testing::Values(Path{"f32_plain", GGML_TYPE_F32, false, 1e-3},
                                           Path{"f32_flash", GGML_TYPE_F32, true, 1e-2},
                                           Path{"f16_flash", GGML_TYPE_F16, true, 3e-2}),
                         [](const ::testing::TestParamInfo<Path> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlivo::test
