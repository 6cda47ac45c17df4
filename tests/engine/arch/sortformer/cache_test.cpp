// The speaker cache and FIFO after each chunk, the compression that keeps the cache
// at its length, and the per-speaker boosts, on small hand-made predictions.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sortformer_helper.h"

namespace sortformer_test {
namespace {

namespace sf = sonaro::sortformer;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Embedding rows whose first value is the frame's number (base + row).
std::vector<float> numbered(int rows, int width, float base) {
  std::vector<float> v(static_cast<size_t>(rows) * width, 0.0f);
  for (int r = 0; r < rows; ++r) v[static_cast<size_t>(r) * width] = base + static_cast<float>(r);
  return v;
}

TEST(SortformerCache, BoostTopScores) {
  const float ln2 = 0.6931472f;
  struct Case {
    const char *what;
    std::vector<float> scores;  // 3 frames x 2 speakers
    int k;
    float scale;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"best per speaker", {1, 5, 3, 4, 2, 6}, 1, 2.0f, {1, 5, 3 + 2 * ln2, 4, 2, 6 + 2 * ln2}},
      {"ties go to the lower row", {1, 1, 1, 1, 0, 0}, 1, 1.0f, {1 + ln2, 1 + ln2, 1, 1, 0, 0}},
      {"k above the frames is capped", {1, 2, 3, 4, 5, 6}, 7, 1.0f, {1 + ln2, 2 + ln2, 3 + ln2, 4 + ln2, 5 + ln2, 6 + ln2}},
      {"k below one does nothing", {1, 2, 3, 4, 5, 6}, 0, 1.0f, {1, 2, 3, 4, 5, 6}},
      {"minus infinity stays", {kNegInf, kNegInf, 0, kNegInf, kNegInf, kNegInf}, 2, 1.0f,
       {kNegInf, kNegInf, ln2, kNegInf, kNegInf, kNegInf}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> s = c.scores;
    sf::boost_top_scores(s, 3, 2, c.k, c.scale);
    for (size_t i = 0; i < s.size(); ++i) {
      if (std::isinf(c.expected[i])) EXPECT_EQ(s[i], c.expected[i]) << i;
      else EXPECT_NEAR(s[i], c.expected[i], 1e-6f) << i;
    }
  }
}

TEST(SortformerCache, FifoAndCacheAfterEachChunk) {
  // One speaker, width 2; a chunk of 5 pre-encoder frames with one context frame on
  // each side, so 3 own frames.
  sf::SortformerStreamConfig cfg;
  cfg.fifo_len = 4;
  cfg.spkcache_len = 100;
  cfg.spkcache_update_period = 2;
  sf::SpeakerCacheState st;
  st.reset(2);
  const int S = 1, E = 2;
  auto chunk = [&](float base, float pred) {
    const int T = st.cache_len + st.fifo_count + 5;
    std::vector<float> embs = numbered(5, E, base), preds(static_cast<size_t>(T) * S, pred);
    sf::update_speaker_cache(st, cfg, S, E, embs.data(), 5, preds.data(), T, 1, 1);
  };
  chunk(0.0f, 0.9f);  // own frames 1, 2, 3: FIFO 3 <= 4
  EXPECT_EQ(st.fifo_count, 3);
  EXPECT_EQ(st.cache_len, 0);
  EXPECT_EQ(st.out_frames, 3);
  EXPECT_EQ(st.fifo_embs[0], 1.0f);
  chunk(10.0f, 0.1f);  // FIFO 6 > 4: pop max(2, 6 - 4) = 2 rows into the cache
  EXPECT_EQ(st.fifo_count, 4);
  EXPECT_EQ(st.cache_len, 2);
  EXPECT_EQ(st.cache_embs[0], 1.0f);
  EXPECT_EQ(st.cache_embs[2], 2.0f);
  EXPECT_EQ(st.fifo_embs[0], 3.0f);
  EXPECT_EQ(st.fifo_embs[2 * E], 12.0f);
  // The FIFO's predictions were refreshed from this chunk (0.1) before the pop, so the
  // popped frames 1 and 2 count as silence.
  EXPECT_FALSE(st.cache_preds_valid);
  EXPECT_TRUE(st.cache_preds.empty());  // set up only at the first compression
  EXPECT_FLOAT_EQ(st.fifo_preds[0], 0.1f);
  EXPECT_EQ(st.silence_count, 2);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 1.5f);
  // Only each chunk's own frames reach the output, with the predictions of their chunk.
  ASSERT_EQ(st.out_frames, 6);
  EXPECT_FLOAT_EQ(st.out_preds[0], 0.9f);
  EXPECT_FLOAT_EQ(st.out_preds[5], 0.1f);
}

TEST(SortformerCache, FifoOfZeroMovesEveryFrameAtOnce) {
  sf::SortformerStreamConfig cfg;
  cfg.fifo_len = 0;
  cfg.spkcache_len = 100;
  cfg.spkcache_update_period = 1;
  sf::SpeakerCacheState st;
  st.reset(2);
  std::vector<float> embs = numbered(7, 2, 0.0f), preds(7 * 2, 0.6f);
  sf::update_speaker_cache(st, cfg, 2, 2, embs.data(), 7, preds.data(), 7, 0, 0);
  EXPECT_EQ(st.fifo_count, 0);
  EXPECT_EQ(st.cache_len, 7);
  EXPECT_EQ(st.out_frames, 7);
}

TEST(SortformerCache, SilenceProfileCountsRowsStrictlyBelowTheThreshold) {
  sf::SortformerStreamConfig cfg;
  cfg.fifo_len = 0;
  cfg.spkcache_len = 100;
  // Rows summing to 0.1 (silent), exactly 0.2 (not silent) and 0.05 (silent), over 2
  // speakers; embeddings 1, 2 and 4 in their first value.
  const std::vector<float> preds = {0.05f, 0.05f, 0.1f, 0.1f, 0.0f, 0.05f};
  std::vector<float> embs = {1, 10, 2, 20, 4, 40};
  sf::SpeakerCacheState st;
  st.reset(2);
  sf::update_speaker_cache(st, cfg, 2, 2, embs.data(), 3, preds.data(), 3, 0, 0);
  EXPECT_EQ(st.silence_count, 2);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 2.5f);
  EXPECT_FLOAT_EQ(st.silence_mean[1], 25.0f);
  // A second silent row joins the running mean.
  std::vector<float> more = {7, 70};
  const std::vector<float> quiet = {0, 0, 0, 0, 0, 0, 0.0f, 0.1f};  // 3 cache rows, then the chunk's
  sf::update_speaker_cache(st, cfg, 2, 2, more.data(), 1, quiet.data(), 4, 0, 0);
  EXPECT_EQ(st.silence_count, 3);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 4.0f);
}

TEST(SortformerCache, CompressionKeepsEachSpeakersBestFramesAndSilenceRows) {
  // Four speakers, a cache of 188: each speaker's share is 188 / 4 - 3 = 44 rows.
  sf::SortformerStreamConfig cfg;
  cfg.fifo_len = 0;
  cfg.spkcache_len = 188;
  cfg.spkcache_update_period = 1;
  const int S = 4, E = 3, N = 200;
  // Frames alternate between speakers 1 and 2 (0.9 against 0.05); speakers 3 and 4
  // never speak; frames 190.. are silent (all 0.01).
  std::vector<float> preds(static_cast<size_t>(N) * S, 0.05f), embs = numbered(N, E, 0.0f);
  for (int f = 0; f < N; ++f) {
    float *row = preds.data() + static_cast<size_t>(f) * S;
    if (f >= 190) {
      std::fill_n(row, S, 0.01f);
      continue;
    }
    row[f % 2] = 0.9f - 0.001f * static_cast<float>(f / 2);  // earlier frames score higher
  }
  sf::SpeakerCacheState st;
  st.reset(E);
  sf::update_speaker_cache(st, cfg, S, E, embs.data(), N, preds.data(), N, 0, 0);
  ASSERT_EQ(st.compress_count, 1);
  ASSERT_EQ(st.cache_len, 188);
  ASSERT_EQ(st.cache_embs.size(), 188u * E);
  ASSERT_EQ(st.cache_preds.size(), 188u * S);
  // Every finite score ranks below the 12 silence rows (3 per speaker), which carry
  // the silence mean (of frames 190..199) and zero predictions. Speakers 3 and 4 never
  // exceed 0.5 and get no row; of the 190 speech frames the 14 weakest go (7 of each
  // speaker: frames 174..187), the last two (188, 189) stay for their recency.
  // The rows are in flattened order: speaker 1's frames, its silence rows, speaker 2's...
  int disabled = 0, of_speaker[4] = {0, 0, 0, 0};
  std::vector<float> first_values;
  for (int r = 0; r < 188; ++r) {
    const float *q = st.cache_preds.data() + static_cast<size_t>(r) * S;
    const float e0 = st.cache_embs[static_cast<size_t>(r) * E];
    if (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0) {
      ++disabled;
      EXPECT_FLOAT_EQ(e0, 194.5f) << r;
      continue;
    }
    first_values.push_back(e0);
    for (int s = 0; s < S; ++s) of_speaker[s] += q[s] > 0.5f ? 1 : 0;
  }
  EXPECT_EQ(disabled, 12);
  EXPECT_EQ(of_speaker[0], 88);
  EXPECT_EQ(of_speaker[1], 88);
  EXPECT_EQ(of_speaker[2] + of_speaker[3], 0);
  ASSERT_EQ(first_values.size(), 176u);
  EXPECT_EQ(first_values[86], 172.0f);
  EXPECT_EQ(first_values[87], 188.0f);
  EXPECT_EQ(first_values[88], 1.0f);
  EXPECT_EQ(first_values[175], 189.0f);
  for (int r = 88; r < 91; ++r) EXPECT_EQ(st.cache_preds[static_cast<size_t>(r) * S], 0.0f) << r;
  // The next chunk appends to the valid cache predictions and compresses again.
  std::vector<float> one = numbered(1, E, 500.0f), next(static_cast<size_t>(189) * S, 0.9f);
  sf::update_speaker_cache(st, cfg, S, E, one.data(), 1, next.data(), 189, 0, 0);
  EXPECT_EQ(st.compress_count, 2);
  EXPECT_EQ(st.cache_len, 188);
}

}  // namespace
}  // namespace sortformer_test
