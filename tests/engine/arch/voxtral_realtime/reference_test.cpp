// Whole voxtral_realtime runs against a float64 reference
// (tools/reference/voxtral_realtime_ref.py), stage by stage from the run's dumps: the
// log-mel of the padded recording, the stem, every encoder block (a window of 24 over
// 340 frames), the final norm and the projector, the time conditioning of delay 30, the
// teacher-forced decoder over the prompt and the output with every middle output, the
// logits of the prompt's last row and of row P + 7; and a stream of the same recording
// with delay 30, whose later rows see only the decoder's window of 48. Tight with F32
// caches and explicit attention; looser with flash attention and F16 caches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/session.h"
#include "model_writer/voxtral_rt_file.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

namespace vr = sonaro::voxtral_realtime;

const std::map<std::string, FixtureArray> &fixture() {
  static const auto fx =
      load_reference_fixture("tests/engine/arch/voxtral_realtime/fixtures/voxtral_realtime_ref.bin");
  return fx;
}
const FixtureArray &fx(const std::string &name) { return fixture().at(name); }

struct Path {
  const char *name;
  bool flash;
  int32_t kv_type;  // 1: F32 caches
  double tolerance;
};

class VoxtralRtReference : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixture().empty());
    tools::FileDesc f = tools::build_voxtral_rt({});
    ASSERT_EQ(f.pieces.size(), 304u);
    use_fixture_weights(f, fixture());
    f.write(dir_ / "ref.gguf");
    ASSERT_EQ(load_model_file(dir_ / "ref.gguf", model_), SONARO_OK);
    session_ = open_session(model_.get(), 0, GetParam().kv_type);
    auto &s = *static_cast<vr::Session *>(session_.get());
    s.encoder_use_flash = s.decoder_use_flash = GetParam().flash;
  }
  void expect_dumps(std::initializer_list<const char *> names) {
    for (const char *name : names) {
      SCOPED_TRACE(name);
      EXPECT_LT(rel_error(read_dump_f32(dumps_.path().string(), name), fx(name)), GetParam().tolerance);
    }
  }
  TempDir dir_, dumps_;
  ModelPtr model_;
  SessionPtr session_;
};

TEST_P(VoxtralRtReference, OfflineRunStageByStage) {
  DumpSwitch dump(dumps_.path().string());
  const std::vector<float> &pcm = fx("in.pcm").v;
  LogCapture log;
  ASSERT_EQ(sonaro_run(session_.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK) << log.dump();
  expect_dumps({"enc.mel.in", "enc.embedder.out", "enc.block.0.out", "enc.block.1.out", "enc.out", "proj.out",
                "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head",
                "dec.logits_raw", "dec.logits_raw.gen8"});
  auto &s = *static_cast<vr::Session *>(session_.get());
  FixtureArray ada = fx("ada.scale_all");
  EXPECT_LT(rel_error(read_f32(s.ada.scale), ada), 1e-5) << "ada.scale_all";
}

TEST_P(VoxtralRtReference, StreamLogitsOverTheDecoderWindow) {
  DumpSwitch dump(dumps_.path().string());
  const std::vector<float> &pcm = fx("in.pcm").v;
  sonaro_voxtral_realtime_params vp;
  sonaro_voxtral_realtime_params_default(&vp);
  vp.num_delay_tokens = 30;
  vp.step_ms = 0;
  sonaro_stream_params sp{};
  sp.struct_size = sizeof sp;
  sp.ext = &vp;
  ASSERT_EQ(sonaro_stream_begin(session_.get(), nullptr, &sp), SONARO_OK);
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  for (size_t at = 0; at < pcm.size(); at += 1000)
    ASSERT_EQ(sonaro_stream_feed(session_.get(), pcm.data() + at, static_cast<int>(std::min<size_t>(1000, pcm.size() - at)), &u),
              SONARO_OK);
  ASSERT_EQ(sonaro_stream_finalize(session_.get(), &u), SONARO_OK);
  expect_dumps({"proj.out", "stream.logits_raw", "stream.logits_raw.gen8"});
}

INSTANTIATE_TEST_SUITE_P(Paths, VoxtralRtReference,
                         ::testing::Values(Path{"exact", false, 1, 1e-4}, Path{"flash_f16_cache", true, 0, 1e-2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlivo::test
