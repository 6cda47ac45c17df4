// Discrete Fourier transforms of the audio front-ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonaro::fft {

bool is_power_of_two(int64_t n);

// In-place iterative radix-2 transform of n complex values (n a power of two):
// bit-reversal permutation, then stages of length 2, 4, ..., n whose twiddle starts
// at 1 in every block and advances by the stage rotation after each butterfly.
void radix2(double *re, double *im, int n);

// Transform of a real sequence of any length n >= 1 that divides the table size N:
// even lengths split into even and odd samples and recombine, odd lengths take a
// direct transform. The tables hold cos and sin of 2*pi*i/N for i < N. `x` is read
// at x[0], x[stride], ..., `out` receives n complex values as (re, im) pairs and
// `scratch` must hold mixed_radix_scratch(n) floats. Single precision throughout.
void mixed_radix(const float *x, size_t stride, int n, const float *cos_table,
                 const float *sin_table, int table_size, float *out, float *scratch);

inline size_t mixed_radix_scratch(int n) { return 4 * static_cast<size_t>(n); }

}  // namespace sonaro::fft
