// Conversion of any interleaved float recording to the engine's input: mono
// 32-bit float at 16 kHz, resampled with a Hann-windowed sinc filter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace parlivo {

inline constexpr uint32_t kEngineRate = 16000;

// Mixes the channels down to mono, refuses invalid input and anything over 60
// seconds, and resamples to 16 kHz. Errors: "Invalid audio format" (zero rate or
// channels), "Audio must be at most 60 seconds", "Audio contains invalid samples".
Result<std::vector<float>> prepare_engine_audio(std::span<const float> samples, uint32_t rate,
                                                unsigned channels);

namespace resample {

enum class Path { copy, polyphase, per_sample };

// What the conversion does for one input rate.
struct Plan {
  Path path = Path::copy;
  uint32_t g = 0;        // gcd(rate, 16000)
  uint32_t phases = 0;   // L = 16000 / g on the polyphase path, else 0
  double cutoff = 0;     // min(16000 / rate, 1) * 0.94; 0 on the copy path
  int64_t half_width = 0;  // W = ceil(24 / cutoff); 0 on the copy path
};
Plan plan_for(uint32_t rate);

// The filter tap for an offset t (input position minus output position) with the
// given cutoff and half-width.
double tap(double t, double cutoff, int64_t half_width);

// Kernel of 2W + 1 taps for the fractional offset `frac`: tap(n - frac), n = -W..W.
std::vector<double> sinc_kernel(double frac, double cutoff, int64_t half_width);
// The L phase kernels, kernel p for the offset p / L, laid out one after another.
std::vector<double> phase_kernels(uint32_t phases, double cutoff, int64_t half_width);

// Weighted mean of the input around each output sample. Every kernel in `kernels`
// has `taps` entries; output i is centred on input index base(i) and uses kernel
// phase(i). Weights falling outside the input are left out and the rest renormalised.
void resample_polyphase(std::span<const float> mono, uint32_t rate, const Plan &plan,
                        std::span<const double> kernels, std::span<float> out);
void resample_fractional(std::span<const float> mono, uint32_t rate, const Plan &plan,
                         std::span<float> out);

}  // namespace resample
}  // namespace parlivo
