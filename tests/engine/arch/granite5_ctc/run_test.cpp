// Granite5 CTC runs: greedy CTC and the text rule on crafted inputs, exact texts of the
// scripted model, the refusals of short audio, and the batch run against single runs
// (equal and ragged lengths, the serial fallback, threads, dumping, abort).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/dump_switch.h"
#include "arch/granite5_ctc/model.h"
#include "dump/dump.h"
#include "granite5_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using namespace sonaro::granite5_ctc;
using tools::Granite5Desc;

// The cast is unchecked, so the session must come from a granite5_ctc model. The tests use it to
// reach fields the C interface does not show, such as logits and self_cond_slice.
Granite5CtcSession &internal(const SessionPtr &s) { return *static_cast<Granite5CtcSession *>(s.get()); }

// Starts from the default parameters so that the thread count is the one setting that differs. A
// failed init gives null, and on success the SessionPtr takes ownership.
SessionPtr session_with_threads(sonaro_model *m, int threads) {
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  p.n_threads = threads;
  sonaro_session *s = nullptr;
  if (sonaro_session_init(m, &p, &s) != SONARO_OK) return nullptr;
  return SessionPtr(s);
}


TEST(Granite5CtcGreedy, RepeatsBlanksTiesAndProbabilities) {
  struct Case {
    const char *name;
    std::vector<std::vector<float>> frames;  // V = 8, blank 0
    std::vector<std::pair<int32_t, int32_t>> tokens;  // id, frame
  };
  // One frame of eight logits, all zero but the one at id, so that id wins the frame and the
  // soft-max is easy to work out by hand.
  auto peak = [](int id, float v = 5.0f) {
    std::vector<float> row(8, 0.0f);
    row[static_cast<size_t>(id)] = v;
    return row;
  };
  // Ids 3 and 6 share the top value, and the other six stay at 0.
  std::vector<float> tie(8, 0.0f);
  tie[3] = tie[6] = 2.0f;
  const Case cases[] = {
      {"repeats merged, split by a blank", {peak(7), peak(7), peak(0), peak(7), peak(5), peak(5)},
       {{7, 0}, {7, 3}, {5, 4}}},
      {"all blank", {peak(0), peak(0), peak(0)}, {}},
      {"a tie goes to the lower id", {tie, peak(6)}, {{3, 0}, {6, 1}}},
      {"no frames", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits;
    // Rows are laid end to end, so the logits of frame f start at f * 8.
    for (const auto &f : c.frames) logits.insert(logits.end(), f.begin(), f.end());
    // The stale token must be gone after the call. The cases that expect no tokens would fail if
    // ctc_greedy appended to its output instead of replacing it.
    std::vector<CtcToken> out = {{1, 1.0f, 1}};
    ctc_greedy(logits.data(), static_cast<int32_t>(c.frames.size()), 8, 0, out);
    ASSERT_EQ(out.size(), c.tokens.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].id, c.tokens[i].first);
      EXPECT_EQ(out[i].frame, c.tokens[i].second);
    }
  }
  // p is the soft-max of the winning value: e^5 / (e^5 + 7) for a peak of 5.
  std::vector<CtcToken> out;
  // With e^5 near 148.4, the expected probability is 148.4 / 155.4, about 0.955. For the tie below
  // it is e^2 / (2 e^2 + 6), about 0.356, because both tied values count in the sum.
  const std::vector<float> one = peak(2);
  ctc_greedy(one.data(), 1, 8, 0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].p, std::exp(5.0) / (std::exp(5.0) + 7.0), 1e-6);
  ctc_greedy(tie.data(), 1, 8, 0, out);
  EXPECT_NEAR(out[0].p, 1.0 / (2.0 + 6.0 * std::exp(-2.0)), 1e-6);
  // A null pointer gives no tokens even with a frame count of 3. The vector still holds the tie's
  // token here, so this also shows that it is cleared.
  ctc_greedy(nullptr, 3, 8, 0, out);
  EXPECT_TRUE(out.empty());
}

// Each run of the four collapsing characters becomes one space, and runs at either end vanish, so
// a text made only of them becomes empty. Form feed and vertical tab pass through unchanged, which
// a rule built on isspace would not do.
TEST(Granite5Text, TabLineFeedReturnAndSpaceCollapseOtherControlsStay) {
  const std::pair<const char *, const char *> cases[] = {
      {"\n  word \tsecond  ", "word second"},
      {"word\fsecond", "word\fsecond"},
      {"a\vb", "a\vb"},
      {" \r\n\t ", ""},
      {"one\r\ntwo", "one two"},
  };
  for (const auto &[raw, text] : cases) EXPECT_EQ(normalize_whitespace(raw), text) << raw;
}

// The scripted model's labels: ids 1 .. 10.
const std::vector<std::string> kLabels = {"\xE2\x96\x81hello", "\xE2\x96\x81world", "<0x0A>",   "\xE2\x96\x81\xE2\x96\x81",
                                          "word",              "\xE2\x96\x81",      "<0x09>",   "second",
                                          "<0x0D>",            "<0x0C>"};

class Granite5Scripted : public ::testing::Test {
 protected:
  // Each test gets its own model file and model. A failed load is fatal here, so the test body
  // does not run with an empty model_.
  void SetUp() override { ASSERT_EQ(load_granite5(dir_, tools::build_granite5(desc_), model_), SONARO_OK); }
  // The description is kept because tone_audio needs the same one the model was built from.
  // Sessions are locals of the test bodies, so they are released before model_.
  Granite5Desc desc_ = scripted_granite5(kLabels, {1});
  TempDir dir_;
  ModelPtr model_;
};

// Each tone is a label id and its seconds, with 0 as the blank. In the whitespace case the labels
// 3, 4, 5, 6, 7, 8, 4 join to a line feed, two spaces, "word", a space, a tab, "second" and two
// spaces. The raw text keeps all of that, while the full text is "word second". One session serves
// every case, so a result left over from the case before would show.
TEST_F(Granite5Scripted, TextsFollowTheTones) {
  SessionPtr s = open_session(model_.get());
  ASSERT_NE(s, nullptr);
  struct Case {
    const char *name;
    std::vector<Tone> tones;
    const char *text;
    const char *raw;
    int tokens;
  };
  const Case cases[] = {
      {"a held tone is one label", {{1, 0.6}, {0, 0.4}}, "hello", " hello", 1},
      {"a blank splits a repeat", {{1, 0.3}, {0, 0.3}, {1, 0.3}, {0, 0.1}}, "hello hello", " hello hello", 2},
      {"two labels", {{1, 0.3}, {2, 0.3}, {0, 0.4}}, "hello world", " hello world", 2},
      {"whitespace collapses",
       {{3, 0.2}, {4, 0.2}, {5, 0.2}, {6, 0.2}, {7, 0.2}, {8, 0.2}, {4, 0.2}},
       "word second",
       "\n  word \tsecond  ",
       7},
      {"a form feed stays", {{5, 0.2}, {10, 0.2}, {8, 0.2}, {0, 0.4}}, "word\fsecond", "word\fsecond", 3},
      {"a carriage return is whitespace", {{9, 0.2}, {1, 0.3}, {0, 0.5}}, "hello", "\r hello", 2},
      {"silence", {{0, 1.0}}, "", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> pcm = tone_audio(desc_, c.tones);
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
    EXPECT_STREQ(sonaro_full_text(s.get()), c.text);
    EXPECT_STREQ(sonaro_raw_text(s.get()), c.raw);
    EXPECT_EQ(sonaro_n_tokens(s.get()), c.tokens);
    EXPECT_TRUE(internal(s).has_result);
    EXPECT_EQ(sonaro_n_words(s.get()), 0);
    // Silence is a successful run with a result but no segment. The assertion is fatal because the
    // segment is read further down.
    ASSERT_EQ(sonaro_n_segments(s.get()), c.tokens > 0 ? 1 : 0);
    for (int i = 0; i < c.tokens; ++i) {
      sonaro_token t;
      sonaro_token_default(&t);
      ASSERT_EQ(sonaro_get_token(s.get(), i, &t), SONARO_OK);
      // CTC tokens carry no times in these runs: both ends stay 0 and the word list is empty. Only
      // the segment has an end time.
      EXPECT_EQ(t.t0_ms, 0);
      EXPECT_EQ(t.t1_ms, 0);
      EXPECT_GT(t.score, 0.5f);
    }
    if (c.tokens > 0) {
      sonaro_segment seg;
      sonaro_segment_default(&seg);
      ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), SONARO_OK);
      EXPECT_EQ(seg.t0_ms, 0);
      // The segment spans the whole clip, not just the part with labels: 16000 samples give 1000
      // ms even when the last 0.4 s are blank. The cast comes before the multiplication so that
      // the product is computed in 64 bits.
      EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(pcm.size()) * 1000 / 16000);
    }
  }
}

TEST_F(Granite5Scripted, LongRecordingsEndTheirSegmentPastThirtyTwoBitMilliseconds) {
  // 140 s: sample count x 1000 no longer fits 32 bits.
  SessionPtr s = open_session(model_.get());
  // 140 s at 16 kHz is 2,240,000 samples, and times 1000 that is 2,240,000,000, above the signed
  // 32-bit limit of 2,147,483,647. The label sits in the last half second, so the text also shows
  // that the end of the clip was decoded.
  const std::vector<float> pcm = tone_audio(desc_, {{0, 139.5}, {2, 0.5}});
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(s.get()), "world");
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), SONARO_OK);
  EXPECT_EQ(seg.t1_ms, 140000);
}

// Each clip is refused with an invalid-argument status, a message naming the stage that ran out of
// frames, and no segment. The session is used again after each refusal.
TEST(Granite5Run, ShortAudioIsTheCallersInput) {
  TempDir dir;
  ModelPtr m;
  Granite5Desc d;
  // Both blocks halve the sequence and round down. 320 samples are 2 frames of 160, stacked to 1,
  // and 1 / 2 is 0 at block 0. 640 samples are 4 frames, stacked to 2, which leave 1 after block 0
  // and 0 at block 1.
  d.subsample_layers = {0, 1};
  ASSERT_EQ(load_granite5(dir, tools::build_granite5(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  struct Case {
    int samples;
    const char *message;
  };
  const Case cases[] = {
      {100, "granite5_ctc run: frontend failed on 100 samples (0.01 s) — the clip is too short"},
      // One stacked frame reaches the first subsampling block.
      {320, "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block 0 "
            "(T_enc=1)"},
      // Two reach the second.
      {640, "collapses to 0 frames at subsampling block 1 (T_enc=2)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> pcm = test_audio(c.samples / 16000.0);
    // A fresh capture for each case, so the message found must come from this run and not an
    // earlier one.
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), c.samples, nullptr), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  }
}

TEST(Granite5Features, StackingAndDeltasForEveryThreadCount) {
  TempDir dir;
  for (bool deltas : {true, false}) {
    SCOPED_TRACE(deltas ? "deltas" : "no deltas");
    Granite5Desc d;
    d.deltas = deltas;
    ModelPtr m;
    // The two models share one folder, so each gets its own file name.
    ASSERT_EQ(load_granite5(dir, tools::build_granite5(d), m, deltas ? "d.gguf" : "n.gguf"), SONARO_OK);
    const auto &gm = *static_cast<const Granite5CtcModel *>(m.get());
    const std::vector<float> pcm = test_audio(0.2);
    // Marker values: 159 samples are one short of a hop, and the refused call must leave both
    // outputs as they were.
    std::vector<float> out = {42.0f};
    int32_t Ts = -5;
    EXPECT_EQ(stack_features(*gm.frontend, gm.hparams, pcm.data(), 159, 1, out, Ts), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, std::vector<float>{42.0f});
    EXPECT_EQ(Ts, -5);
    // 7 frames are padded to 8 (four rows); 8 frames need no padding.
    for (int count : {1120, 1280}) {
      std::vector<float> one, two, eight;
      // 1120 samples are 7 frames of 160 and 1280 are 8. Two frames make a row, so both counts end
      // at 4 rows.
      ASSERT_EQ(stack_features(*gm.frontend, gm.hparams, pcm.data(), count, 1, one, Ts), 0);
      EXPECT_EQ(Ts, 4);
      ASSERT_EQ(one.size(), static_cast<size_t>(4 * gm.hparams.input_dim));
      ASSERT_EQ(stack_features(*gm.frontend, gm.hparams, pcm.data(), count, 2, two, Ts), 0);
      ASSERT_EQ(stack_features(*gm.frontend, gm.hparams, pcm.data(), count, 8, eight, Ts), 0);
      // Compared bit for bit, without a tolerance: splitting the work among threads must not
      // change a single value.
      EXPECT_EQ(one, two);
      EXPECT_EQ(one, eight);
      if (!deltas) continue;
      // Row layout mel(t), delta(t), mel(t + 1), delta(t + 1); the deltas repeat the edges.
      const int M = gm.hparams.num_mels, W = gm.hparams.input_dim;
      // t / 2 picks the row and t % 2 the half of it, each half being 2 * M wide. Frame 5, for
      // example, has its mel values in row 2 from offset 2 * M, and its deltas M further on.
      auto mel = [&](int t, int k) { return one[static_cast<size_t>((t / 2) * W + (t % 2) * 2 * M + k)]; };
      auto delta = [&](int t, int k) { return one[static_cast<size_t>((t / 2) * W + (t % 2) * 2 * M + M + k)]; };
      for (int k = 0; k < M; ++k) {
        // Frame 0 stands in for its missing left neighbour, and frame 7 below for its right one.
        // Frame 3 takes its neighbours from two different rows, 1 and 2. The last check also holds
        // for the 7-frame clip, where frame 7 is the padding, so deltas must take the padded frame
        // into account.
        EXPECT_FLOAT_EQ(delta(0, k), (mel(1, k) - mel(0, k)) * 0.5f);
        EXPECT_FLOAT_EQ(delta(3, k), (mel(4, k) - mel(2, k)) * 0.5f);
        EXPECT_FLOAT_EQ(delta(7, k), (mel(7, k) - mel(6, k)) * 0.5f);
      }
    }
  }
}

// Utterances of 50, 33 and 27 stacked frames: odd at the first subsampling block (33)
// and at the second (27 -> 13), and off the attention's block of 4 frames.
const int kCounts[] = {16000, 160 * 65 + 50, 160 * 54};

// The parameter is the number of encoder layers. With 0 there are no subsampling blocks and no
// self-conditioning, so each test also runs on the bare path from features to logits.
class Granite5Batch : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    Granite5Desc d;
    d.layers = GetParam();
    d.subsample_layers = d.layers > 0 ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{};
    d.self_cond_layer = d.layers > 0 ? 1 : 0;
    ASSERT_EQ(load_granite5(dir_, tools::build_granite5(d), model_), SONARO_OK);
    // Each clip has its own seed, so a batch that mixed up two utterances would give different
    // logits. The middle clip has 10450 samples, which make 65 whole frames, padded to 66 and
    // stacked to 33.
    for (int i = 0; i < 3; ++i) audio_.push_back(test_audio(kCounts[i] / 16000.0, 11 + i));
  }
  // What one run left in the session, copied out because the next run on the same session replaces
  // it.
  struct Single {
    sonaro_status status;
    std::string text;
    std::vector<int32_t> ids;
    std::vector<float> logits;
  };
  // keep_logits is set on the session and stays set, so it also governs a later sonaro_run_batch
  // on that session. The batch tests rely on this: they call single first and then read, or expect
  // to be empty, the logits of the batch.
  Single single(sonaro_session *s, int i, bool keep_logits = true) {
    Single r;
    static_cast<Granite5CtcSession *>(s)->keep_logits = keep_logits;
    r.status = sonaro_run(s, audio_[i].data(), kCounts[i], nullptr);
    r.text = sonaro_full_text(s);
    for (int k = 0; k < sonaro_n_tokens(s); ++k) {
      sonaro_token t;
      sonaro_token_default(&t);
      sonaro_get_token(s, k, &t);
      r.ids.push_back(t.id);
    }
    r.logits = static_cast<Granite5CtcSession *>(s)->logits;
    return r;
  }
  // which[u] is the clip at batch position u, while want is indexed by clip, so the order {2, 0}
  // compares position 0 with want[2]. A fatal assertion in here ends only this helper, and the
  // calling test goes on.
  void expect_batch_matches(sonaro_session *s, const std::vector<int> &which, const std::vector<Single> &want) {
    ASSERT_EQ(sonaro_batch_n_results(s), static_cast<int>(which.size()));
    for (size_t u = 0; u < which.size(); ++u) {
      SCOPED_TRACE("utterance " + std::to_string(u));
      const Single &w = want[static_cast<size_t>(which[u])];
      EXPECT_EQ(sonaro_batch_status(s, static_cast<int>(u)), w.status);
      EXPECT_EQ(sonaro_batch_full_text(s, static_cast<int>(u)), w.text);
      ASSERT_EQ(sonaro_batch_n_tokens(s, static_cast<int>(u)), static_cast<int>(w.ids.size()));
      for (size_t k = 0; k < w.ids.size(); ++k) {
        sonaro_token t;
        sonaro_token_default(&t);
        sonaro_batch_get_token(s, static_cast<int>(u), static_cast<int>(k), &t);
        EXPECT_EQ(t.id, w.ids[k]);
      }
    }
  }
  TempDir dir_;
  ModelPtr model_;
  std::vector<std::vector<float>> audio_;
};

TEST_P(Granite5Batch, EveryUtteranceGetsItsSingleRunForEqualAndRaggedLengths) {
  SessionPtr s = open_session(model_.get());
  ASSERT_NE(s, nullptr);
  std::vector<Single> want;
  for (int i = 0; i < 3; ++i) want.push_back(single(s.get(), i));
  // Without this, single runs and batch could fail alike and still match.
  for (const Single &w : want) EXPECT_EQ(w.status, SONARO_OK);
  const int V = static_cast<const Granite5CtcModel *>(model_.get())->hparams.output_dim;
  // A ragged batch, an equal pair made of the same clip twice, and a batch whose shorter clip
  // comes first.
  for (const std::vector<int> &which : {std::vector<int>{0, 1, 2}, std::vector<int>{1, 1}, std::vector<int>{2, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(which));
    std::vector<const float *> pcm;
    std::vector<int> n;
    for (int i : which) pcm.push_back(audio_[i].data()), n.push_back(kCounts[i]);
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm.data(), n.data(), static_cast<int>(which.size()), nullptr), SONARO_OK);
    expect_batch_matches(s.get(), which, want);
    // The logits of each utterance's own frames.
    const std::vector<float> &all = internal(s).logits;
    // The batch gives each utterance the same stride, however short it is. With two blocks and the
    // order {2, 0}, clip 2 has 6 frames of its own (27, 13, 6) and clip 0 has 12 (50, 25, 12).
    // Only the first 6 * V values of utterance 0 are compared, and what follows in its stride is
    // left out.
    const size_t per = all.size() / which.size();
    for (size_t u = 0; u < which.size(); ++u) {
      const std::vector<float> &one = want[static_cast<size_t>(which[u])].logits;
      ASSERT_LE(one.size(), per);
      double worst = 0.0;
      for (size_t k = 0; k < one.size(); ++k) worst = std::max(worst, double(std::fabs(all[u * per + k] - one[k])));
      // Logits may differ slightly between a batch and a single run, hence the tolerance, while
      // texts and ids were compared exactly above.
      EXPECT_LT(worst, 1e-3) << "utterance " << u << " of " << one.size() / V << " frames";
    }
  }
}

TEST_P(Granite5Batch, DecodingInPlaceEqualsDecodingTheKeptLogits) {
  // Two sessions on one model, because keeping logits is a setting of the session.
  SessionPtr kept = open_session(model_.get()), plain = open_session(model_.get());
  std::vector<Single> want;
  for (int i = 0; i < 3; ++i) want.push_back(single(kept.get(), i));
  for (int i = 0; i < 3; ++i) {
    const Single got = single(plain.get(), i, false);
    EXPECT_EQ(got.status, want[static_cast<size_t>(i)].status);
    EXPECT_EQ(got.text, want[static_cast<size_t>(i)].text);
    EXPECT_EQ(got.ids, want[static_cast<size_t>(i)].ids);
    EXPECT_TRUE(got.logits.empty());
  }
  // The clip order here must agree with the list {2, 0, 1} given to expect_batch_matches.
  const float *pcm[] = {audio_[2].data(), audio_[0].data(), audio_[1].data()};
  int n[] = {kCounts[2], kCounts[0], kCounts[1]};
  ASSERT_EQ(sonaro_run_batch(plain.get(), pcm, n, 3, nullptr), SONARO_OK);
  expect_batch_matches(plain.get(), {2, 0, 1}, want);
  EXPECT_TRUE(internal(plain).logits.empty());
}

TEST_P(Granite5Batch, SelfConditioningInSlicesEqualsTheWholeReadOut) {
  SessionPtr whole = open_session(model_.get());
  std::vector<Single> want;
  for (int i = 0; i < 3; ++i) want.push_back(single(whole.get(), i));
  const float *pcm[] = {audio_[0].data(), audio_[2].data(), audio_[1].data()};
  int n[] = {kCounts[0], kCounts[2], kCounts[1]};
  for (int64_t slice : {1, 2, 5}) {
    SCOPED_TRACE("slices of " + std::to_string(slice) + " frames");
    SessionPtr s = open_session(model_.get());
    // Set before the session's first run, and it then holds for the single runs and for the batch.
    // Each slice size gets a new session, while the whole session keeps its default.
    internal(s).self_cond_slice = slice;
    for (int i = 0; i < 3; ++i) {
      const Single got = single(s.get(), i);
      EXPECT_EQ(got.text, want[static_cast<size_t>(i)].text);
      EXPECT_EQ(got.ids, want[static_cast<size_t>(i)].ids);
      // The sizes must agree before the loop indexes both vectors.
      ASSERT_EQ(got.logits.size(), want[static_cast<size_t>(i)].logits.size());
      for (size_t k = 0; k < got.logits.size(); ++k)
        ASSERT_NEAR(got.logits[k], want[static_cast<size_t>(i)].logits[k], 1e-5) << "utterance " << i;
    }
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, nullptr), SONARO_OK);
    expect_batch_matches(s.get(), {0, 2, 1}, want);
  }
}

TEST_P(Granite5Batch, SerialFallbackEqualsSingleRuns) {
  SessionPtr s = open_session(model_.get());
  std::vector<Single> want;
  for (int i = 0; i < 3; ++i) want.push_back(single(s.get(), i));
  // A missing utterance and one shorter than a hop.
  const float *pcm[] = {audio_[0].data(), nullptr, audio_[2].data(), audio_[1].data()};
  int n[] = {kCounts[0], kCounts[1], kCounts[2], 100};
  // The call as a whole succeeds. Failures stand in the status of each utterance, and the good
  // ones keep their place and text.
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 4, nullptr), SONARO_OK);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 4);
  EXPECT_EQ(sonaro_batch_full_text(s.get(), 0), want[0].text);
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
  EXPECT_EQ(sonaro_batch_full_text(s.get(), 2), want[2].text);
  EXPECT_EQ(sonaro_batch_status(s.get(), 3), SONARO_ERR_INVALID_ARGUMENT);
}

TEST_P(Granite5Batch, ThreadsAndDumpingChangeNoResult) {
  SessionPtr one = session_with_threads(model_.get(), 1);
  SessionPtr eight = session_with_threads(model_.get(), 8);
  // Across thread counts the logits need only agree within 1e-4. The dumped run below uses the
  // one-thread session again and must match exactly.
  const Single a = single(one.get(), 2), b = single(eight.get(), 2);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.ids, b.ids);
  ASSERT_EQ(a.logits.size(), b.logits.size());
  for (size_t k = 0; k < a.logits.size(); ++k) ASSERT_NEAR(a.logits[k], b.logits[k], 1e-4);
  TempDir dumps;
  {
    // Dumping lasts as long as this object, so the block keeps it to the runs inside. The results
    // in a were taken before it was switched on.
    DumpSwitch on(dumps.path().string());
    const Single c = single(one.get(), 2);
    EXPECT_EQ(c.text, a.text);
    EXPECT_EQ(c.logits, a.logits);
    // The clip compared with a is second in the batch, so its text is read at index 1.
    const float *pcm[] = {audio_[1].data(), audio_[2].data()};
    int n[] = {kCounts[1], kCounts[2]};
    ASSERT_EQ(sonaro_run_batch(one.get(), pcm, n, 2, nullptr), SONARO_OK);
    EXPECT_EQ(sonaro_batch_full_text(one.get(), 1), a.text);
  }
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dumps.path())) names.insert(e.path().filename().string());
  // Matches part of a name, so the test does not depend on whatever else the file names hold.
  auto has = [&](const std::string &part) {
    return std::any_of(names.begin(), names.end(), [&](const std::string &f) { return f.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("dec.ctc_logits.json"));
  EXPECT_TRUE(has("dec.ctc_logits.b0"));
  EXPECT_TRUE(has("dec.ctc_logits.b1"));
  EXPECT_TRUE(has("enc.ctc_logits"));
}

// An abort callback that asks to stop whenever it is called.
bool always(void *) { return true; }

TEST_P(Granite5Batch, AbortStopsBeforeAnyResult) {
  SessionPtr s = open_session(model_.get());
  sonaro_set_abort_callback(s.get(), always, nullptr);
  const float *pcm[] = {audio_[0].data(), audio_[1].data()};
  int n[] = {kCounts[0], kCounts[1]};
  EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, nullptr), SONARO_ERR_ABORTED);
  // No utterance was decoded: each stands as aborted.
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  for (int u = 0; u < 2; ++u) {
    EXPECT_EQ(sonaro_batch_status(s.get(), u), SONARO_ERR_ABORTED);
    EXPECT_EQ(sonaro_batch_n_tokens(s.get(), u), 0);
  }
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  // The callback is still installed, so a single run on the same session is aborted as well.
  EXPECT_EQ(sonaro_run(s.get(), audio_[0].data(), kCounts[0], nullptr), SONARO_ERR_ABORTED);
}

// Each test runs once with two layers and once with none. The generator's names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layers, Granite5Batch, ::testing::Values(2, 0),
                         [](const auto &info) { return info.param ? "two_blocks" : "no_blocks"; });

// The instantiated tests are registered as Layers/Granite5Batch, so this plain test does not mix
// with them and does not use their fixture.
TEST(Granite5Batch, AllCollapsingFallsBackToSingleRuns) {
  TempDir dir;
  ModelPtr m;
  Granite5Desc d;
  d.subsample_layers = {0, 1};
  ASSERT_EQ(load_granite5(dir, tools::build_granite5(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.03);
  const float *p[] = {pcm.data(), pcm.data()};
  // 320 samples stack to one row and collapse at the first block. 480 samples are 3 frames, padded
  // to 4 and stacked to 2, and collapse at the second, so no utterance is left for a joint run.
  int n[] = {320, 480};
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), p, n, 2, nullptr), SONARO_OK);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
  // Two single runs account for two messages. The third shows that the batch was tried together
  // before the fallback.
  EXPECT_GE(log.count("collapses to 0 frames at subsampling block"), 3u) << log.dump();
}

}  // namespace
}  // namespace parlivo::test
