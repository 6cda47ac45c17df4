/*
 * Triples the sample rate by computing each output as a weighted mean of the inputs around it,
 * with one of three precomputed kernels chosen by the output's position between two inputs.
 */
#include "denoise/upsample.h"

#include "audio/convert.h"
#include "audio/sinc_core.h"

namespace parlivo {

std::vector<double> upsample_kernel(int p) {
  std::vector<double> k;
  k.reserve(2 * kUpsampleHalfWidth + 1);
  for (int m = -kUpsampleHalfWidth; m <= kUpsampleHalfWidth; ++m)
    k.push_back(resample::tap(m - p / 3.0, 0.94, kUpsampleHalfWidth));
  return k;
}

std::vector<double> upsample_kernels() {
  std::vector<double> all;
  for (int p = 0; p < 3; ++p) {
    const std::vector<double> k = upsample_kernel(p);
    all.insert(all.end(), k.begin(), k.end());
  }
  return all;
}

std::vector<float> upsample_x3(std::span<const float> x) {
  std::vector<float> up(3 * x.size());
  const std::vector<double> kernels = upsample_kernels();
  sinc_core::weighted_means(x, up, kernels, kUpsampleHalfWidth,
                            [](size_t i, int64_t &base, size_t &phase) {
                              // Output 4 lies at input position 4 / 3, so base is 1 and phase 1,
                              // whose kernel measures distances from a third past the base.
                              base = static_cast<int64_t>(i / 3);
                              phase = i % 3;
                            });
  return up;
}

}  // namespace parlivo
