// Upsampling of 16 kHz audio by three to 48 kHz with a Hann-windowed sinc filter
// of 49 taps per phase.
#pragma once

#include <span>
#include <vector>

namespace parlivo {

inline constexpr int kUpsampleHalfWidth = 24;

// Kernel p (0, 1, 2): 49 taps for m = -24..24 at the offset t = m - p / 3.
std::vector<double> upsample_kernel(int p);
// The three kernels one after another.
std::vector<double> upsample_kernels();

// Output i is centred on input i / 3 with kernel i mod 3; 3n samples from n.
std::vector<float> upsample_x3(std::span<const float> x);

}  // namespace parlivo
