// Discrete Fourier transforms of the audio front-ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonaro::fft {

bool is_power_of_two(int64_t n);

// Twiddles of the radix-2 transform of length n, stage after stage (L = 2, 4, ..., n):
// L/2 values each, starting at 1 and advanced by the stage rotation (cos, sin of
// -2*pi/L) one multiplication at a time, exactly as the transform would advance them.
// Also the bit-reversal permutation.
struct Radix2Plan {
  int n = 0;
  std::vector<double> twiddle_re, twiddle_im;
  std::vector<int32_t> reversed;  // index of the element swapped into each place
};
Radix2Plan make_radix2_plan(int n);

// In-place iterative radix-2 transform of plan.n complex values (a power of two):
// bit-reversal permutation, then the stages of the plan.
void radix2(double *re, double *im, const Radix2Plan &plan);

// radix2 of kRadix2Lanes inputs at once, stored element by element: element i of
// input l is re[i * kRadix2Lanes + l] (im alike). Every input goes through radix2's
// own operations in radix2's order, so each comes out with radix2's bits; the lanes
// only let one instruction serve several inputs.
constexpr int kRadix2Lanes = 4;
void radix2_lanes(double *re, double *im, const Radix2Plan &plan);

// Transform of a real sequence of any length n >= 1 that divides the table size N:
// even lengths split into even and odd samples and recombine, odd lengths take a
// direct transform. The tables hold cos and sin of 2*pi*i/N for i < N. `x` is read
// at x[0], x[stride], ..., `out` receives n complex values as (re, im) pairs and
// `scratch` must hold mixed_radix_scratch(n) floats. Single precision throughout.
void mixed_radix(const float *x, size_t stride, int n, const float *cos_table,
                 const float *sin_table, int table_size, float *out, float *scratch);

inline size_t mixed_radix_scratch(int n) { return 4 * static_cast<size_t>(n); }

}  // namespace sonaro::fft
