// A whole voxtral run against a float64 reference (tools/reference/voxtral_ref.py): the
// log-mel of a recording padded to two windows, every encoder block of the first window,
// its final norm and projector, the decoder over the transcription prompt with the
// audio rows of both windows, and the logits of the prompt and of the ninth output
// token, compared stage by stage from the run's dumps. Tight with F32 weights, an F32
// cache and flash off; looser on the default path (F16 weights and cache, flash on).

#include <gtest/gtest.h>

#include <cstdlib>

#include "arch/voxtral/encoder.h"
#include "arch/voxtral/session.h"
#include "model_writer/voxtral_file.h"
#include "run/enc_dec_run.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

struct Path {
  const char *name;
  ggml_type matrix;
  bool flash;
  int32_t kv_type;
  double tolerance;
};

class VoxtralReference : public ::testing::TestWithParam<Path> {};

TEST_P(VoxtralReference, EveryStageOfARunOverTwoWindows) {
  const Path &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/voxtral/fixtures/voxtral_ref.bin");
  ASSERT_FALSE(fx.empty());
  tools::VoxtralDesc d;
  d.vocab_size = 512;
  d.hidden = 32;
  d.dec_layers = 3;
  d.matrix_type = path.matrix;
  d.conv_type = path.matrix;
  tools::FileDesc f = tools::build_voxtral(d);
  use_fixture_weights(f, fx);
  TempDir dir, dumps;
  f.write(dir / "voxtral.gguf");
  if (!path.flash) setenv("SONARO_NO_FLASH", "1", 1);
  ModelPtr model;
  ASSERT_EQ(load_model_file(dir / "voxtral.gguf", model), SONARO_OK);
  SessionPtr s = open_session(model.get(), 0, path.kv_type);
  unsetenv("SONARO_NO_FLASH");
  ASSERT_NE(s, nullptr);
  DumpSwitch dump(dumps.path().string());
  const FixtureArray &pcm = fx.at("in.pcm");
  LogCapture log;
  const sonaro_status st = sonaro_run(s.get(), pcm.v.data(), static_cast<int>(pcm.v.size()), nullptr);
  ASSERT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION)
      << st << log.dump();
  expect_dumps_match(dumps.path().string(), fx,
                     named_stages({"enc.mel.in", "enc.block.0.out", "enc.block.1.out", "enc.out", "proj.out",
                                   "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                                   "dec.block.2.out", "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"},
                                  "", path.tolerance));
}

INSTANTIATE_TEST_SUITE_P(Paths, VoxtralReference,
                         ::testing::Values(Path{"f32_no_flash", GGML_TYPE_F32, false, SONARO_KV_F32, 1e-5},
                                           Path{"f16_default", GGML_TYPE_F16, true, SONARO_KV_F16, 1e-2}),
                         [](const auto &info) { return std::string(info.param.name); });

// The windows of a recording encoded in groups (the batch run's graph) give the rows
// of the one-window graphs, whichever attention the single run uses.
TEST(VoxtralEncoder, GroupsOfWindowsEqualOneWindowAtATime) {
  TempDir dir;
  tools::build_voxtral({}).write(dir / "voxtral.gguf");
  ModelPtr model;
  ASSERT_EQ(load_model_file(dir / "voxtral.gguf", model), SONARO_OK);
  SessionPtr s = open_session(model.get());
  auto &vs = *static_cast<sonaro::voxtral::VoxtralSession *>(s.get());
  const auto &m = *static_cast<const sonaro::voxtral::VoxtralModel *>(model.get());
  ASSERT_TRUE(sonaro::enc_dec::ensure_sched(vs, m.plan.backends, "test"));
  const std::vector<float> pcm = test_audio(1.7);  // 5 windows of 0.4 s
  const auto w = sonaro::voxtral::window_geometry(m.hparams);
  const int64_t windows = sonaro::voxtral::window_count(static_cast<int64_t>(pcm.size()), w);
  ASSERT_EQ(windows, 5);
  std::vector<float> features;
  int64_t frames = 0;
  ASSERT_EQ(sonaro::voxtral::window_features(m, pcm.data(), static_cast<int64_t>(pcm.size()), windows, 1, features,
                                             &frames, "test"),
            SONARO_OK);
  const size_t per_window = static_cast<size_t>(w.tokens * m.hparams.hidden_size);
  auto encode = [&](int group, bool flash) {
    std::vector<float> rows(per_window * static_cast<size_t>(windows), 0.0f);
    std::vector<sonaro::voxtral::WindowJob> jobs;
    for (int64_t k = 0; k < windows; ++k) jobs.push_back({features.data(), frames, k, rows.data() + k * per_window});
    int64_t us = 0;
    EXPECT_EQ(sonaro::voxtral::encode_windows(vs, m, jobs, group, flash, false, false, &us, "test"), SONARO_OK);
    return rows;
  };
  const std::vector<float> one = encode(1, false);
  FixtureArray want;
  want.v = one;
  for (const auto &[group, flash] : {std::pair<int, bool>{1, true}, {4, true}, {5, true}, {3, false}}) {
    SCOPED_TRACE(group);
    EXPECT_LT(rel_error(encode(group, flash), want), 1e-5);
  }
}

}  // namespace
}  // namespace parlivo::test
