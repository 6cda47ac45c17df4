// parakeet's streaming multi-talker pass against the independent float64 reference
// (tools/reference/parakeet_mt_stream_indep_ref.py): the cache-aware model with an
// embedded diarizer of constant speaker probabilities, every active speaker streamed
// chunk by chunk with its features masked (or with a diarizer whose activity changes
// from frame to frame, so that a speaker's stream skips the chunks where it is silent;
// injection on this model, which has no speaker kernels, is refused), the transcripts merged by start time with
// their speaker ids, the diarizer's speaker segments, and the result at NONE
// granularity.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "indep_stream_model_helper.h"
#include "sonaro.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace {

using parlivo::test::DumpSwitch;
using parlivo::test::LogCapture;
using parlivo::test::ModelPtr;
using parlivo::test::SessionPtr;
using parlivo::test::TempDir;
namespace ps = parakeet_stream_indep;

// The function-local static loads the fixture on the first call and keeps it until the program
// ends, so the tests share one copy and the reference stays valid wherever it is held.
const ps::Fixture &mt_fixture() {
  static const ps::Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/parakeet/fixtures/parakeet_mt_stream_indep.fix");
  return f;
}
// The name is a full fixture key such as "ref.feat2.segments"; the tests build it from the case
// name and, where needed, a speaker slot.
std::vector<float> mt_values(const std::string &n) { return parlivo::test::fixture_values(mt_fixture(), n); }
std::string mt_text(const std::string &n) { return parlivo::test::fixture_text(mt_fixture(), n); }

// Holds an environment variable at a chosen value for one scope. The destructor unsets the
// variable instead of bringing back an earlier value, so two guards for the same name must not
// overlap: the end of the inner one would also end the effect of the outer one.
class EnvVar {
 public:
  // A null value removes the variable, so a setting inherited from the caller's shell can't steer
  // the run.
  EnvVar(const char *name, const char *value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() { unsetenv(name_); }
  // A copy would unset the variable when it dies, while the original guard is still in scope.
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  // Only the pointer is kept, and the destructor reads it again, so the name must outlive the
  // guard. The string literals used here do.
  const char *name_;
};

// Members are destroyed in reverse order, so the model is released before the directory its file
// was written to. Tests open the session after this object, so the session goes first of all.
struct Loaded {
  TempDir dir;
  ModelPtr model;
  // Starts at a value other than 0, so a test that checks it without a completed load fails.
  sonaro_status status = -1;
};

// One logit per speaker slot, the positive ones being the active speakers. The first set activates
// slots 0 and 2, reported as speaker ids 1 and 3; the second activates slot 3 alone, reported as
// id 4.
std::vector<float> logits_of(const std::string &kase) {
  if (kase == "feat2" || kase == "inj2") return {6.0f, -6.0f, 2.0f, -6.0f};
  return {-6.0f, -6.0f, -6.0f, 4.0f};
}

// Writes a model for the case into the holder's directory and loads it. The status is stored
// rather than asserted here, because a fatal assertion in a helper only leaves the helper; each
// test asserts it before going on.
void load(Loaded &l, const std::string &kase) {
  ps::ModelEdits e;
  e.diarizer_logits = logits_of(kase);
  if (kase == "part2") {
    // The diarizer of frame-dependent probabilities.
    for (const auto &[name, arr] : mt_fixture())
      if (name.rfind("dia/", 0) == 0) e.diarizer_tensors[name.substr(4)] = arr;
  }
  l.status = parlivo::test::load_model_file(ps::write_model(l.dir.path(), ps::Kind::CacheAware, e), l.model);
}

// The defaults are filled in first, since the call would otherwise overwrite the two fields chosen
// here.
sonaro_run_params diarize_params(int32_t timestamps = SONARO_TIMESTAMPS_AUTO) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.timestamps = timestamps;
  p.diarize = SONARO_REQUEST_ON;
  return p;
}

class ParakeetMtStreamIndep : public ::testing::TestWithParam<const char *> {};

TEST_P(ParakeetMtStreamIndep, StreamingPassMatchesReference) {
  const std::string kase = GetParam();
  Loaded l;
  load(l, kase);
  ASSERT_EQ(l.status, 0);
  ASSERT_TRUE(sonaro_model_supports(l.model.get(), SONARO_FEATURE_DIARIZATION));
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  // Both guards must live until the run is over. The mode is not fixed when the session opens: the
  // mode switch test below changes it on an open session.
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", nullptr);
  EnvVar masked("SONARO_MULTITALKER_MODE", "masked");
  const std::vector<float> pcm = ps::values("audio");
  LogCapture log;
  TempDir dumps;
  {
    // The inner scope limits dumping to this one run and ends it before the files are read back.
    DumpSwitch on(dumps.path().string());
    sonaro_run_params p = diarize_params();
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0) << log.dump();
  }
  const std::string r = "ref." + kase + ".";
  const std::vector<float> info = mt_values(r + "info");
  // In the info array, entry 1 is the number of probability frames, entry 2 the chunk count used
  // by the dump test, and the entries from 3 on are the zero-based active slots.
  const int frames = static_cast<int>(info[1]);
  std::vector<int> active;
  for (size_t i = 3; i < info.size(); ++i) active.push_back(static_cast<int>(info[i]));

  EXPECT_EQ(std::string(sonaro_full_text(s.get())), mt_text(r + "text"));
  // Three values per segment: start in ms, end in ms and the speaker id counted from 1.
  const std::vector<float> segs = mt_values(r + "segments");
  ASSERT_EQ(sonaro_n_segments(s.get()), static_cast<int32_t>(segs.size() / 3));
  // The expected token ranges are contiguous and follow segment order. With segments of 5 and 3
  // tokens, first_token is 0 and then 5, while tok runs on from 0 to 7 and ends at 8.
  int32_t first_token = 0;
  int32_t tok = 0;
  for (size_t i = 0; i < segs.size() / 3; ++i) {
    sonaro_segment g;
    sonaro_segment_default(&g);
    ASSERT_EQ(sonaro_get_segment(s.get(), static_cast<int32_t>(i), &g), 0);
    // Fixture keys use the zero-based slot, so speaker id 3 reads its text and tokens from "spk2".
    const int slot = static_cast<int>(segs[3 * i + 2]) - 1;
    EXPECT_EQ(g.speaker_id, slot + 1) << i;
    EXPECT_EQ(g.t0_ms, static_cast<int64_t>(segs[3 * i])) << i;
    EXPECT_EQ(g.t1_ms, static_cast<int64_t>(segs[3 * i + 1])) << i;
    const std::string q = r + "spk" + std::to_string(slot) + ".";
    EXPECT_EQ(std::string(g.text), mt_text(q + "text")) << i;
    // Three values per token: id, start in ms and end in ms.
    const std::vector<float> tk = mt_values(q + "tokens");
    EXPECT_EQ(g.first_token, first_token) << i;
    EXPECT_EQ(g.n_tokens, static_cast<int32_t>(tk.size() / 3)) << i;
    first_token += static_cast<int32_t>(tk.size() / 3);
    for (size_t k = 0; k < tk.size() / 3; ++k, ++tok) {
      sonaro_token t;
      sonaro_token_default(&t);
      ASSERT_EQ(sonaro_get_token(s.get(), tok, &t), 0);
      EXPECT_EQ(t.id, static_cast<int32_t>(tk[3 * k])) << i << "/" << k;
      EXPECT_EQ(t.t0_ms, static_cast<int64_t>(tk[3 * k + 1])) << i << "/" << k;
      EXPECT_EQ(t.t1_ms, static_cast<int64_t>(tk[3 * k + 2])) << i << "/" << k;
      EXPECT_EQ(t.seg_index, static_cast<int32_t>(i)) << i << "/" << k;
    }
  }
  // Here tok is the sum over all segments, so a token that belongs to no segment would show up as
  // a difference.
  EXPECT_EQ(sonaro_n_tokens(s.get()), tok);
  // The request was AUTO, which has to resolve to token granularity.
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_TOKEN);
  EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), "mt.diar.probs"),
                                     mt_fixture().at(r + "probs")),
            1e-3);
  if (kase == "part2") {
    // Every run of a slot above 0.5, by slot then time, in 80 ms frames.
    const std::vector<float> probs = mt_values(r + "probs");
    std::vector<std::array<int64_t, 3>> want;
    for (int sp = 0; sp < 4; ++sp) {
      int a = -1;
      // The loop goes one step past the last frame, where the short circuit avoids the read and
      // "on" is false, so a run still open at the end gets closed. For a slot with 0.9, 0.9, 0.1,
      // 0.8 over four frames, this yields 0 to 160 ms and 240 to 320 ms.
      for (int f = 0; f <= frames; ++f) {
        const bool on = f < frames && probs[static_cast<size_t>(f * 4 + sp)] > 0.5f;
        if (on && a < 0) a = f;
        if (!on && a >= 0) {
          want.push_back({sp + 1, a * 80, f * 80});
          a = -1;
        }
      }
    }
    ASSERT_EQ(sonaro_n_speaker_segments(s.get()), static_cast<int32_t>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
      sonaro_speaker_segment sp;
      sonaro_speaker_segment_default(&sp);
      ASSERT_EQ(sonaro_get_speaker_segment(s.get(), static_cast<int32_t>(i), &sp), 0);
      EXPECT_EQ(sp.speaker_id, want[i][0]) << i;
      EXPECT_EQ(sp.t0_ms, want[i][1]) << i;
      EXPECT_EQ(sp.t1_ms, want[i][2]) << i;
    }
    // The checks below expect one unbroken segment per active speaker, which holds only for
    // constant probabilities.
    return;
  }
  ASSERT_EQ(sonaro_n_speaker_segments(s.get()), static_cast<int32_t>(active.size()));
  // With constant probabilities an active slot stays on from the first frame to the last, so its
  // single segment spans frames * 80 ms.
  for (size_t i = 0; i < active.size(); ++i) {
    sonaro_speaker_segment sp;
    sonaro_speaker_segment_default(&sp);
    ASSERT_EQ(sonaro_get_speaker_segment(s.get(), static_cast<int32_t>(i), &sp), 0);
    EXPECT_EQ(sp.speaker_id, active[i] + 1);
    EXPECT_EQ(sp.t0_ms, 0);
    EXPECT_EQ(sp.t1_ms, frames * 80);
  }
}

// The case name selects both the model edits and the "ref.<case>." keys, and it also becomes the
// test name suffix, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParakeetMtStreamIndep, ::testing::Values("feat2", "feat1", "part2"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// NONE: the segments keep their texts and speaker ids, with zero times and ranges, and
// there are no tokens; SEGMENT keeps the times and zeroes the ranges.
TEST(ParakeetMtStreamIndepTest, CoarseGranularitiesKeepTextsAndSpeakers) {
  Loaded l;
  load(l, "feat2");
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", nullptr);
  EnvVar masked("SONARO_MULTITALKER_MODE", "masked");
  const std::vector<float> pcm = ps::values("audio");
  const std::vector<float> segs = mt_values("ref.feat2.segments");
  // Two segments of three values; the fixed indexing in the loop below relies on this.
  ASSERT_EQ(segs.size(), 6u);
  // Both runs use the same session, so the second result must fully replace the first.
  for (int32_t ts : {SONARO_TIMESTAMPS_NONE, SONARO_TIMESTAMPS_SEGMENT}) {
    SCOPED_TRACE(ts);
    sonaro_run_params p = diarize_params(ts);
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0);
    EXPECT_EQ(std::string(sonaro_full_text(s.get())), mt_text("ref.feat2.text"));
    EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
    EXPECT_EQ(sonaro_n_words(s.get()), 0);
    ASSERT_EQ(sonaro_n_segments(s.get()), 2);
    for (int i = 0; i < 2; ++i) {
      sonaro_segment g;
      sonaro_segment_default(&g);
      ASSERT_EQ(sonaro_get_segment(s.get(), i, &g), 0);
      EXPECT_EQ(g.speaker_id, i == 0 ? 1 : 3);
      const bool none = ts == SONARO_TIMESTAMPS_NONE;
      EXPECT_EQ(g.t0_ms, none ? 0 : static_cast<int64_t>(segs[3 * static_cast<size_t>(i)]));
      EXPECT_EQ(g.t1_ms, none ? 0 : static_cast<int64_t>(segs[3 * static_cast<size_t>(i) + 1]));
      EXPECT_EQ(g.first_token, 0);
      EXPECT_EQ(g.n_tokens, 0);
      EXPECT_EQ(g.first_word, 0);
      EXPECT_EQ(g.n_words, 0);
      EXPECT_EQ(std::string(g.text), mt_text(std::string("ref.feat2.spk") + (i == 0 ? "0" : "2") + ".text"));
    }
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), ts);
    // The diarizer's own segments are still reported at either granularity, even when the
    // transcript segments have zero times.
    EXPECT_EQ(sonaro_n_speaker_segments(s.get()), 2);
  }
}

// One speaker: the diarizer's probabilities and every chunk of the speaker's stream (its
// masked features, the repeated frames and the frames past the last probability frame
// silenced, and its encoder frames) through the debug dumps.
TEST(ParakeetMtStreamIndepTest, OneSpeakersChunksMatchTheReferenceThroughTheDumps) {
  Loaded l;
  load(l, "feat1");
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", nullptr);
  EnvVar masked("SONARO_MULTITALKER_MODE", "masked");
  const std::vector<float> pcm = ps::values("audio");
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    sonaro_run_params p = diarize_params();
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0);
  }
  const std::string dir = dumps.path().string();
  EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dir, "mt.diar.probs"),
                                     mt_fixture().at("ref.feat1.probs")),
            1e-4);
  // The chunk count of the single speaker's stream; at() throws if the fixture array is too short.
  const int n = static_cast<int>(mt_values("ref.feat1.info").at(2));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const std::string pre = "ref.feat1.spk3.chunk." + std::to_string(i) + ".";
    // Dump names carry a chunk number but no speaker, so they map one to one onto reference chunks
    // only because slot 3 is the sole active speaker in this case.
    const std::string got = "stream.chunk." + std::to_string(i) + ".";
    EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dir, got + "mel_in"),
                                       mt_fixture().at(pre + "mel_in")),
              1e-4);
    EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dir, got + "enc_out"),
                                       mt_fixture().at(pre + "enc_out")),
              1e-4);
  }
  // Chunks are numbered from 0, so a file with number n would mean that the run streamed more
  // chunks than the reference.
  EXPECT_FALSE(std::filesystem::exists(dumps.path() / ("stream.chunk." + std::to_string(n) + ".mel_in.f32")));
}

// The mode switch compares exactly: "Masked" keeps injection. The diarizer's stream
// lengths are the multi-talker pass's own: the sortformer stream overrides and preset
// change nothing.
TEST(ParakeetMtStreamIndepTest, ModeSwitchIsExactAndStreamOverridesDoNotApply) {
  Loaded l;
  load(l, "feat2");
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", nullptr);
  const std::vector<float> pcm = ps::values("audio");
  // Injection, the default mode and what "Masked" selects, needs speaker kernels this
  // model lacks: the run fails as the offline pass does instead of giving every speaker
  // the same unmasked transcript.
  for (const char *injecting : {static_cast<const char *>(nullptr), "Masked"}) {
    // This guard ends with each iteration, before the guard for the same variable that follows the
    // loop is created.
    EnvVar mode("SONARO_MULTITALKER_MODE", injecting);
    LogCapture log;
    sonaro_run_params p = diarize_params();
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 1) << (injecting ? injecting : "unset");
    EXPECT_TRUE(log.has_line(3, "parakeet run: speaker supervision requested but model has no spk kernel")) << log.dump();
  }
  // The session that just refused two runs is used again, so a refused run must leave it able to
  // complete a normal one.
  EnvVar mode("SONARO_MULTITALKER_MODE", "masked");
  EnvVar chunk("SONARO_SORTFORMER_STREAM_CHUNK_LEN", "1");
  EnvVar fifo("SONARO_SORTFORMER_STREAM_FIFO_LEN", "0");
  EnvVar cache("SONARO_SORTFORMER_STREAM_SPKCACHE_LEN", "8");
  EnvVar period("SONARO_SORTFORMER_STREAM_UPDATE_PERIOD", "1");
  EnvVar rc("SONARO_SORTFORMER_STREAM_RC", "2");
  EnvVar lc("SONARO_SORTFORMER_STREAM_LC", "3");
  EnvVar preset("SONARO_SORTFORMER_STREAM_PRESET", "low_latency");
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    sonaro_run_params p = diarize_params();
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0);
  }
  // Text, probabilities and segment count are held to the same reference values that apply without
  // the overrides.
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), mt_text("ref.feat2.text"));
  EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), "mt.diar.probs"),
                                     mt_fixture().at("ref.feat2.probs")),
            1e-4);
  EXPECT_EQ(sonaro_n_speaker_segments(s.get()), 2);
}

// Lets the first poll pass and asks for the abort from the second on: the counter becomes 1 and
// returns false, then 2 and returns true. This gets the run beyond its opening check.
bool abort_from_second_call(void *user) {
  int *calls = static_cast<int *>(user);
  return ++*calls >= 2;
}

bool abort_always(void *) { return true; }

// An abort at the start, or inside the diarizer's chunk loop, ends the run with 13 and
// the aborted flag.
TEST(ParakeetMtStreamIndepTest, AbortEndsTheRun) {
  Loaded l;
  load(l, "feat2");
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", nullptr);
  EnvVar mode("SONARO_MULTITALKER_MODE", "masked");
  const std::vector<float> pcm = ps::values("audio");
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "at start" : "inside");
    // The session holds a pointer to this counter, which dies with the iteration, so the callback
    // has to be replaced or cleared before another run.
    int calls = 0;
    if (at_start) {
      sonaro_set_abort_callback(s.get(), abort_always, nullptr);
    } else {
      sonaro_set_abort_callback(s.get(), abort_from_second_call, &calls);
    }
    sonaro_run_params p = diarize_params();
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 13);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    if (!at_start) {
      // A lower bound, as the run may poll again after the abort was requested. In the other case
      // the callback gets a null pointer and the counter stays at 0.
      EXPECT_GE(calls, 2);
    }
  }
  // Clearing the callback also drops the pointer to the dead counter. The run after it shows that
  // an aborted session recovers and again gives the full reference text.
  sonaro_set_abort_callback(s.get(), nullptr, nullptr);
  sonaro_run_params p = diarize_params();
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0);
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), mt_text("ref.feat2.text"));
}

}  // namespace
