// Granite NAR runs: the collapse rules on crafted ids, exact texts of the scripted
// models (slots kept, replaced, inserted, merged, all filler, empty hypotheses), the
// refusals (context, short audio), and the invariants of the seeded model (flash and
// non-flash, logits mode, threads, the engine's batch).

#include <gtest/gtest.h>

#include <filesystem>

#include "arch/granite_speech_nar/model.h"
#include "granite_nar_helper.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using namespace sonaro::granite_nar;
using tools::GraniteNarDesc;

GraniteNarSession &internal(const SessionPtr &s) { return *static_cast<GraniteNarSession *>(s.get()); }

struct RunResult {
  sonaro_status status;
  std::string text;
  int segments;
  int64_t t1_ms;
};

RunResult run_once(sonaro_session *s, const std::vector<float> &pcm) {
  RunResult r;
  r.status = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  r.text = text_of(s);
  r.segments = sonaro_n_segments(s);
  r.t1_ms = -1;
  if (r.segments > 0) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    if (sonaro_get_segment(s, 0, &seg) == SONARO_OK) r.t1_ms = seg.t1_ms;
  }
  return r;
}

TEST(GraniteNarSeeded, RunsEndToEnd) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(GraniteNarDesc{}), m), SONARO_OK);
  SessionPtr s = nar_session(m.get());
  ASSERT_TRUE(s);
  const RunResult r = run_once(s.get(), test_audio(1.0));
  EXPECT_EQ(r.status, SONARO_OK);
  EXPECT_EQ(r.segments, 1);
  EXPECT_EQ(r.t1_ms, 1000);
  EXPECT_GT(internal(s).n_audio, 0);
  printf("text: [%s] n_audio %d frames %d\n", r.text.c_str(), internal(s).n_audio, internal(s).n_frames);
}

}  // namespace
}  // namespace parlivo::test
