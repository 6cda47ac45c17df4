// Every architecture's small file with any one unsigned 32-bit key at 2^31 or above:
// such a value reads as a negative signed 32-bit number, and the architecture's own
// checks must refuse it (status 4), or the model must load and run without a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "model_writer/canary_file.h"
#include "model_writer/canary_qwen_file.h"
#include "model_writer/cohere_file.h"
#include "model_writer/funasr_file.h"
#include "model_writer/gigaam_file.h"
#include "model_writer/granite5_file.h"
#include "model_writer/granite_nar_file.h"
#include "model_writer/granite_speech_file.h"
#include "model_writer/medasr_file.h"
#include "model_writer/moonshine_file.h"
#include "model_writer/moonshine_streaming_file.h"
#include "model_writer/moss_file.h"
#include "model_writer/parakeet_file.h"
#include "model_writer/qwen3_file.h"
#include "model_writer/sensevoice_file.h"
#include "model_writer/sortformer_file.h"
#include "model_writer/voxtral_file.h"
#include "model_writer/voxtral_rt_file.h"
#include "model_writer/whisper_file.h"
#include "sonaro.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;

// One row of the table below: a label and a way to build that architecture's file. The label also
// becomes the test's suffix, and GoogleTest accepts only unique names made of letters, digits and
// underscores there, hence "granite5_ctc" and not a dash.
struct Arch {
  const char *name;
  // Called inside the test body, so no file description is built while the tests are being
  // registered.
  std::function<FileDesc()> build;
};

const Arch kArchs[] = {
    {"canary", [] { return tools::build_canary(tools::CanaryDesc{}); }},
    {"cohere", [] { return tools::build_cohere(tools::CohereDesc{}); }},
    {"whisper", [] { return tools::build_whisper(tools::WhisperDesc{}); }},
    {"parakeet", [] { return tools::build_parakeet(tools::parakeet_smallest_desc()); }},
    {"sortformer", [] { return tools::build_sortformer(tools::sortformer_smallest_desc()); }},
    {"gigaam", [] { return tools::build_gigaam(tools::GigaamDesc{}); }},
    {"medasr", [] { return tools::build_medasr(tools::MedAsrDesc{}); }},
    {"moonshine", [] { return tools::build_moonshine(tools::moonshine_smallest_desc()); }},
    {"moonshine_streaming", [] { return tools::build_moonshine_streaming(tools::moonshine_streaming_smallest_desc()); }},
    {"sensevoice", [] { return tools::build_sensevoice(tools::sensevoice_smallest_desc(1)); }},
    {"granite_speech_nar", [] { return tools::build_granite_nar(tools::granite_nar_smallest_desc()); }},
    {"granite5_ctc", [] { return tools::build_granite5(tools::Granite5Desc{}); }},
    {"canary_qwen", [] { return tools::build_canary_qwen(tools::CanaryQwenDesc{}); }},
    {"funasr_nano", [] { return tools::build_funasr(tools::funasr_smallest_desc(1)); }},
    {"qwen3_asr", [] { return tools::build_qwen3(tools::Qwen3Desc{}); }},
    {"granite_speech", [] { return tools::build_granite_speech(tools::granite_speech_smallest_desc()); }},
    {"moss", [] { return tools::build_moss(tools::MossDesc{}); }},
    {"voxtral", [] { return tools::build_voxtral(tools::VoxtralDesc{}); }},
    {"voxtral_realtime", [] { return tools::build_voxtral_rt(tools::voxtral_rt_smallest_desc(1)); }},
};

// The fixture holds no state. With one Arch as the parameter, each architecture is a test of its
// own, so a fatal failure in one leaves the others running.
class LargeU32 : public ::testing::TestWithParam<Arch> {};

// Loads the unmodified file first, then writes one variant for each pair of u32 key and large
// value. A file with 10 such keys gives 20 loads, each differing from the base in one value.
TEST_P(LargeU32, EveryKeyIsRefusedOrRunsSafely) {
  const Arch &arch = GetParam();
  TempDir dir;
  const FileDesc base = arch.build();
  {
    // The plain file must load, otherwise a later refusal would say nothing about the key that was
    // changed. The scope ends this model before the variants begin.
    ModelPtr m;
    base.write(dir / "base.gguf");
    ASSERT_EQ(load_model_file(dir / "base.gguf", m), SONARO_OK) << arch.name;
  }
  const std::vector<float> pcm = test_audio(0.5);
  int refused = 0;
  for (size_t k = 0; k < base.keys.size(); ++k) {
    // Looks at the stored alternative, not at the number: signed integers, texts and arrays are
    // skipped even if their value would fit.
    if (!std::holds_alternative<uint32_t>(base.keys[k].value)) continue;
    // The two ends of the upper half: as signed 32-bit numbers they read as -2147483648 and -1.
    for (uint32_t v : {0x80000000u, 0xffffffffu}) {
      SCOPED_TRACE(testing::Message() << base.keys[k].name << " = " << v);
      // A fresh copy for every value, so that changes never add up.
      FileDesc f = base;
      f.keys[k].value = v;
      f.write(dir / "m.gguf");
      // Must exist before the load, or the loader's messages would be missed.
      LogCapture log;
      ModelPtr m;
      const sonaro_status st = load_model_file(dir / "m.gguf", m);
      // The old reader's own refusal never appears: each architecture speaks for itself.
      EXPECT_FALSE(log.contains("is out of range (at most 2147483647)")) << log.dump();
      // A refusal must carry exactly this status; another error code fails the test.
      if (st != SONARO_OK) {
        EXPECT_EQ(st, SONARO_ERR_GGUF_LOAD) << log.dump();
        ++refused;
        continue;
      }
      // Loaded: a key the architecture stores without using, or whose negative value it
      // reads as "none". A run must still come back with a status.
      SessionPtr s = open_session(m.get());
      // Failing to open a session is accepted, but it is not counted as a refusal. The session is
      // declared after the model and is therefore destroyed before it.
      if (s == nullptr) continue;
      (void)sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    }
  }
  // Keeps the test from passing emptily: with no u32 key in the file, or with checks that accept
  // every value, the loop alone would report nothing.
  EXPECT_GT(refused, 0) << arch.name;
}

// The last argument names each test after its row, for example
// Architectures/LargeU32.EveryKeyIsRefusedOrRunsSafely/canary.
INSTANTIATE_TEST_SUITE_P(Architectures, LargeU32, ::testing::ValuesIn(kArchs),
                         [](const testing::TestParamInfo<Arch> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace parlivo::test
