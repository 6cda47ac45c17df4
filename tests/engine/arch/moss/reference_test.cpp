// A whole moss run against a float64 reference (tools/reference/moss_ref.py): the
// log-mel of the first 1-s chunk, the encoder's stages on it, the frames kept from
// both chunks through the merge adaptor, the decoder over the marked prompt and the
// logits of the prompt and of the ninth output token, compared stage by stage from the
// run's dumps. Tight with F32 weights, F32 caches and flash off; looser on the default
// path (F16 weights and caches, flash on).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "arch/moss/session.h"
#include "model_writer/moss_file.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

std::vector<int32_t> ids(const FixtureArray &a) { return std::vector<int32_t>(a.v.begin(), a.v.end()); }

struct Path {
  const char *name;
  ggml_type matrix;
  bool flash;
  int32_t kv_type;
  double tolerance;
};

class MossReference : public ::testing::TestWithParam<Path> {};

TEST_P(MossReference, EveryStageOfARunOverTwoChunks) {
  const Path &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/moss/fixtures/moss_ref.bin");
  ASSERT_FALSE(fx.empty());
  tools::MossDesc d;
  d.vocab_size = 512;
  d.matrix_type = path.matrix;
  d.conv_type = path.matrix;
  tools::FileDesc f = tools::build_moss(d);
  use_fixture_weights(f, fx);
  const std::string q = "stt.moss.";
  f.set(q + "prompt_prefix_tokens", ids(fx.at("in.prefix")));
  f.set(q + "prompt_suffix_tokens", ids(fx.at("in.suffix")));
  f.set(q + "digit_tokens", ids(fx.at("in.digits")));
  f.set(q + "audio_token_id", static_cast<uint32_t>(fx.at("in.audio_id").v[0]));
  TempDir dir, dumps;
  f.write(dir / "moss.gguf");
  std::unique_ptr<DumpSwitch> dump;
  if (!path.flash) setenv("SONARO_NO_FLASH", "1", 1);
  ModelPtr model;
  ASSERT_EQ(load_model_file(dir / "moss.gguf", model), SONARO_OK);
  SessionPtr s = open_session(model.get(), 0, path.kv_type);
  unsetenv("SONARO_NO_FLASH");
  ASSERT_NE(s, nullptr);
  dump = std::make_unique<DumpSwitch>(dumps.path().string());
  const FixtureArray &pcm = fx.at("in.pcm");
  LogCapture log;
  const sonaro_status st = sonaro_run(s.get(), pcm.v.data(), static_cast<int>(pcm.v.size()), nullptr);
  ASSERT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION)
      << st << log.dump();
  expect_dumps_match(dumps.path().string(), fx,
                     named_stages({"enc.mel.in", "enc.pos_add.out", "enc.block.0.out", "enc.block.1.out",
                                   "enc.ln_post.out", "enc.merge.out", "enc.adaptor.out", "dec.token_emb",
                                   "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head",
                                   "dec.logits_raw", "dec.logits_raw.gen8"},
                                  "", path.tolerance));
}

INSTANTIATE_TEST_SUITE_P(Paths, MossReference,
                         ::testing::Values(Path{"f32_no_flash", GGML_TYPE_F32, false, SONARO_KV_F32, 1e-5},
                                           Path{"f16_default", GGML_TYPE_F16, true, SONARO_KV_F16, 1e-2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlivo::test
