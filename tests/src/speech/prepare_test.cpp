/*
 * Checks how a recording is turned into the speech, transcription pieces and language sample that
 * later stages use. The rules are tested first on plain numbers: speech spans and quiet points
 * from frame scores, then cuts from candidate positions. The recording tests then run the whole
 * preparation with a scripted detector in place of a real one and compare its result with those
 * same rules. Positions are sample offsets, and spans include their start but not their end.
 */
#include "speech/prepare.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace parlivo {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

// A detector that answers with scripted scores, and remembers what it was given.
struct Script {
  std::vector<float> scores;
  // Counts detectors made by the factory, which shows whether a recording was rejected before one
  // was needed.
  int created = 0;
  // Holds only the latest call's input, because each call to score_frames replaces it.
  std::vector<float> heard;

  // The factory and its detectors keep a pointer to this Script, so it must outlive them and stay
  // where it is.
  DetectorFactory factory() {
    return [this] {
      ++created;
      struct Fake final : VoiceActivityDetector {
        explicit Fake(Script *s) : s(s) {}
        std::vector<float> score_frames(std::span<const float> frames) override {
          EXPECT_EQ(frames.size() % kDetectorFrame, 0u);
          s->heard.assign(frames.begin(), frames.end());
          std::vector<float> out = s->scores;
          // The detector owes one score per frame: a script that is too short is filled up with
          // silence, and one that is too long is cut.
          out.resize(frames.size() / kDetectorFrame, 0.0f);
          return out;
        }
        Script *s;
      };
      return std::unique_ptr<VoiceActivityDetector>(new Fake(this));
    };
  }
};

// Scores from runs: {count, score}, ...
std::vector<float> runs(std::initializer_list<std::pair<size_t, float>> parts) {
  std::vector<float> v;
  for (auto [count, score] : parts) v.insert(v.end(), count, score);
  return v;
}

constexpr size_t F = kDetectorFrame;

// A span needs four speech frames in a row, and a score of 0.5 already counts. It keeps 29 frames
// on either side: speech in frames 100 to 103 gives frames 71 up to, but not including, 133. After
// a pause of 29 frames the next run starts at frame 133 and its span at 104, which overlaps the
// first, so the two become one.
TEST(SpeechSpans, StartAndEnd) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char *name;
    std::vector<float> scores;
    size_t n;
    Spans want;
  } cases[] = {
      {"three frames do not start a span", runs({{100, 0}, {3, 0.9f}, {100, 0}}), 203 * F, {}},
      {"four frames do", runs({{100, 0}, {4, 0.5f}, {100, 0}}), 204 * F, {{(100 - 29) * F, (103 + 30) * F}}},
      {"the margin stops at the start", runs({{10, 0}, {4, 1}, {100, 0}}), 114 * F, {{0, (13 + 30) * F}}},
      {"a pause of 28 frames keeps one span",
       runs({{100, 0}, {4, 1}, {28, 0}, {4, 1}, {100, 0}}), 236 * F, {{71 * F, (135 + 30) * F}}},
      // The second span starts 29 frames before its trigger, reaching back into
      // the first one's margin, and the two merge.
      {"a pause of 29 frames ends it; the margins merge",
       runs({{100, 0}, {4, 1}, {29, 0}, {4, 1}, {100, 0}}), 237 * F, {{71 * F, (136 + 30) * F}}},
      {"a long pause gives two spans",
       runs({{100, 0}, {4, 1}, {100, 0}, {4, 1}, {100, 0}}), 308 * F,
       {{71 * F, 133 * F}, {(204 - 29) * F, (207 + 30) * F}}},
      {"the end is cut at the recording's end", runs({{100, 0}, {10, 1}}), 110 * F - 17, {{71 * F, 110 * F - 17}}},
      {"a NaN score is no speech", runs({{50, 0}, {2, 1}, {1, nan}, {2, 1}, {50, 0}}), 105 * F, {}},
      {"speech after three frames counts from the fourth",
       runs({{50, 0}, {3, 1}, {1, 0}, {4, 1}, {50, 0}}), 108 * F, {{(54 - 29) * F, (57 + 30) * F}}},
  };
  for (const auto &c : cases) EXPECT_EQ(speech::speech_spans(c.scores, c.n), c.want) << c.name;
}

// A quiet point is the middle of at least seven consecutive frames scoring below 0.35. For a run
// from frame 5 up to 12, the middle is (5 + 12) / 2 frames of 256 samples, written as (5 + 12) *
// 128 = 2,176 to stay in whole numbers.
TEST(QuietPoints, RunsOfSevenFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char *name;
    std::vector<float> scores;
    std::vector<size_t> want;
  } cases[] = {
      {"seven frames", runs({{5, 1}, {7, 0.34f}, {5, 1}}), {(5 + 12) * 128}},
      {"six frames", runs({{5, 1}, {6, 0}, {5, 1}}), {}},
      {"0.35 is not quiet", runs({{5, 1}, {7, 0.35f}, {5, 1}}), {}},
      {"NaN is not quiet", runs({{5, 1}, {3, 0}, {1, nan}, {4, 0}, {5, 1}}), {}},
      {"closed at the end", runs({{5, 1}, {8, 0}}), {(5 + 13) * 128}},
      {"whole recording", runs({{20, 0}}), {20 * 128}},
      {"two runs in order", runs({{7, 0}, {1, 0.9f}, {9, 0.1f}}), {7 * 128, (8 + 17) * 128}},
  };
  for (const auto &c : cases) EXPECT_EQ(speech::quiet_points(c.scores), c.want) << c.name;
}

// Up to 640,000 samples stay whole. A longer rest is cut at the candidate nearest to 480,000
// samples after the piece's start, if one lies between 80,000 and 560,000, and otherwise at
// 480,000 exactly. This repeats until the rest fits: 1,500,000 is cut at 480,000 and 960,000, and
// the remaining 540,000 form the last piece. On a tie the list order decides, so reordering the
// candidates can change the result.
TEST(Pieces, CuttingRule) {
  const struct {
    const char *name;
    size_t length;
    std::vector<size_t> cuts;
    Spans want;
  } cases[] = {
      {"empty", 0, {}, {}},
      {"640,000 is one piece", 640000, {300000}, {{0, 640000}}},
      {"640,001 without cuts", 640001, {}, {{0, 480000}, {480000, 640001}}},
      {"no cut leaves enough", 1500000, {}, {{0, 480000}, {480000, 960000}, {960000, 1500000}}},
      {"nearest to 480,000", 700000, {100000, 470000, 495000}, {{0, 470000}, {470000, 700000}}},
      {"the window's start is included", 700000, {80000}, {{0, 80000}, {80000, 700000}}},
      {"the window's end is included", 700000, {560000}, {{0, 560000}, {560000, 700000}}},
      {"outside the window", 700000, {79999, 560001}, {{0, 480000}, {480000, 700000}}},
      {"equally near: the earlier in the list", 1000000, {490000, 470000}, {{0, 490000}, {490000, 1000000}}},
      {"equally near, other order", 1000000, {470000, 490000}, {{0, 470000}, {470000, 1000000}}},
  };
  for (const auto &c : cases) EXPECT_EQ(speech::cut_pieces(c.length, c.cuts), c.want) << c.name;
}

TEST(SplitPoint, WindowAndDistance) {
  const std::vector<size_t> none;
  EXPECT_EQ(choose_split_point(none, 0, 1000000, 480000), std::nullopt);
  // Deliberately unsorted: the choice goes by distance from the target, not by position in the
  // list.
  const std::vector<size_t> c = {100000, 600000, 470000};
  EXPECT_EQ(choose_split_point(c, 0, 1000000, 480000), 470000u);
  // The target is an absolute position, not an offset from the start: 600,000 is 80,000 away from
  // it, 470,000 is 210,000 away.
  EXPECT_EQ(choose_split_point(c, 200000, 1000000, 680000), 600000u);
  EXPECT_EQ(choose_split_point(c, 200000, 650000, 680000), 470000u);  // 600,000 leaves 50,000
  // Exactly 80,000 samples before the end is eligible, 79,999 is not.
  const std::vector<size_t> at_end = {520000}, past_end = {520001};
  EXPECT_EQ(choose_split_point(at_end, 0, 600000, 480000), 520000u);
  EXPECT_EQ(choose_split_point(past_end, 0, 600000, 480000), std::nullopt);
}

TEST(PrepareRecording, SilenceHasNoSpeech) {
  for (bool filter : {true, false}) {
    Script script;  // every frame scores 0
    const std::vector<float> x(700000, 0.01f);
    const PreparedAudio p = *prepare_recording(x, filter, script.factory());
    // The detector runs even with the filter off, since the language sample is drawn from detected
    // speech in both modes.
    EXPECT_EQ(script.created, 1);
    EXPECT_TRUE(p.langid_samples.empty());
    if (filter) {
      EXPECT_TRUE(p.samples.empty());
      EXPECT_TRUE(p.pieces.empty());
    } else {
      // The cut falls at 2,735 * 128 = 350,080. The 349,920 samples after it fit in one piece, so
      // there is no second cut.
      EXPECT_EQ(p.samples, x);
      // The whole recording is one quiet run of 2,735 frames; its middle is the
      // one cut point.
      EXPECT_EQ(p.pieces, (Spans{{0, 2735 * 128}, {2735 * 128, 700000}}));
    }
  }
}

TEST(PrepareRecording, FramesGivenToTheDetector) {
  Script script;
  std::vector<float> x = {0.5f, 2.0f, -3.0f};
  x.resize(300, 0.25f);
  ASSERT_TRUE(prepare_recording(x, true, script.factory()).ok());
  ASSERT_EQ(script.heard.size(), 2 * F);  // the short last frame filled up with zeros
  EXPECT_EQ(script.heard[0], 0.5f);
  EXPECT_EQ(script.heard[1], 1.0f);  // clamped
  EXPECT_EQ(script.heard[2], -1.0f);
  EXPECT_EQ(script.heard[299], 0.25f);
  EXPECT_EQ(script.heard[300], 0.0f);
  EXPECT_EQ(script.heard[511], 0.0f);

  Script empty;
  const PreparedAudio p = *prepare_recording({}, false, empty.factory());
  // An empty recording is a valid input with an empty result, not an error.
  EXPECT_TRUE(p.samples.empty() && p.pieces.empty() && p.langid_samples.empty());
}

TEST(PrepareRecording, SpeechSpansAreJoinedAndCutBetweenThem) {
  // Three utterances of 15 s each, 5 s apart, in a recording of 60 s.
  Script script;
  const size_t fps = 16000 / F;  // frames per second, rounded down: 62
  script.scores = runs({{5 * fps, 0}, {15 * fps, 1}, {5 * fps, 0}, {15 * fps, 1}, {5 * fps, 0}, {15 * fps, 1}});
  // The 100 extra samples make a partial last frame that the script has no score for, so it counts
  // as silence.
  std::vector<float> x(script.scores.size() * F + 100);
  // A rising ramp gives each sample its own value, so a span copied from the wrong offset cannot
  // compare equal. Dividing by a million keeps the values below 1, where clamping does not change
  // them.
  std::iota(x.begin(), x.end(), 0.0f);
  for (float &v : x) v = v / 1e6f;

  const PreparedAudio p = *prepare_recording(x, true, script.factory());
  const Spans spans = speech::speech_spans(script.scores, x.size());
  ASSERT_EQ(spans.size(), 3u);
  std::vector<float> joined;
  for (auto [a, b] : spans) joined.insert(joined.end(), x.begin() + long(a), x.begin() + long(b));
  EXPECT_EQ(p.samples, joined);
  EXPECT_EQ(p.langid_samples, std::vector<float>(joined.begin(), joined.begin() + long(kLangidSamples)));
  // The joints between the spans are cut points; the one nearest to 30 s wins.
  const size_t joint1 = spans[0].second - spans[0].first;
  const size_t joint2 = joint1 + spans[1].second - spans[1].first;
  ASSERT_GT(joined.size(), kPieceMax);
  const size_t target = kPieceTarget;
  const size_t first_cut =
      (joint1 > target ? joint1 - target : target - joint1) <= (joint2 > target ? joint2 - target : target - joint2)
          ? joint1
          : joint2;
  ASSERT_FALSE(p.pieces.empty());
  EXPECT_EQ(p.pieces.front(), std::make_pair(size_t(0), first_cut));
  EXPECT_EQ(p.pieces.back().second, joined.size());

  // Without the filter the whole recording is transcribed, cut at quiet points.
  const PreparedAudio whole = *prepare_recording(x, false, script.factory());
  EXPECT_EQ(whole.samples, x);
  EXPECT_EQ(whole.langid_samples, p.langid_samples);
  const std::vector<size_t> quiet = speech::quiet_points(script.scores);
  EXPECT_EQ(whole.pieces, speech::cut_pieces(x.size(), quiet));
  // The middle of the first pause between utterances, 2,790 * 128 = 357,120, is the only quiet
  // point in the window. The 595,300 samples left after it need no further cut.
  EXPECT_EQ(whole.pieces.size(), 2u);
}

TEST(PrepareRecording, QuietPointsInsideASpanAreCutPoints) {
  // One long span (pauses of 20 frames never end it) holding quiet runs of 20
  // frames: each run's middle becomes a cut point of the joined speech.
  Script script;
  script.scores = runs({{40, 0}});
  for (int i = 0; i < 60; ++i) {
    const std::vector<float> part = runs({{60, 1}, {20, 0}});
    script.scores.insert(script.scores.end(), part.begin(), part.end());
  }
  const std::vector<float> x(script.scores.size() * F, 0.1f);
  const PreparedAudio p = *prepare_recording(x, true, script.factory());
  const Spans spans = speech::speech_spans(script.scores, x.size());
  ASSERT_EQ(spans.size(), 1u);
  // The pieces end at quiet points: offsets of run middles from the span's start.
  ASSERT_GE(p.pieces.size(), 2u);
  const size_t a = spans[0].first;
  std::vector<size_t> inside;
  // Quiet points are positions in the recording, while pieces count from the start of the joined
  // speech. With a single span, subtracting its start converts one to the other.
  for (size_t q : speech::quiet_points(script.scores))
    if (q >= a && q < spans[0].second) inside.push_back(q - a);
  EXPECT_EQ(p.pieces, speech::cut_pieces(p.samples.size(), inside));
  // The span starts at frame 11, and the chosen quiet run has its middle at frame 1,870, so the
  // first piece ends at 1,859 * 256 = 475,904.
  EXPECT_NE(p.pieces.front().second, kPieceTarget);  // a quiet point, not the fallback
}

TEST(PrepareRecording, InvalidAudio) {
  for (bool noise_suppression : {false, true}) {
    Script script;
    std::vector<float> x(1000, 0.1f);
    // The bad value is the very last sample, so a check that stops early would miss it.
    x[999] = std::numeric_limits<float>::infinity();
    const Result<PreparedAudio> r = preprocess_recording(x, true, noise_suppression, script.factory());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Recording contains invalid audio");
    // Validation comes before the detector is made, with or without noise suppression.
    EXPECT_EQ(script.created, 0);
  }
  Script script;
  // One sample more than 60 seconds at 16 kHz, which is 960,000 samples.
  const std::vector<float> minute(960001, 0.0f);
  const Result<PreparedAudio> r = preprocess_recording(minute, false, true, script.factory());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Audio must be at most 60 seconds");
}

}  // namespace
}  // namespace parlivo
