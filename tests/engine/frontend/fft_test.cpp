/*
 * Holds the transforms of sonaro::fft to a plain quadratic sum over the same input, and the
 * side-by-side variant to the single one bit for bit. The real input signal comes from one helper
 * and the reference spectrum from another. The double-precision transform works in place on
 * separate real and imaginary arrays with a plan made for the length. The mixed-radix one reads
 * floats and writes interleaved pairs with the help of caller-made tables and scratch space.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "frontend/fft.h"

namespace {

// Deterministic, so a failure repeats exactly. The i * i phase keeps the signal from being a few
// clean lines, so that many bins carry energy; 1.9 * i * i is evaluated in double from the left,
// so no int product is formed.
std::vector<double> test_input(int n) {
  std::vector<double> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(0.37 * i) + 0.25 * std::cos(1.9 * i * i);
  return x;
}

std::vector<std::complex<double>> direct_dft(const std::vector<double> &x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0.0;
    // The exponential repeats every n steps, so j * k is reduced first and the angle stays within
    // one turn, where it loses less to rounding. For n = 512 and j = k = 511 the product 261121
    // reduces to 1.
    for (size_t j = 0; j < n; ++j) acc += x[j] * std::polar(1.0, -2.0 * M_PI * double((j * k) % n) / double(n));
    out[k] = acc;
  }
  return out;
}

TEST(Fft, Radix2MatchesDirectTransform) {
  for (int n : {1, 2, 4, 8, 64, 512}) {
    const auto x = test_input(n);
    // radix2 overwrites its arrays, so it gets a copy and x stays intact for the direct sum.
    std::vector<double> re(x), im(x.size(), 0.0);
    sonaro::fft::radix2(re.data(), im.data(), sonaro::fft::make_radix2_plan(n));
    const auto want = direct_dft(x);
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(re[size_t(k)], want[size_t(k)].real(), 1e-9) << "n=" << n << " k=" << k;
      EXPECT_NEAR(im[size_t(k)], want[size_t(k)].imag(), 1e-9) << "n=" << n << " k=" << k;
    }
  }
}

// Each lane of the side-by-side transform holds the bits of radix2 on that lane's
// input alone.
TEST(Fft, Radix2LanesKeepEachInputsBits) {
  constexpr int L = sonaro::fft::kRadix2Lanes;
  for (int n : {1, 2, 4, 8, 64, 512}) {
    const sonaro::fft::Radix2Plan plan = sonaro::fft::make_radix2_plan(n);
    std::vector<double> re(size_t(n) * L), im(size_t(n) * L);
    std::vector<std::vector<double>> want_re(L), want_im(L);
    for (int l = 0; l < L; ++l) {
      want_re[l].resize(size_t(n));
      want_im[l].resize(size_t(n));
      for (int i = 0; i < n; ++i) {
        // Every lane gets its own signal, so a value that leaked from a neighbouring lane would
        // change the bits.
        want_re[l][size_t(i)] = std::sin(0.37 * i + l) + 0.25 * std::cos(1.9 * i * i * (l + 1));
        want_im[l][size_t(i)] = l % 2 ? 0.0 : std::cos(0.11 * i * (l + 2));
        // Lanes are interleaved: sample i of lane l sits at i * L + l, so all lanes of one sample
        // are adjacent.
        re[size_t(i) * L + size_t(l)] = want_re[l][size_t(i)];
        im[size_t(i) * L + size_t(l)] = want_im[l][size_t(i)];
      }
      // Must follow the copy into re and im above, because it replaces the lane's input with its
      // spectrum.
      sonaro::fft::radix2(want_re[l].data(), want_im[l].data(), plan);
    }
    sonaro::fft::radix2_lanes(re.data(), im.data(), plan);
    for (int l = 0; l < L; ++l)
      for (int i = 0; i < n; ++i) {
        // Comparing bytes is stricter than ==, which would accept -0.0 for 0.0.
        ASSERT_EQ(std::memcmp(&re[size_t(i) * L + size_t(l)], &want_re[l][size_t(i)], sizeof(double)), 0)
            << "n=" << n << " lane " << l << " i=" << i;
        ASSERT_EQ(std::memcmp(&im[size_t(i) * L + size_t(l)], &want_im[l][size_t(i)], sizeof(double)), 0)
            << "n=" << n << " lane " << l << " i=" << i;
      }
  }
}

// Lengths that split into even halves down to an odd core (400 = 16 x 25), odd lengths
// (a prime, 255 = 3 x 5 x 17), and a power of two through the same path.
TEST(Fft, MixedRadixMatchesDirectTransform) {
  for (int n : {1, 2, 3, 6, 12, 25, 255, 257, 300, 400, 512}) {
    const size_t count = static_cast<size_t>(n);
    std::vector<float> cos_table(count), sin_table(count);
    for (int i = 0; i < n; ++i) {
      // One full turn in n steps with positive angles; the transform must still come out with the
      // negative exponent that direct_dft uses.
      cos_table[size_t(i)] = float(std::cos(2.0 * M_PI * i / n));
      sin_table[size_t(i)] = float(std::sin(2.0 * M_PI * i / n));
    }
    const auto x = test_input(n);
    std::vector<float> xf(x.begin(), x.end());
    std::vector<float> out(2 * size_t(n)), scratch(sonaro::fft::mixed_radix_scratch(n));
    sonaro::fft::mixed_radix(xf.data(), 1, n, cos_table.data(), sin_table.data(), n, out.data(),
                             scratch.data());
    // The reference starts from the rounded float samples, not from x, so the rounding of the
    // input does not count as transform error.
    const auto want = direct_dft(std::vector<double>(xf.begin(), xf.end()));
    // Single precision: error grows with the length and the magnitude of the sums.
    const double tolerance = 2e-6 * n;
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(out[2 * size_t(k)], want[size_t(k)].real(), tolerance) << "n=" << n << " k=" << k;
      EXPECT_NEAR(out[2 * size_t(k) + 1], want[size_t(k)].imag(), tolerance) << "n=" << n << " k=" << k;
    }
  }
}

}  // namespace
