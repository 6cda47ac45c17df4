// The inner loop shared by the resamplers: each output sample is the weighted mean
// of the input samples around it, with one of a set of precomputed kernels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/parallel.h"

namespace parlivo::sinc_core {

// Sum of each kernel's taps, added in tap order (the same order the per-sample
// loop adds them, so an output whose kernel lies wholly inside the input gets the
// very same value).
inline std::vector<double> kernel_sums(std::span<const double> kernels, size_t taps) {
  std::vector<double> sums(kernels.size() / taps);
  for (size_t p = 0; p < sums.size(); ++p) {
    double s = 0;
    for (size_t j = 0; j < taps; ++j) s += kernels[p * taps + j];
    sums[p] = s;
  }
  return sums;
}

// For every output index i, `locate(i, base, phase)` gives the input index the
// output is centred on and the kernel to use; bases never decrease with i. The
// kernel of 2W + 1 taps covers input base - W .. base + W; taps outside the input
// are skipped and the remaining weights renormalised. Accumulation is in double,
// tap by tap in increasing input order.
template <typename Locate>
void weighted_means(std::span<const float> in, std::span<float> out,
                    std::span<const double> kernels, int64_t half_width, Locate locate) {
  const int64_t n = static_cast<int64_t>(in.size());
  const size_t taps = static_cast<size_t>(2 * half_width + 1);
  const std::vector<double> sums = kernel_sums(kernels, taps);
  const float *x = in.data();
  const double *k = kernels.data();

  auto one = [&](size_t i) {
    int64_t base;
    size_t phase;
    locate(i, base, phase);
    const int64_t lo = std::max<int64_t>(base - half_width, 0);
    const int64_t hi = std::min<int64_t>(base + half_width, n - 1);
    const double *kp = k + phase * taps;
    double acc = 0, sum = 0;
    for (int64_t m = lo; m <= hi; ++m) {
      const double w = kp[m - (base - half_width)];
      acc += static_cast<double>(x[m]) * w;
      sum += w;
    }
    out[i] = static_cast<float>(acc / std::max(sum, 1e-12));
  };

  // Outputs are independent: consecutive blocks of them go to several threads.
  parallel_ranges(out.size(), 32768, [&](size_t i, size_t count) {
    while (i < count) {
      if (i + 4 <= count) {
        int64_t b[4];
        size_t p[4];
        for (int j = 0; j < 4; ++j) locate(i + j, b[j], p[j]);
        if (b[0] - half_width >= 0 && b[3] + half_width < n) {
          // Four outputs at once: four independent sums, each still in tap order.
          const float *x0 = x + (b[0] - half_width), *x1 = x + (b[1] - half_width),
                      *x2 = x + (b[2] - half_width), *x3 = x + (b[3] - half_width);
          const double *k0 = k + p[0] * taps, *k1 = k + p[1] * taps, *k2 = k + p[2] * taps,
                       *k3 = k + p[3] * taps;
          double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
          for (size_t j = 0; j < taps; ++j) {
            a0 += static_cast<double>(x0[j]) * k0[j];
            a1 += static_cast<double>(x1[j]) * k1[j];
            a2 += static_cast<double>(x2[j]) * k2[j];
            a3 += static_cast<double>(x3[j]) * k3[j];
          }
          out[i] = static_cast<float>(a0 / std::max(sums[p[0]], 1e-12));
          out[i + 1] = static_cast<float>(a1 / std::max(sums[p[1]], 1e-12));
          out[i + 2] = static_cast<float>(a2 / std::max(sums[p[2]], 1e-12));
          out[i + 3] = static_cast<float>(a3 / std::max(sums[p[3]], 1e-12));
          i += 4;
          continue;
        }
      }
      one(i);
      ++i;
    }
  });
}

}  // namespace parlivo::sinc_core
