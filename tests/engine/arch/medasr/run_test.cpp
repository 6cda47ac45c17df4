// medasr runs: greedy CTC on crafted logits, exact texts of the scripted model, short
// audio, the rotary-range warning, thread counts, flash against the explicit
// attention, and the batch run against single runs (equal and unequal lengths, the
// fallback).

#include <gtest/gtest.h>

#include <cstdlib>

#include "medasr_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using namespace sonaro::medasr;
using tools::MedAsrDesc;

// Each case lists the winning class per frame and expects both the kept ids and the frame each
// came from. In the first case, {5, 5, 0, 5, 2, 7} with blank 0 gives 5 at frame 0, drops the
// repeat at frame 1, resets on the blank, gives 5 again at frame 3, suppresses id 2 and gives 7 at
// frame 5.
TEST(MedAsrCtc, GreedyDecode) {
  const int V = 8;
  struct Case {
    const char *name;
    int blank;
    std::vector<int> maxima;
    std::vector<int32_t> tokens, frames;
  };
  const Case cases[] = {
      {"ids 1 to 3 are never output but count as the previous token", 0, {5, 5, 0, 5, 2, 7}, {5, 5, 7}, {0, 3, 5}},
      {"a special id between repeats splits them", 0, {5, 2, 5}, {5, 5}, {0, 2}},
      {"blank 0 resets the repeat tracking", 0, {6, 0, 6, 6}, {6, 6}, {0, 2}},
      {"another blank: class 0 is a token", 7, {0, 0, 7, 0, 4}, {0, 0, 4}, {0, 3, 4}},
      {"all blank", 0, {0, 0, 0}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits;
    for (int id : c.maxima) {
      // One row of V scores per frame, rows back to back. The chosen class scores 3 against 0
      // elsewhere, so no case in the table depends on how ties are broken.
      std::vector<float> row(V, 0.0f);
      row[static_cast<size_t>(id)] = 3.0f;
      logits.insert(logits.end(), row.begin(), row.end());
    }
    std::vector<int32_t> tokens, frames;
    decode_ctc(logits.data(), V, static_cast<int>(c.maxima.size()), c.blank, tokens, frames);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(frames, c.frames);
  }
  // Ties go to the lower id.
  std::vector<float> tie(V, 0.0f);
  // Classes 4 and 6 share the maximum of a single frame, so a comparison that lets a later equal
  // score win would return 6.
  tie[4] = tie[6] = 1.0f;
  std::vector<int32_t> tokens, frames;
  decode_ctc(tie.data(), V, 1, 0, tokens, frames);
  EXPECT_EQ(tokens, std::vector<int32_t>{4});
}

// Ids 1 .. 3 the special pieces, then text (bands 3 ..).
const std::vector<std::string> kLabels = {"<s>", "</s>", "<unk>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "s"};

// The tone bands used below index kLabels from 0, while class 0 is the blank: band 3 is "hello"
// with id 4, and the six labels make a vocabulary of 7.
MedAsrDesc scripted() {
  MedAsrDesc d;
  d.labels = kLabels;
  return d;
}

// The raw text keeps the space that the U+2581 word mark turns into, and the full text loses it at
// the start. A band of -1 stands for silence, which must decode to blanks.
TEST(MedAsrRun, ScriptedTextsFollowTheTones) {
  const MedAsrDesc d = scripted();
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_medasr(dir, tools::build_medasr(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  struct Case {
    const char *name;
    std::vector<ToneSpan> tones;
    const char *text, *raw;
    int tokens;
  };
  // In the last case bands 0, 1 and 2 are the special pieces: they add nothing to the text or the
  // token count, so "world" and "s" join to "worlds" and only two tokens remain.
  const Case cases[] = {
      {"silence", {{-1, 1.0}}, "", "", 0},
      {"two words", {{3, 0.4}, {4, 0.4}, {-1, 0.3}}, "hello world", " hello world", 2},
      {"a repeat across a blank", {{3, 0.4}, {-1, 0.4}, {3, 0.4}, {-1, 0.2}}, "hello hello", " hello hello", 2},
      {"special ids vanish", {{0, 0.3}, {4, 0.3}, {1, 0.3}, {5, 0.3}, {2, 0.3}, {-1, 0.2}}, "worlds", " worlds", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> pcm = medasr_tones(d, c.tones);
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
    EXPECT_STREQ(sonaro_full_text(s.get()), c.text);
    EXPECT_STREQ(sonaro_raw_text(s.get()), c.raw);
    ASSERT_EQ(sonaro_n_tokens(s.get()), c.tokens);
    for (int i = 0; i < c.tokens; ++i) {
      sonaro_token t;
      sonaro_token_default(&t);
      ASSERT_EQ(sonaro_get_token(s.get(), i, &t), SONARO_OK);
      // Token times lie on a grid of 40 ms encoder frames, and a token lasts exactly one frame
      // however long its tone was held.
      EXPECT_EQ(t.t0_ms % 40, 0);
      EXPECT_EQ(t.t1_ms, t.t0_ms + 40);
      EXPECT_EQ(t.word_index, -1);
    }
    // No words are built for this model: the word count stays 0, matching the word_index of -1 on
    // each token, and the result reports token timestamps.
    EXPECT_EQ(sonaro_n_words(s.get()), 0);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_TOKEN);
  }
}

TEST(MedAsrRun, TooFewFramesAndTheRangeWarning) {
  MedAsrDesc d = scripted();
  d.max_pos_emb = 20;
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_medasr(dir, tools::build_medasr(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  // Six front-end frames give no encoder frame; seven give one.
  for (int frames : {6, 7}) {
    SCOPED_TRACE(frames);
    // The length of n frames with a hop of 160 and a window of 400 samples: 1200 samples for six
    // and 1360 for seven. The extra 0.1 ms is 1.6 samples, which covers rounding in the conversion
    // through seconds and is far too short to add a frame.
    const std::vector<float> pcm = test_audio(((frames - 1) * 160 + 400) / 16000.0 + 1e-4);
    LogCapture log;
    const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    if (frames == 6) {
      EXPECT_EQ(st, SONARO_ERR_GGUF_LOAD);
      EXPECT_TRUE(log.contains("medasr: ctc_logits shape mismatch (vocab=7 T_enc=0)")) << log.dump();
      // This check relies on the six-frame run being the first on the session, so that no earlier
      // success could have set has_result.
      EXPECT_FALSE(s->has_result);
    } else {
      EXPECT_EQ(st, SONARO_OK);
    }
  }
  // 160 samples are less than one 400-sample window. This is refused as a bad argument, unlike the
  // six-frame clip, which gets as far as the logits shape check. The temporary vector lives until
  // the call has returned.
  EXPECT_EQ(sonaro_run(s.get(), test_audio(0.01).data(), 160, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  // 21 encoder frames pass the 20-frame range: a warning, and the text all the same.
  const std::vector<float> pcm = medasr_tones(d, {{3, 0.5}, {-1, 0.4}});
  LogCapture log;
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  EXPECT_TRUE(log.contains("medasr run: audio is 0.8 s (21 encoder frames), beyond the 20-frame RoPE range")) << log.dump();
  EXPECT_STREQ(sonaro_full_text(s.get()), "hello");
}

TEST(MedAsrRun, ThreadCountsAndFlashKeepValues) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_medasr(dir, tools::build_medasr(MedAsrDesc{}), m), SONARO_OK);
  const std::vector<float> pcm = test_audio(1.2);
  std::vector<float> first;
  std::string text;
  // The single-threaded run fills the baseline, and the run with four threads is compared with it.
  for (int threads : {1, 4}) {
    SessionPtr s = open_session_with_threads(m.get(), threads);
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
    const std::vector<float> &logits = medasr_session(s).logits;
    if (first.empty()) {
      // Copied, because logits refers to storage inside a session that is destroyed at the end of
      // this iteration.
      first = logits;
      text = sonaro_full_text(s.get());
      continue;
    }
    EXPECT_EQ(text, sonaro_full_text(s.get()));
    ASSERT_EQ(first.size(), logits.size());
    for (size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], logits[i], 1e-5) << i;
  }
  // The explicit attention path agrees with the flash default.
  setenv("SONARO_NO_FLASH", "1", 1);
  // The session is both opened and run while the variable is set. The status is kept and checked
  // only after unsetenv, since a failing ASSERT returns from the test and would leave the variable
  // set for later tests in the process.
  SessionPtr s = open_session(m.get());
  const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  unsetenv("SONARO_NO_FLASH");
  ASSERT_EQ(st, SONARO_OK);
  const std::vector<float> &explicit_logits = medasr_session(s).logits;
  ASSERT_EQ(first.size(), explicit_logits.size());
  // The tolerance is 1e-3 here against 1e-5 between thread counts, because the two attention paths
  // compute the same values by different operations.
  for (size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], explicit_logits[i], 1e-3) << i;
}

TEST(MedAsrBatch, EqualsSingleRunsAndFallsBackInOrder) {
  for (bool ragged : {false, true}) {
    SCOPED_TRACE(ragged ? "unequal" : "equal");
    MedAsrDesc d;
    d.weight_scale = 0.8f;
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_medasr(dir, tools::build_medasr(d), m), SONARO_OK);
    std::vector<std::vector<float>> audio = {test_audio(1.0, 1), test_audio(ragged ? 0.45 : 1.0, 2),
                                             test_audio(ragged ? 0.7 : 1.0, 3)};
    SessionPtr s = open_session(m.get());
    const int V = medasr_model(m).hparams.vocab_size;
    std::vector<std::string> texts;
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> logits;
    // The single runs come first and their results are copied out, since the same session is used
    // again for the next clip and then for the batch.
    for (const auto &a : audio) {
      ASSERT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), nullptr), SONARO_OK);
      texts.push_back(sonaro_full_text(s.get()));
      ids.emplace_back();
      for (const auto &t : s->tokens) ids.back().push_back(t.id);
      logits.push_back(medasr_session(s).logits);
    }
    std::vector<const float *> pcm;
    std::vector<int> n;
    for (const auto &a : audio) {
      pcm.push_back(a.data());
      n.push_back(static_cast<int>(a.size()));
    }
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm.data(), n.data(), 3, nullptr), SONARO_OK);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    const std::vector<float> &batch = medasr_session(s).logits;
    // The batch logits hold three blocks of equal size, T frames of V scores each, so utterance u
    // starts at u * T * V. With unequal lengths a short clip fills only the front of its block.
    const size_t T = batch.size() / 3 / V;
    for (int u = 0; u < 3; ++u) {
      EXPECT_EQ(texts[u], sonaro_batch_full_text(s.get(), u));
      std::vector<int32_t> got;
      for (const auto &t : s->batch_results[u].tokens) got.push_back(t.id);
      EXPECT_EQ(got, ids[u]);
      // The bound is the size of the single run's logits, so frames past the end of a shorter
      // utterance are not compared.
      for (size_t i = 0; i < logits[u].size(); ++i) ASSERT_NEAR(logits[u][i], batch[u * T * V + i], 1e-4) << u << " " << i;
    }
    // An empty utterance sends every utterance through the single run, in order.
    n[1] = 0;
    // The call as a whole still succeeds: the empty utterance carries its own error status, and
    // its neighbours keep their positions and texts. The pcm pointers stay valid because audio is
    // not changed after they were taken.
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm.data(), n.data(), 3, nullptr), SONARO_OK);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(texts[0], sonaro_batch_full_text(s.get(), 0));
    EXPECT_EQ(texts[2], sonaro_batch_full_text(s.get(), 2));
  }
}

}  // namespace
}  // namespace parlivo::test
