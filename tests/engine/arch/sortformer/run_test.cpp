// Diarization runs: exact segments of the scripted diarizer (two tones, once
// overlapping) under every latency, the streaming configuration (presets, the
// environment and its refusals), repeat, thread and flash invariants, and the bounded
// state over a recording that compresses the cache.

#include <gtest/gtest.h>

#include <cmath>

#include "sortformer_helper.h"
#include "support/log_capture.h"

namespace sortformer_test {
namespace {

namespace sf = sonaro::sortformer;
using parlivo::test::LogCapture;

// Silence, the low tone, silence, the high tone, both, silence: every change in the
// middle of an 80 ms frame.
std::vector<float> two_speakers() {
  return tones({{false, false, 0.52}, {true, false, 0.96}, {false, false, 0.96}, {false, true, 0.96},
                {true, true, 0.96}, {false, false, 0.44}});
}

const std::vector<Segment> kTwoSpeakers = {{560, 1520, 1}, {3440, 4400, 1}, {2480, 4400, 2}};

TEST(SortformerRun, ScriptedSegmentsUnderEveryLatency) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, scripted_desc(), m), SONARO_OK);
  DiarizePtr s = open_diarize(m.get());
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = two_speakers();
  struct Case {
    int32_t latency;  // -1: no extension
    const char *preset;
  };
  for (const Case &c : {Case{-1, nullptr}, Case{0, nullptr}, Case{1, nullptr}, Case{2, nullptr}, Case{3, nullptr},
                        Case{0, "small"}}) {
    SCOPED_TRACE(testing::Message() << "latency " << c.latency << " preset " << (c.preset ? c.preset : "-"));
    ScopedEnv env("SONARO_SORTFORMER_STREAM_PRESET", c.preset);
    const Diarization d = diarize(s.get(), pcm, c.latency);
    ASSERT_EQ(d.status, SONARO_OK);
    // Ordered by speaker, then time; ids are slots + 1; the overlap gives two segments
    // at once.
    EXPECT_EQ(d.segments, kTwoSpeakers);
    EXPECT_EQ(d.probs.size(), 60u * 4);  // ceil(mel frames / 8) frames of 4 speakers
  }
}

TEST(SortformerRun, PresetsAndEnvironment) {
  sf::SortformerHParams hp;
  hp.chunk_len = 0;  // the file's stream values below 1 mean 188 (the FIFO stays 0)
  hp.spkcache_len = -1;
  hp.fifo_len = 0;
  hp.spkcache_update_period = 0;
  struct Case {
    const char *what;
    int32_t latency;
    std::vector<std::pair<const char *, const char *>> env;
    sf::SortformerStreamConfig want;  // chunk, lc, rc, fifo, cache, period
  };
  auto cfg = [](int chunk, int lc, int rc, int fifo, int cache, int period) {
    sf::SortformerStreamConfig c;
    c.chunk_len = chunk;
    c.left_context = lc;
    c.right_context = rc;
    c.fifo_len = fifo;
    c.spkcache_len = cache;
    c.spkcache_update_period = period;
    return c;
  };
  const Case cases[] = {
      {"file defaults", 0, {}, cfg(188, 1, 1, 0, 188, 188)},
      {"very high latency", 1, {}, cfg(340, 1, 40, 40, 188, 300)},
      {"high latency", 2, {}, cfg(124, 1, 1, 124, 188, 124)},
      {"low latency", 3, {}, cfg(6, 1, 7, 188, 188, 144)},
      {"no preset above 3", 4, {}, cfg(188, 1, 1, 0, 188, 188)},
      {"small through the environment", 2, {{"SONARO_SORTFORMER_STREAM_PRESET", "small"}}, cfg(20, 1, 1, 10, 24, 20)},
      {"names are exact", 0, {{"SONARO_SORTFORMER_STREAM_PRESET", "Small"}}, cfg(188, 1, 1, 0, 188, 188)},
      {"digits then text", 0, {{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", "12abc"}}, cfg(12, 1, 1, 0, 188, 188)},
      {"text alone", 0, {{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", "abc"}}, cfg(188, 1, 1, 0, 188, 188)},
      {"blanks and sign", 0, {{"SONARO_SORTFORMER_STREAM_LC", "  +3"}, {"SONARO_SORTFORMER_STREAM_RC", "-2"}},
       cfg(188, 3, -2, 0, 188, 188)},
      {"overrides after the preset", 3,
       {{"SONARO_SORTFORMER_STREAM_FIFO_LEN", "5"}, {"SONARO_SORTFORMER_STREAM_SPKCACHE_LEN", "50"},
        {"SONARO_SORTFORMER_STREAM_UPDATE_PERIOD", "7"}},
       cfg(6, 1, 7, 5, 50, 7)},
      {"empty values are unset", 0, {{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", ""}}, cfg(188, 1, 1, 0, 188, 188)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto &[k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    const sf::SortformerStreamConfig got = sf::resolve_stream_config(hp, c.latency);
    EXPECT_EQ(got.chunk_len, c.want.chunk_len);
    EXPECT_EQ(got.left_context, c.want.left_context);
    EXPECT_EQ(got.right_context, c.want.right_context);
    EXPECT_EQ(got.fifo_len, c.want.fifo_len);
    EXPECT_EQ(got.spkcache_len, c.want.spkcache_len);
    EXPECT_EQ(got.spkcache_update_period, c.want.spkcache_update_period);
  }
}

TEST(SortformerRun, BadSettingsAreRefusedBeforeAnyChunk) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, scripted_desc(), m), SONARO_OK);
  DiarizePtr s = open_diarize(m.get());
  const std::vector<float> pcm = two_speakers();
  struct Case {
    const char *var, *value;
  };
  for (const Case &c : {Case{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", "0"}, Case{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", "-4"},
                        Case{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", "99999999999"},
                        Case{"SONARO_SORTFORMER_STREAM_LC", "-1"}, Case{"SONARO_SORTFORMER_STREAM_RC", "-1"},
                        Case{"SONARO_SORTFORMER_STREAM_FIFO_LEN", "-1"},
                        Case{"SONARO_SORTFORMER_STREAM_SPKCACHE_LEN", "-5"},
                        Case{"SONARO_SORTFORMER_STREAM_UPDATE_PERIOD", "-1"},
                        Case{"SONARO_SORTFORMER_STREAM_RC", "2147483647"}}) {
    SCOPED_TRACE(testing::Message() << c.var << "=" << c.value);
    ScopedEnv env(c.var, c.value);
    EXPECT_EQ(diarize(s.get(), pcm).status, SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sonaro_diarize_n_segments(s.get()), 0);
  }
  // The extension's latency is read as unsigned: 4 and -1 are refused; a record of
  // another tag too.
  for (int32_t latency : {4, -2}) EXPECT_EQ(diarize(s.get(), pcm, latency).status, SONARO_ERR_INVALID_ARGUMENT);
  sonaro_diarize_params p;
  sonaro_diarize_params_default(&p);
  sonaro_sortformer_params ext;
  sonaro_sortformer_params_default(&ext);
  ext.header.tag = 0x12345678u;
  p.ext = &ext;
  EXPECT_NE(sonaro_diarize_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p), SONARO_OK);
  // The session stays usable.
  EXPECT_EQ(diarize(s.get(), pcm).segments, kTwoSpeakers);
}

TEST(SortformerRun, AbortStopsTheRun) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, scripted_desc(), m), SONARO_OK);
  DiarizePtr s = open_diarize(m.get());
  sonaro_diarize_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
  EXPECT_EQ(diarize(s.get(), two_speakers()).status, SONARO_ERR_ABORTED);
  sonaro_diarize_set_abort_callback(s.get(), nullptr, nullptr);
  EXPECT_EQ(diarize(s.get(), two_speakers()).segments, kTwoSpeakers);
}

TEST(SortformerRun, RepeatThreadsAndFlashOverALongerRecording) {
  // Seeded weights, chunks of 20 frames with a 10-frame FIFO and a 24-frame cache: a
  // 12 s recording compresses the cache many times.
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, parlivo::tools::SortformerDesc{}, m), SONARO_OK);
  ScopedEnv preset("SONARO_SORTFORMER_STREAM_PRESET", "small");
  const std::vector<float> pcm = parlivo::test::test_audio(12.0);
  DiarizePtr s = open_diarize(m.get(), 2);
  const Diarization first = diarize(s.get(), pcm);
  ASSERT_EQ(first.status, SONARO_OK);
  ASSERT_EQ(first.probs.size(), 150u * 4);
  const auto &state = static_cast<const sf::SortformerSession *>(s.get())->stream.cache;
  EXPECT_GT(state.compress_count, 1);
  EXPECT_EQ(state.cache_len, 24);  // bounded whatever the length
  EXPECT_LE(state.fifo_count, 10);
  const Diarization again = diarize(s.get(), pcm);
  EXPECT_EQ(again.probs, first.probs);  // bit for bit
  EXPECT_EQ(again.segments, first.segments);
  auto close_to_first = [&](const Diarization &d, float tol) {
    ASSERT_EQ(d.status, SONARO_OK);
    ASSERT_EQ(d.probs.size(), first.probs.size());
    float worst = 0.0f;
    for (size_t i = 0; i < d.probs.size(); ++i) worst = std::max(worst, std::fabs(d.probs[i] - first.probs[i]));
    EXPECT_LE(worst, tol);
  };
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    DiarizePtr t = open_diarize(m.get(), threads);
    close_to_first(diarize(t.get(), pcm), 1e-4f);
  }
  ScopedEnv no_flash("SONARO_NO_FLASH", "1");
  close_to_first(diarize(s.get(), pcm), 2e-3f);
}

TEST(SortformerRun, FirstChunkModeDropsTheHistoryFrames) {
  // A first chunk of 80 mel frames, then windows of 16 history frames and 5 encoder
  // frames whose first 2 (the history's) are dropped: the scripted network hears each
  // frame alone, so the result equals the ordinary pass frame for frame.
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, scripted_desc(), m), SONARO_OK);
  DiarizePtr handle = open_diarize(m.get());
  const Diarization ordinary = diarize(handle.get(), two_speakers());
  ASSERT_EQ(ordinary.status, SONARO_OK);
  auto &s = *static_cast<sf::SortformerSession *>(handle.get());
  const sf::SortformerModel &model = model_of(m);
  const std::vector<float> pcm = two_speakers();
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(model.frontend->compute(pcm.data(), pcm.size(), mel, mels, frames, 0, 0), SONARO_OK);
  sf::SortformerStreamConfig cfg = sf::resolve_stream_config(model.diar.hp, 0);
  cfg.first_chunk_frames = 80;
  cfg.history_frames = 16;
  cfg.drop_frames = 2;
  cfg.chunk_len = 5;
  struct Case {
    int lc, rc;
    sonaro_status status;
  };
  for (const Case &c : {Case{0, 0, SONARO_OK}, Case{1, 0, SONARO_ERR_INVALID_ARGUMENT}, Case{0, 1, SONARO_ERR_INVALID_ARGUMENT}}) {
    SCOPED_TRACE(testing::Message() << "contexts " << c.lc << "/" << c.rc);
    cfg.left_context = c.lc;
    cfg.right_context = c.rc;
    ASSERT_EQ(sf::stream_pass(s, s.stream, model.diar, model.plan.backends, model.backend_name.c_str(), cfg,
                              mel.data(), mels, frames),
              c.status);
    if (c.status == SONARO_OK) {
      EXPECT_EQ(s.stream.cache.out_preds, ordinary.probs);
    }
    sonaro::per_run_reset(s);
  }
}

}  // namespace
}  // namespace sortformer_test
