// The host kernels beside the encoders: the matrix-vector product and the LSTM step
// from a kept input term give exactly the bits of the row-by-row forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <random>
#include <vector>

#include "run/host_math.h"
#include "run/host_team.h"

namespace {

std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float &x : v) x = u(rng);
  return v;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(HostMath, MatvecGivesTheBitsOfRowByRowDots) {
  struct Case {
    int64_t rows, n;
  };
  // Lengths below, at and past the eight running sums.
  const Case cases[] = {{1, 1}, {3, 7}, {4, 8}, {5, 9}, {9, 17}, {1025, 320}, {7, 768}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.n));
    const std::vector<float> m = random_values(static_cast<size_t>(c.rows * c.n), 1);
    const std::vector<float> x = random_values(static_cast<size_t>(c.n), 2);
    std::vector<float> got(static_cast<size_t>(c.rows)), want(got.size());
    sonaro::host_matvec(m.data(), x.data(), c.rows, c.n, got.data());
    for (int64_t r = 0; r < c.rows; ++r) want[static_cast<size_t>(r)] = sonaro::host_dot(m.data() + r * c.n, x.data(), c.n);
    EXPECT_TRUE(same_bits(got, want));
  }
}

TEST(HostMath, DotRowsGiveTheBitsOfOneDotPerRow) {
  // Counts that fill blocks of eight and four rows and leave single rows, rows in any
  // order in memory, lengths with and without a tail.
  for (int64_t n : {1, 8, 13, 320}) {
    for (int64_t count : {1, 3, 4, 7, 8, 13, 20}) {
      SCOPED_TRACE(std::to_string(count) + " rows of " + std::to_string(n));
      const std::vector<float> m = random_values(static_cast<size_t>(count * n), 11);
      const std::vector<float> x = random_values(static_cast<size_t>(n), 12);
      std::vector<const float *> rows;
      for (int64_t r = count - 1; r >= 0; --r) rows.push_back(m.data() + r * n);
      std::vector<float> got(static_cast<size_t>(count)), want(got.size());
      sonaro::host_dot_rows(rows.data(), count, x.data(), n, got.data());
      for (int64_t r = 0; r < count; ++r) want[static_cast<size_t>(r)] = sonaro::host_dot(rows[static_cast<size_t>(r)], x.data(), n);
      EXPECT_TRUE(same_bits(got, want));
    }
  }
}

TEST(HostMath, MatvecsGiveTheBitsOfOneDotPerRowAndVector) {
  // Vector counts that fill groups of four and two and leave one, odd and even row
  // counts, lengths with and without a tail; results land at their stride.
  for (int64_t n : {1, 8, 13, 320}) {
    for (int64_t rows : {1, 2, 5}) {
      for (int64_t count : {1, 2, 3, 4, 7, 11}) {
        SCOPED_TRACE(std::to_string(count) + " vectors, " + std::to_string(rows) + " rows of " + std::to_string(n));
        const std::vector<float> m = random_values(static_cast<size_t>(rows * n), 21);
        const std::vector<float> x = random_values(static_cast<size_t>(count * n), 22);
        std::vector<const float *> xs;
        for (int64_t f = count - 1; f >= 0; --f) xs.push_back(x.data() + f * n);
        const int64_t stride = rows + 3;
        std::vector<float> got(static_cast<size_t>(count * stride), -7.0f), want(got);
        sonaro::host_matvecs(m.data(), rows, n, xs.data(), count, got.data(), stride);
        for (int64_t f = 0; f < count; ++f)
          for (int64_t r = 0; r < rows; ++r)
            want[static_cast<size_t>(f * stride + r)] = sonaro::host_dot(m.data() + r * n, xs[static_cast<size_t>(f)], n);
        EXPECT_TRUE(same_bits(got, want));
      }
    }
  }
}

TEST(HostMath, FirstMaxIsTheFirstOfTheLargest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<float> v;
    int32_t want;
  };
  std::vector<float> long_tie(40, 1.0f);
  long_tie[17] = long_tie[33] = 2.0f;
  std::vector<float> long_nan(40, -1.0f);
  long_nan[3] = nan;
  long_nan[38] = 0.5f;
  std::vector<float> zeros(24, -3.0f);
  zeros[9] = -0.0f;
  zeros[20] = 0.0f;
  const Case cases[] = {
      {"empty", {}, 0},
      {"one value", {5.0f}, 0},
      {"a tie goes to the first", {1.0f, 3.0f, 2.0f, 3.0f}, 1},
      {"a tie over the vector lanes", long_tie, 17},
      {"a NaN is never larger", long_nan, 38},
      {"a NaN in front stays", {nan, 1.0f, 2.0f}, 0},
      {"the two zeros are equal", zeros, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sonaro::first_max(c.v.data(), static_cast<int64_t>(c.v.size())), c.want);
  }
  // Random rows of every length up to 70 against the plain scan.
  for (int64_t n = 1; n <= 70; ++n) {
    const std::vector<float> v = random_values(static_cast<size_t>(n), static_cast<uint32_t>(20 + n));
    int32_t want = 0;
    for (int64_t i = 1; i < n; ++i)
      if (v[static_cast<size_t>(i)] > v[static_cast<size_t>(want)]) want = static_cast<int32_t>(i);
    EXPECT_EQ(sonaro::first_max(v.data(), n), want) << n;
  }
}

TEST(HostMath, LstmStepFromAKeptInputTermEqualsTheFullStep) {
  // Widths whose 4H gate rows fit in one stretch of the recurrent term and need several.
  for (int H : {5, 64, 100}) {
    SCOPED_TRACE(H);
    const size_t G = static_cast<size_t>(4) * H;
    const std::vector<float> wx = random_values(G * H, 3), wh = random_values(G * H, 4), bias = random_values(G, 5);
    const std::vector<float> x = random_values(static_cast<size_t>(H), 6), h = random_values(static_cast<size_t>(H), 7),
                             c = random_values(static_cast<size_t>(H), 8);
    std::vector<float> h1(H), c1(H), g1(G), h2(H), c2(H), g2(G), xg(G);
    sonaro::lstm_cell(x.data(), h.data(), c.data(), wx.data(), wh.data(), bias.data(), H, h1.data(), c1.data(),
                      g1.data());
    sonaro::host_matvec(wx.data(), x.data(), static_cast<int64_t>(G), H, xg.data());
    sonaro::lstm_cell_from_input(xg.data(), h.data(), c.data(), wh.data(), bias.data(), H, h2.data(), c2.data(),
                                 g2.data());
    EXPECT_TRUE(same_bits(h1, h2));
    EXPECT_TRUE(same_bits(c1, c2));
    // The gates buffer may hold the kept term itself.
    std::vector<float> in_place = xg;
    sonaro::lstm_cell_from_input(in_place.data(), h.data(), c.data(), wh.data(), bias.data(), H, h2.data(),
                                 c2.data(), in_place.data());
    EXPECT_TRUE(same_bits(h1, h2));
    EXPECT_TRUE(same_bits(c1, c2));
    // Ranges of units taken by different workers put together give the same step.
    std::vector<float> h3(H), c3(H);
    for (int u0 = 0; u0 < H; u0 += 3)
      sonaro::lstm_units_from_input(xg.data(), h.data(), c.data(), wh.data(), bias.data(), H, u0, std::min(H, u0 + 3),
                                    h3.data(), c3.data());
    EXPECT_TRUE(same_bits(h1, h3));
    EXPECT_TRUE(same_bits(c1, c3));
  }
}

TEST(HostTeam, ChunksCoverTheItemsInOrder) {
  struct Case {
    int64_t n, size, chunks;
  };
  const Case cases[] = {{0, 4, 0}, {1, 4, 1}, {4, 4, 1}, {5, 4, 2}, {1025, 51, 21}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " in chunks of " + std::to_string(c.size));
    ASSERT_EQ(sonaro::HostTeam::chunks(c.n, c.size), c.chunks);
    int64_t next = 0;
    for (int64_t k = 0; k < c.chunks; ++k) {
      const auto [b, e] = sonaro::HostTeam::chunk(c.n, c.size, k);
      EXPECT_EQ(b, next);
      EXPECT_GT(e, b);
      EXPECT_LE(e - b, c.size);
      next = e;
    }
    EXPECT_EQ(next, c.n);
  }
}

TEST(HostTeam, HomeRangesCoverTheItemsInOrder) {
  struct Case {
    int64_t n;
    int workers;
  };
  const Case cases[] = {{0, 3}, {1, 1}, {2, 5}, {7, 3}, {21, 8}, {1025, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " items, " + std::to_string(c.workers) + " workers");
    int64_t next = 0, smallest = c.n, largest = 0;
    for (int w = 0; w < c.workers; ++w) {
      const auto [b, e] = sonaro::HostTeam::home_range(c.n, c.workers, w);
      EXPECT_EQ(b, next);
      EXPECT_GE(e, b);
      smallest = std::min(smallest, e - b);
      largest = std::max(largest, e - b);
      next = e;
    }
    EXPECT_EQ(next, c.n);
    EXPECT_LE(largest - smallest, 1);
  }
}

TEST(HostTeam, EveryPhaseRunsEachItemOnceAndWaitsForAll) {
  for (int workers : {1, 2, 5}) {
    SCOPED_TRACE(workers);
    sonaro::HostTeam team(workers);
    ASSERT_EQ(team.workers(), workers);
    // Many short phases of 0 to 40 items (fewer items than workers too): each item sees
    // what the caller wrote before the phase, and the caller sees every item's answer
    // when the phase returns.
    std::vector<int64_t> out(40, -1);
    std::vector<int> runs(40, 0);
    int wrong = 0, expected_runs = 0;
    for (int64_t phase = 0; phase < 3000; ++phase) {
      const int64_t n = phase % 41, base = phase * 100;
      team.run(n, [&](int64_t i) {
        runs[static_cast<size_t>(i)] += 1;
        out[static_cast<size_t>(i)] = base + i;
      });
      for (int64_t i = 0; i < n; ++i) wrong += out[static_cast<size_t>(i)] != base + i;
    }
    for (int64_t phase = 0; phase < 3000; ++phase) expected_runs += phase % 41 > 0;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(runs[0], expected_runs);
    int total = 0;
    for (int r : runs) total += r;
    int want_total = 0;
    for (int64_t phase = 0; phase < 3000; ++phase) want_total += static_cast<int>(phase % 41);
    EXPECT_EQ(total, want_total);
  }
}

}  // namespace
