// Whole runs of tiny seeded granite_speech models: the single run's statuses and
// result, and the invariants between its forms (plain and flash attention, thread
// counts, a cache reused across runs, the batch against single runs, abort polling).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "granite_speech_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

struct Outcome {
  sonaro_status status = SONARO_OK;
  std::string text, raw;
  int32_t segments = 0;
};

Outcome run_once(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p = nullptr) {
  Outcome o;
  o.status = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
  const char *t = sonaro_full_text(s);
  o.text = t != nullptr ? t : "";
  const char *r = sonaro_raw_text(s);
  o.raw = r != nullptr ? r : "";
  o.segments = sonaro_n_segments(s);
  return o;
}

bool finished(sonaro_status st) {
  return st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION;
}

struct Fixture {
  TempDir dir;
  ModelPtr model;
  explicit Fixture(const tools::GraniteSpeechDesc &d = {}) {
    EXPECT_EQ(load_granite_speech(dir, tools::build_granite_speech(d), model), SONARO_OK);
  }
};

TEST(GraniteRun, TranscribesAndKeepsItsInvariants) {
  // Frame counts off the attention block and the projector window (a partial last
  // block and window), one concatenated state, grouped heads, tied and untied heads.
  tools::GraniteSpeechDesc tied, untied;
  tied.cat_hidden_layers = {1};
  untied.tied = false;
  for (const tools::GraniteSpeechDesc &d : {tied, untied}) {
    SCOPED_TRACE(d.tied ? "tied" : "untied");
    Fixture f(d);
    const std::vector<float> pcm = test_audio(0.43);
    SessionPtr s = granite_session(f.model.get(), 2);
    ASSERT_NE(s, nullptr);
    const Outcome first = run_once(s.get(), pcm);
    ASSERT_TRUE(finished(first.status)) << first.status;
    EXPECT_EQ(first.segments, 1);
    EXPECT_EQ(first.text, first.raw);
    // The cache is reused without clearing: the second run equals the first.
    const Outcome again = run_once(s.get(), pcm);
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.text, first.text);
    // Thread count changes nothing.
    SessionPtr one = granite_session(f.model.get(), 1);
    const Outcome single_thread = run_once(one.get(), pcm);
    EXPECT_EQ(single_thread.text, first.text);
    // Plain attention gives the same tokens.
    setenv("SONARO_NO_FLASH", "1", 1);
    SessionPtr plain = granite_session(f.model.get(), 2);
    unsetenv("SONARO_NO_FLASH");
    ASSERT_NE(plain, nullptr);
    const Outcome no_flash = run_once(plain.get(), pcm);
    EXPECT_EQ(no_flash.status, first.status);
    EXPECT_EQ(no_flash.text, first.text);
  }
}

TEST(GraniteRun, RefusesWhatItCannotRun) {
  Fixture f;
  SessionPtr s = granite_session(f.model.get(), 2);
  const std::vector<float> pcm = test_audio(0.5);
  LogCapture log;
  EXPECT_EQ(sonaro::granite::run(s.get(), nullptr, 10, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro::granite::run(s.get(), pcm.data(), 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  // One mel frame is too little audio.
  EXPECT_EQ(sonaro::granite::run(s.get(), pcm.data(), 200, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("granite run: mel/stack failed")) << log.dump();
  // Too long for the context: found from the frame count, before any encoding.
  SessionPtr small = granite_session(f.model.get(), 2, 300);
  const std::vector<float> long_pcm = test_audio(2.0);
  LogCapture log2;
  EXPECT_EQ(run_once(small.get(), long_pcm).status, SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log2.contains("input too long")) << log2.dump();
  EXPECT_FALSE(log2.contains("encoder graph")) << log2.dump();
}

TEST(GraniteRun, WordTimestampsAndSpeakersFallBackToPlainText) {
  // A seeded model writes no tags: the result falls back to plain text with one segment.
  Fixture f;
  SessionPtr s = granite_session(f.model.get(), 2);
  const std::vector<float> pcm = test_audio(0.4);
  for (int mode = 0; mode < 2; ++mode) {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    if (mode == 0) p.timestamps = SONARO_TIMESTAMPS_WORD;
    else p.diarize = SONARO_REQUEST_ON;
    const Outcome o = run_once(s.get(), pcm, &p);
    ASSERT_TRUE(finished(o.status)) << o.status;
    if (o.raw.find('[') == std::string::npos) {
      EXPECT_EQ(o.segments, 1);
      EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
    }
  }
}

bool g_abort = false;
int g_polls = 0;
bool count_polls(void *) {
  ++g_polls;
  return g_abort;
}

TEST(GraniteBatch, EqualsSingleRunsAndPollsTheAbortCallback) {
  Fixture f;
  // Equal lengths share one budget, so every utterance decodes as far as alone.
  const std::vector<float> a = test_audio(0.45, 3), b = test_audio(0.45, 11);
  std::vector<Outcome> single;
  for (const auto *pcm : {&a, &b}) {
    SessionPtr s = granite_session(f.model.get(), 2);
    single.push_back(run_once(s.get(), *pcm));
  }
  SessionPtr s = granite_session(f.model.get(), 2);
  const float *pcm[] = {a.data(), b.data(), nullptr};
  const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size()), 0};
  g_abort = false;
  g_polls = 0;
  sonaro_set_abort_callback(s.get(), count_polls, nullptr);
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, counts, 3, nullptr), SONARO_OK);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sonaro_batch_status(s.get(), i), single[static_cast<size_t>(i)].status);
    EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), i)), single[static_cast<size_t>(i)].text);
  }
  EXPECT_EQ(sonaro_batch_status(s.get(), 2), SONARO_ERR_INVALID_ARGUMENT);
  // Polled before each encode and before each step.
  EXPECT_GE(g_polls, 3);
  // The single run never asks.
  g_polls = 0;
  run_once(s.get(), a);
  EXPECT_EQ(g_polls, 0);
  // A stop request ends the batch with 13 (the interface gives every utterance an
  // aborted result).
  g_abort = true;
  EXPECT_EQ(sonaro_run_batch(s.get(), pcm, counts, 2, nullptr), SONARO_ERR_ABORTED);
  for (int i = 0; i < sonaro_batch_n_results(s.get()); ++i) EXPECT_EQ(sonaro_batch_status(s.get(), i), SONARO_ERR_ABORTED);
  sonaro_set_abort_callback(s.get(), nullptr, nullptr);
  // A second batch of the same shape reuses the batched cache and gives the same texts.
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, counts, 2, nullptr), SONARO_OK);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), i)), single[static_cast<size_t>(i)].text);
}

}  // namespace
}  // namespace parlivo::test
