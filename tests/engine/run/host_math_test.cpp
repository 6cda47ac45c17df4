// The host kernels beside the encoders: the matrix-vector product and the LSTM step
// from a kept input term give exactly the bits of the row-by-row forms.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "run/host_math.h"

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
  }
}

}  // namespace
