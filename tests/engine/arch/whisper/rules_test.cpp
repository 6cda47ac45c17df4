// The host-side decoding rules: choosing and scoring tokens, the timestamp rules, the
// compression ratio, cutting tokens into segments and the temperature schedule.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/whisper/decode_rules.h"

namespace sonaro::whisper {
namespace {

// Feeds hand-made logit rows and token lists to the decoding rules and compares the results with
// worked-out values, so no model is loaded. Minus infinity stands for a masked token: it goes into
// rows as input, and the timestamp test reads a non-finite logit back as a forbidden id. Timestamp
// ids start at 7 in both small vocabularies; the rule test has three of them, the segment test a
// hundred. One timestamp step is 20 ms, or two frames, and the expected times and window advances
// rest on that.
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(WhisperRules, GreedyAndLogprob) {
  struct Case {
    std::vector<float> row;
    int32_t id;
    double logprob;
  };
  const double l2 = std::log(2.0);
  const Case cases[] = {
      {{0.0f, 1.0f, 1.0f}, 1, 1.0 - std::log(1.0 + 2.0 * std::exp(1.0))},  // first maximum
      {{-kInf, 0.0f, 0.0f}, 1, -l2},
      {{-kInf, -kInf}, 0, -std::numeric_limits<double>::infinity()},
      {{5.0f}, 0, 0.0},
  };
  for (const Case &c : cases) {
    const Choice g = greedy_token(c.row.data(), static_cast<int64_t>(c.row.size()));
    EXPECT_EQ(g.id, c.id);
    EXPECT_DOUBLE_EQ(g.logprob, c.logprob);
    EXPECT_DOUBLE_EQ(token_logprob(c.row.data(), static_cast<int64_t>(c.row.size()), c.id, 1.0f), c.logprob);
    // Temperature 0 scores the unscaled row, just as 1 does. Multiplying by 0 would flatten {0, 1,
    // 1} and give -log 3 = -1.0986 instead of -0.8620.
    EXPECT_DOUBLE_EQ(token_logprob(c.row.data(), static_cast<int64_t>(c.row.size()), c.id, 0.0f), c.logprob);
  }
  // An id one past the row and an id below it have no logit, so they score minus infinity.
  const std::vector<float> row = {0.0f, 1.0f};
  EXPECT_EQ(token_logprob(row.data(), 2, 2, 1.0f), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(token_logprob(row.data(), 2, -1, 1.0f), -std::numeric_limits<double>::infinity());
}

// A sampled token's log-probability comes from the logits multiplied by T (not divided).
TEST(WhisperRules, LogprobScalesTheLogitsByTheTemperature) {
  struct Case {
    std::vector<float> row;
    int32_t id;
    float T;
    double logprob;
  };
  // With {3, 1} and T = 2 the scaled logits are 6 and 2, so id 1 scores -4 - log(1 + e^-4) =
  // -4.018; dividing would give about -1.313.
  const Case cases[] = {
      {{0.0f, 1.0f, 1.0f}, 1, 0.2f, 0.2 - std::log(1.0 + 2.0 * std::exp(0.2))},
      {{0.0f, 1.0f, 1.0f}, 0, 0.2f, -std::log(1.0 + 2.0 * std::exp(0.2))},
      {{0.0f, 10.0f, -kInf}, 1, 0.5f, 5.0 - std::log(1.0 + std::exp(5.0))},
      {{3.0f, 1.0f}, 1, 1.0f, -2.0 - std::log(1.0 + std::exp(-2.0))},
      {{3.0f, 1.0f}, 1, 2.0f, -4.0 - std::log(1.0 + std::exp(-4.0))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.T);
    // 0.2f is not exactly 0.2, so the double expectation needs a tolerance.
    EXPECT_NEAR(token_logprob(c.row.data(), static_cast<int64_t>(c.row.size()), c.id, c.T), c.logprob, 1e-7);
  }
}

TEST(WhisperRules, SampleTokenFollowsTheDistribution) {
  std::mt19937 gen(42);
  std::vector<double> scratch;
  // The weights are 1 : 3 : 0, so id 1 has probability 0.75. Sampling sharpens the row at a low
  // temperature, unlike the scoring above: at 0.01 id 1 outweighs id 0 by about 3^100.
  const std::vector<float> row = {0.0f, std::log(3.0f), -kInf};
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 4000; ++i) ++counts[sample_token(row.data(), 3, 1.0f, gen, scratch)];
  EXPECT_EQ(counts[2], 0);
  // The standard error over 4000 draws is about 0.007, so 0.03 leaves more than four of them.
  EXPECT_NEAR(counts[1] / 4000.0, 0.75, 0.03);
  // A low temperature all but picks the maximum; no finite logit gives 0.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sample_token(row.data(), 3, 0.01f, gen, scratch), 1);
  const std::vector<float> none = {-kInf, -kInf};
  EXPECT_EQ(sample_token(none.data(), 2, 1.0f, gen, scratch), 0);
  // Same seed, same draws.
  std::mt19937 a(7), b(7);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sample_token(row.data(), 3, 1.0f, a, scratch), sample_token(row.data(), 3, 1.0f, b, scratch));
}

// Vocabulary of 10: text 0..4, end of text 5, no-timestamps 6, timestamps 7..9.
const TimestampLayout kLayout{6, 7, 10, 5};

// Runs the rules on a private copy of the row and reports which ids kept a finite logit. An empty
// row means ten equal logits of 0, where the timestamps' summed probability can outweigh a single
// text token.
std::vector<bool> allowed(const std::vector<int32_t> &sampled, int32_t max_initial, std::vector<float> row = {}) {
  if (row.empty()) row.assign(10, 0.0f);
  apply_timestamp_rules(row.data(), sampled, true, kLayout, max_initial);
  std::vector<bool> out;
  for (float v : row) out.push_back(std::isfinite(v));
  return out;
}

TEST(WhisperRules, TimestampRules) {
  using B = std::vector<bool>;
  struct Case {
    const char *what;
    std::vector<int32_t> sampled;
    int32_t max_initial;
    std::vector<float> row;
    B expect;
  };
  std::vector<float> text_heavy(10, 0.0f);
  for (int i = 0; i < 5; ++i) text_heavy[static_cast<size_t>(i)] = 5.0f;
  // Lifts end of text above the timestamps' sum: e^5 = 148 against 2 for ids 8 and 9. On a flat
  // row it is 1 against 2, and end of text is masked as well.
  std::vector<float> eot_heavy(10, 0.0f);
  eot_heavy[5] = 5.0f;
  // After {7, 2, 8} id 8 stays allowed, since the next segment may open where this one closed;
  // after {8, 2} the segment is still open and must end later, so only 9 remains.
  const Case cases[] = {
      {"first token is a timestamp", {}, -1, {}, B{0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
      {"within the initial limit", {}, 1, {}, B{0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
      {"a huge limit is clamped", {}, 2000000000, {}, B{0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
      {"a first timestamp is followed by text", {7}, -1, {}, B{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
      {"text after a timestamp: no going back", {8, 2}, -1, text_heavy, B{1, 1, 1, 1, 1, 1, 0, 0, 0, 1}},
      {"closing timestamp: end of text or a later timestamp", {7, 2, 8}, -1, eot_heavy,
       B{0, 0, 0, 0, 0, 1, 0, 0, 1, 1}},
      {"timestamps outweighing text win", {7, 2, 8}, -1, {}, B{0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {"after a pair text must follow", {7, 2, 8, 8}, -1, text_heavy, B{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(allowed(c.sampled, c.max_initial, c.row), c.expect);
  }
  std::vector<float> row(10, 0.0f);
  apply_timestamp_rules(row.data(), {}, false, kLayout, 0);
  for (float v : row) EXPECT_EQ(v, 0.0f);  // off: untouched
}

TEST(WhisperRules, CompressionRatio) {
  EXPECT_EQ(compression_ratio({}, 51865), 0.0f);
  std::vector<int32_t> repeat(200, 42), varied;
  // 7919 shares no factor with 51865, so the 200 ids are all different and hardly compress.
  for (int i = 0; i < 200; ++i) varied.push_back((i * 7919) % 51865);
  EXPECT_GT(compression_ratio(repeat, 51865), 10.0f);
  EXPECT_LT(compression_ratio(varied, 51865), 1.5f);
  // Width follows the vocabulary: one byte below 256 ids, three above 65536.
  EXPECT_GT(compression_ratio(repeat, 200), 0.0f);
  // Three bytes an id make 600 raw bytes instead of 400, while the repeated pattern still packs
  // into very little.
  EXPECT_GT(compression_ratio(repeat, 100000), compression_ratio(repeat, 51865));
}

TEST(WhisperRules, TemperatureScheduleAndInitialLimit) {
  EXPECT_EQ(temperature_schedule(0.0f, 0.2f).size(), 6u);
  EXPECT_FLOAT_EQ(temperature_schedule(0.0f, 0.2f).back(), 1.0f);
  EXPECT_EQ(temperature_schedule(0.5f, 0.0f), std::vector<float>{0.5f});
  EXPECT_EQ(temperature_schedule(1.2f, 0.3f), std::vector<float>{1.2f});
  EXPECT_EQ(temperature_schedule(0.0f, 1e-8f).size(), 16u);  // bounded
  // Near 0.5 neighbouring floats lie further apart than 1e-8, so the sum rounds back to 0.5 and
  // the schedule stops at its start.
  EXPECT_EQ(temperature_schedule(0.5f, 1e-8f).size(), 1u);   // does not move
  // One second is 50 steps of 20 ms. A result of -1 means no limit, and a huge limit stops at the
  // last of the 1501 indices.
  EXPECT_EQ(max_initial_index(1.0f, 1501), 50);
  EXPECT_EQ(max_initial_index(0.0f, 1501), 0);
  EXPECT_EQ(max_initial_index(-1.0f, 1501), -1);
  EXPECT_EQ(max_initial_index(std::numeric_limits<float>::infinity(), 1501), -1);
  EXPECT_EQ(max_initial_index(1e30f, 1501), 1500);
}

}  // namespace
}  // namespace sonaro::whisper

namespace sonaro::whisper {
namespace {

// Text " a" .. " e" (0..4), end of text 5, no-timestamps 6, timestamps from 7.
Tokenizer split_tokenizer() {
  Tokenizer t;
  std::vector<std::string> pieces = {" a", " b", " c", " d", " e", "<|endoftext|>", "<|notimestamps|>"};
  // A piece's id is its position, so these take ids 7 to 106, matching the range 7 to 107 (end
  // excluded) passed to the splitter.
  for (int i = 0; i < 100; ++i) pieces.push_back("<|ts" + std::to_string(i) + "|>");
  t.assign_raw_bytes(pieces, SpecialIds{});
  return t;
}

TEST(WhisperRules, SplitSegments) {
  const Tokenizer tok = split_tokenizer();
  struct Seg {
    std::string text;
    int64_t t0, t1;
  };
  struct Case {
    const char *what;
    std::vector<int32_t> ids;
    bool timestamps;
    std::vector<Seg> segments;
    size_t lists;
    int32_t advance;
  };
  // In the open-ended case id 12 is index 5, or 100 ms, so the segment ends at 1000 + 100 and the
  // window advances 5 * 2 = 10 frames. A single timestamp at the very end closes the last segment
  // instead, and the full 3000 frames are consumed. A slice without text yields no segment but
  // still counts as a token list.
  const Case cases[] = {
      {"nothing", {}, true, {}, 0, 3000},
      {"no pair: up to the last timestamp", {7, 0, 1, 12}, true, {{"a b", 1000, 1100}}, 1, 3000},
      {"no timestamp: half the window", {0, 1}, true, {{"a b", 1000, 31000}}, 1, 3000},
      {"single ending", {7, 0, 12, 12, 1, 20}, true, {{"a", 1000, 1100}, {"b", 1100, 1260}}, 2, 3000},
      {"open end moves the window to the last closed segment", {7, 0, 12, 12, 1}, true, {{"a", 1000, 1100}}, 1, 10},
      {"a pair at zero advances nothing", {7, 7, 0}, true, {}, 1, 0},
      {"timestamps off: no segments", {0, 1}, false, {}, 1, 3000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const SplitResult r = split_segments(c.ids, tok, 1000, 3000, c.timestamps, 7, 107, 5);
    ASSERT_EQ(r.segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(r.segments[i].text, c.segments[i].text);
      EXPECT_EQ(r.segments[i].t0_ms, c.segments[i].t0);
      EXPECT_EQ(r.segments[i].t1_ms, c.segments[i].t1);
    }
    EXPECT_EQ(r.token_lists.size(), c.lists);
    EXPECT_EQ(r.advance, c.advance);
  }
  // Unlike segment text, this rendering keeps the leading space and spells out the end of text.
  EXPECT_EQ(timestamp_text({7, 0, 1, 12, 5}, tok, 7), "<|0.00|> a b<|0.10|><|endoftext|>");
}

}  // namespace
}  // namespace sonaro::whisper
