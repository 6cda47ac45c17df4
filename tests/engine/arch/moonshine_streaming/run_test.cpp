// moonshine_streaming single runs: exact texts and statuses of scripted models for the
// stop conditions (end of text, generation budget, position cap, repetition guard, the
// trim at the budget stop, abort at every poll), the leading-space rule and the input
// limit; on seeded models the windowed encoder against one window, flash against
// plain attention, thread counts, and the cache kept or rebuilt between runs; the
// first step's dumps.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/session.h"
#include "backend/backends.h"
#include "moonshine_streaming_helper.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"

namespace parlivo::test {
namespace {

using sonaro::moonshine_streaming::MoonshineStreamingModel;
using sonaro::moonshine_streaming::MoonshineStreamingSession;

const std::string kW = "\xE2\x96\x81";  // word start

// Pieces "▁w0", "▁w1", ... and the text of the first `upto` of them.
std::vector<std::string> words(const char *stem, int n) {
  std::vector<std::string> w;
  for (int i = 0; i < n; ++i) w.push_back(kW + stem + std::to_string(i));
  return w;
}
std::string words_text(const char *stem, int upto) {
  std::string s;
  for (int i = 0; i < upto; ++i) s += (i ? " " : "") + std::string(stem) + std::to_string(i);
  return s;
}

MoonshineStreamingSession &session_of(const SessionPtr &s) {
  return *dynamic_cast<MoonshineStreamingSession *>(s.get());
}

const MoonshineStreamingModel &model_of(const ModelPtr &m) {
  return *static_cast<const MoonshineStreamingModel *>(m.get());
}

class MoonshineStreamingRun : public ::testing::Test {
 protected:
  ModelPtr load(const tools::MoonshineStreamingDesc &d) {
    ModelPtr m;
    EXPECT_EQ(load_moonshine_streaming(dir_, tools::build_moonshine_streaming(d), m), SONARO_OK);
    return m;
  }
  TempDir dir_;
};

TEST_F(MoonshineStreamingRun, ScriptedStopsAndTexts) {
  struct Case {
    const char *what;
    tools::MoonshineStreamingDesc desc;
    int samples;
    sonaro_status status;
    std::string text;
    const char *log;
  };
  const Case cases[] = {
      {"end of text first", scripted_moonshine_streaming({}), 640, SONARO_OK, "", nullptr},
      {"leading space removed once", scripted_moonshine_streaming({kW + "hello"}), 640, SONARO_OK, "hello", nullptr},
      {"two leading spaces keep one", scripted_moonshine_streaming({kW + kW + "hi", "."}), 640, SONARO_OK, " hi.",
       nullptr},
      // 100 frames of 320 samples: 24 + 13 tokens.
      {"generation budget", scripted_moonshine_streaming(words("w", 40), -1, 448, 80), 32000,
       SONARO_ERR_OUTPUT_TRUNCATED, words_text("w", 37),
       "moonshine_streaming run: output truncated at 37 tokens — decode reached the generation budget (37) before "
       "end-of-stream; the transcript may be incomplete. See sonaro_capabilities.max_audio_ms."},
      {"position cap", scripted_moonshine_streaming(words("p", 30), -1, 24), 640, SONARO_ERR_OUTPUT_TRUNCATED,
       words_text("p", 24),
       "moonshine_streaming run: output truncated at 24 tokens — decode reached the position cap (24)"},
      // 70 frames of 1600 samples: a budget of 69, so the guard meets its 64th token.
      {"repetition guard", scripted_moonshine_streaming({kW + "one", kW + "two"}, 0, 96, 400), 112000,
       SONARO_ERR_OUTPUT_REPETITION, "one two",
       "moonshine_streaming run: output began repeating a 2-token block; decode stopped with the repeats dropped (2 "
       "tokens kept)"},
      {"trim at the budget stop", scripted_moonshine_streaming({kW + "x", kW + "y", kW + "z", kW + "la"}, 3, 448, 80),
       32000, SONARO_ERR_OUTPUT_TRUNCATED, "x y z la",
       "moonshine_streaming run: dropped 33 tokens of a repeating 1-token block at the budget stop"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr m = load(c.desc);
    ASSERT_NE(m, nullptr);
    SessionPtr s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = test_audio(c.samples / 16000.0);
    ASSERT_EQ(static_cast<int>(pcm.size()), c.samples);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), c.samples, nullptr), c.status);
    const std::string &text = c.text;
    EXPECT_EQ(sonaro_full_text(s.get()), text);
    EXPECT_EQ(sonaro_n_segments(s.get()), text.empty() ? 0 : 1);
    EXPECT_EQ(session_of(s).has_result, !text.empty());
    if (c.log != nullptr) {
      EXPECT_EQ(log.count(c.log), 1u) << c.log;
    }
  }
}

TEST_F(MoonshineStreamingRun, TokensOfTheResult) {
  ModelPtr m = load(scripted_moonshine_streaming({kW + "one", kW + "two", "."}));
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.1);
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  const MoonshineStreamingSession &ss = session_of(s);
  ASSERT_EQ(ss.tokens.size(), 3u);
  EXPECT_EQ(ss.tokens[1].text, " two");
  EXPECT_EQ(ss.tokens[2].word_index, -1);
  ASSERT_EQ(ss.segments.size(), 1u);
  EXPECT_EQ(ss.segments[0].n_tokens, 3);
  EXPECT_EQ(ss.raw_text, " one two.");
}

TEST_F(MoonshineStreamingRun, InputLimitIsThePositionTable) {
  // P = 24 frames of 64 samples: 1536 samples run, one more sample pads to a 25th frame.
  ModelPtr m = load(scripted_moonshine_streaming({kW + "ok"}, -1, 24));
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.2);
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), 1536, nullptr), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(s.get()), "ok");
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), 1537, nullptr), SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
  EXPECT_EQ(log.count("moonshine_streaming run: input too long - 25 encoder frames exceed the model's 24-frame limit"),
            1u);
  EXPECT_EQ(session_of(s).encode_us, 0);
}

TEST_F(MoonshineStreamingRun, AbortAtEveryPollKeepsNothing) {
  ModelPtr m = load(scripted_moonshine_streaming({kW + "a", kW + "b", kW + "c"}));
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.2);
  struct Poll {
    int count = 0, stop_at = 0;
  } poll;
  sonaro_set_abort_callback(
      s.get(), [](void *u) { auto *p = static_cast<Poll *>(u); return ++p->count == p->stop_at; }, &poll);
  // Polls: run start, adapter, cross fill, decode start, and before each of the three
  // steps after the first; the run past the last completes.
  for (poll.stop_at = 1;; ++poll.stop_at) {
    SCOPED_TRACE(poll.stop_at);
    poll.count = 0;
    const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    if (poll.count < poll.stop_at) {
      EXPECT_EQ(st, SONARO_OK);
      EXPECT_STREQ(sonaro_full_text(s.get()), "a b c");
      break;
    }
    EXPECT_EQ(st, SONARO_ERR_ABORTED);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  }
  EXPECT_EQ(poll.stop_at, 8);
}

// Seeded model, windows differing per layer (LC' 6, RC 3), heads padded.
tools::MoonshineStreamingDesc seeded(bool proj) {
  tools::MoonshineStreamingDesc d;
  d.adapter_proj = proj;
  if (proj) d.dec_d = 32;
  d.max_positions = 128;
  return d;
}

double max_rel(const std::vector<float> &a, const std::vector<float> &b) {
  double num = 0, den = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    num = std::max(num, static_cast<double>(std::fabs(a[i] - b[i])));
    den = std::max(den, static_cast<double>(std::fabs(b[i])));
  }
  return num / (den > 0 ? den : 1);
}

TEST_F(MoonshineStreamingRun, WindowedEncodingEqualsOneWindow) {
  ModelPtr m = load(seeded(false));
  SessionPtr s = open_session(m.get());
  MoonshineStreamingSession &ss = session_of(s);
  // 100 encoder frames of 64 samples: windows of 16 with context 10 before, 3 after.
  const std::vector<float> pcm = test_audio(0.4);
  std::vector<float> one, windowed;
  int32_t T1 = 0, T2 = 0;
  ASSERT_EQ(sonaro::moonshine_streaming::encode_window(ss, model_of(m), pcm.data(), 6400, false, one, &T1), SONARO_OK);
  setenv("SONARO_MOONSHINE_STREAMING_ENC_WINDOW", "16", 1);
  const sonaro_status st =
      sonaro::moonshine_streaming::encode_windowed(ss, model_of(m), pcm.data(), 6400, false, windowed, &T2);
  unsetenv("SONARO_MOONSHINE_STREAMING_ENC_WINDOW");
  ASSERT_EQ(st, SONARO_OK);
  EXPECT_EQ(T1, 100);
  EXPECT_EQ(T2, 100);
  ASSERT_EQ(one.size(), windowed.size());
  EXPECT_LT(max_rel(windowed, one), 1e-5);
}

TEST_F(MoonshineStreamingRun, EncoderWindowSetting) {
  const struct {
    const char *value;
    int32_t window;
  } cases[] = {{nullptr, 1024}, {"0", 1024}, {"abc", 1024}, {"2000000", 1024}, {"16", 16}, {"1048576", 1048576}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) setenv("SONARO_MOONSHINE_STREAMING_ENC_WINDOW", c.value, 1);
    EXPECT_EQ(sonaro::moonshine_streaming::encoder_window(), c.window);
    unsetenv("SONARO_MOONSHINE_STREAMING_ENC_WINDOW");
  }
}

TEST_F(MoonshineStreamingRun, FlashThreadsAndCacheAgree) {
  for (bool proj : {false, true}) {
    SCOPED_TRACE(proj ? "projection" : "no projection");
    ModelPtr m = load(seeded(proj));
    const std::vector<float> pcm = test_audio(0.5, 3);
    auto run = [&](int threads, bool flash, std::vector<float> *adapted) {
      SessionPtr s = open_session_with_threads(m.get(), threads);
      session_of(s).enc_flash = session_of(s).dec_flash = flash;
      const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
      EXPECT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION) << st;
      *adapted = session_of(s).enc_host;
      return std::string(sonaro_raw_text(s.get()));
    };
    std::vector<float> a, b, c;
    const std::string text = run(1, true, &a);
    EXPECT_EQ(run(8, true, &b), text);
    EXPECT_LT(max_rel(b, a), 1e-5);
    EXPECT_EQ(run(1, false, &c), text);
    EXPECT_LT(max_rel(c, a), 1e-4);
    EXPECT_EQ(a.size(), static_cast<size_t>(model_of(m).hparams.dec_d_model) * 125);
  }
}

TEST_F(MoonshineStreamingRun, CacheKeptForEqualLengthsOnly) {
  ModelPtr m = load(scripted_moonshine_streaming({kW + "a"}));
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.2);
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), 640, nullptr), SONARO_OK);
  const ggml_backend_buffer_t first = session_of(s).cache.buffer;
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), 630, nullptr), SONARO_OK);  // the same 10 frames
  EXPECT_EQ(session_of(s).cache.buffer, first);
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), 1280, nullptr), SONARO_OK);
  EXPECT_EQ(session_of(s).cache.T_enc, 20);
  EXPECT_STREQ(sonaro_full_text(s.get()), "a");
}

TEST_F(MoonshineStreamingRun, BatchGivesEachUtteranceTheSingleRunsResult) {
  // 320-sample frames: 32000 samples make 100 frames and a budget of 37 tokens.
  const std::vector<float> a = test_audio(2.0, 1), b = test_audio(0.5, 2);
  const float *pcm[] = {a.data(), nullptr, b.data()};
  const int n[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
  struct Case {
    const char *what;
    tools::MoonshineStreamingDesc desc;
  };
  const Case cases[] = {
      {"words", scripted_moonshine_streaming({kW + "one", kW + "two", "."}, -1, 448, 80)},
      {"budget", scripted_moonshine_streaming(words("w", 40), -1, 448, 80)},
      {"repetition", scripted_moonshine_streaming({kW + "la"}, 0, 448, 80)},
      {"too long", scripted_moonshine_streaming({kW + "a"}, -1, 50, 80)},
  };
  // The CPU kind runs the utterances one by one; a GPU kind (here on the CPU backend)
  // decodes them together.
  for (const int32_t kind : {sonaro::kDeviceCpu, sonaro::kDeviceCuda})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (kind == sonaro::kDeviceCpu ? ", cpu" : ", gpu kind"));
      ModelPtr m = load(c.desc);
      ASSERT_NE(m, nullptr);
      const_cast<MoonshineStreamingModel &>(model_of(m)).plan.primary_kind = kind;
      SessionPtr single = open_session(m.get()), batch = open_session(m.get());
      ASSERT_EQ(sonaro_run_batch(batch.get(), pcm, n, 3, nullptr), SONARO_OK);
      ASSERT_EQ(sonaro_batch_n_results(batch.get()), 3);
      EXPECT_EQ(sonaro_batch_status(batch.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
      for (int i : {0, 2}) {
        const sonaro_status st = sonaro_run(single.get(), pcm[i], n[i], nullptr);
        EXPECT_EQ(sonaro_batch_status(batch.get(), i), st) << i;
        EXPECT_STREQ(sonaro_batch_full_text(batch.get(), i), sonaro_full_text(single.get())) << i;
        EXPECT_EQ(sonaro_batch_n_tokens(batch.get(), i), sonaro_n_tokens(single.get())) << i;
      }
    }
}

// Decoded together, the key/value window starts at the largest power of two within the
// position table (32 of 40) and grows to the whole table only when a decode needs it.
TEST_F(MoonshineStreamingRun, BatchedDecodeGrowsItsWindow) {
  // 160-sample frames: 25600 samples make 40 encoder frames and a budget of 34 tokens,
  // 12800 samples 20 frames and 29 tokens.
  const std::vector<float> a = test_audio(1.6, 1), b = test_audio(0.8, 2);
  const float *pcm[] = {a.data(), b.data()};
  const int n[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  const struct {
    const char *what;
    tools::MoonshineStreamingDesc desc;
    const char *window;
  } cases[] = {
      {"ends early", scripted_moonshine_streaming({kW + "a", kW + "b"}, -1, 40, 160), "kv_window=32 (cap 40)"},
      {"to the budget", scripted_moonshine_streaming({kW + "a", kW + "b"}, 0, 40, 160), "kv_window=40 (cap 40)"},
  };
  setenv("SONARO_PERF_DEBUG", "1", 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr m = load(c.desc);
    ASSERT_NE(m, nullptr);
    const_cast<MoonshineStreamingModel &>(model_of(m)).plan.primary_kind = sonaro::kDeviceCuda;
    SessionPtr single = open_session(m.get()), batch = open_session(m.get());
    LogCapture log;
    ASSERT_EQ(sonaro_run_batch(batch.get(), pcm, n, 2, nullptr), SONARO_OK);
    EXPECT_TRUE(log.contains(c.window)) << log.dump();
    for (int i : {0, 1}) {
      const sonaro_status st = sonaro_run(single.get(), pcm[i], n[i], nullptr);
      EXPECT_EQ(sonaro_batch_status(batch.get(), i), st) << i;
      EXPECT_STREQ(sonaro_batch_full_text(batch.get(), i), sonaro_full_text(single.get())) << i;
      EXPECT_EQ(sonaro_batch_n_tokens(batch.get(), i), sonaro_n_tokens(single.get())) << i;
    }
  }
  unsetenv("SONARO_PERF_DEBUG");
}

// With dumps on, the first step's output before the head is dumped as the head read
// it: the dumped raw logits are the output head times it. (The vocabulary is smaller
// than the width, so the head's later results fit in its memory.)
TEST_F(MoonshineStreamingRun, DumpedOutputBeforeTheHeadIsWhatTheHeadRead) {
  tools::MoonshineStreamingDesc d;  // seeded: width 48
  d.vocab_size = 32;
  const tools::FileDesc f = tools::build_moonshine_streaming(d);
  ModelPtr m;
  ASSERT_EQ(load_moonshine_streaming(dir_, f, m), SONARO_OK);
  std::vector<float> head;
  for (const tools::TensorDesc &t : f.tensors)
    if (t.name == "dec.lm_head.weight") {
      head.resize(static_cast<size_t>(d.dec_d) * d.vocab_size);  // the filler writes a sized list
      t.fill(head);
    }
  ASSERT_EQ(head.size(), static_cast<size_t>(d.dec_d) * d.vocab_size);
  const std::vector<float> pcm = test_audio(0.2, 1);  // 50 frames of the 64 the positions hold
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    SessionPtr s = open_session(m.get());
    const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    ASSERT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION) << st;
  }
  const std::vector<float> before = read_dump_f32(dumps.path().string(), "dec.out_before_head"),
                           logits = read_dump_f32(dumps.path().string(), "dec.logits_raw");
  ASSERT_EQ(before.size(), static_cast<size_t>(d.dec_d));
  ASSERT_EQ(logits.size(), static_cast<size_t>(d.vocab_size));
  EXPECT_LT(product_error(head, before, logits), 1e-4);
}

}  // namespace
}  // namespace parlivo::test
