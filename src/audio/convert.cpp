#include "audio/convert.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "audio/parallel.h"
#include "audio/sinc_core.h"

namespace parlivo {
namespace resample {
namespace {

// Double to signed 64-bit, saturating at either end; not-a-number becomes 0.
int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

uint32_t gcd(uint32_t a, uint32_t b) {
  while (b != 0) {
    const uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

double sinc(double x) { return std::fabs(x) < 1e-8 ? 1.0 : std::sin(x) / x; }

}  // namespace

Plan plan_for(uint32_t rate) {
  Plan plan;
  if (rate == kEngineRate) return plan;
  plan.g = gcd(rate, kEngineRate);
  plan.path = plan.g >= 32 ? Path::polyphase : Path::per_sample;
  if (plan.path == Path::polyphase) plan.phases = kEngineRate / plan.g;
  plan.cutoff = std::min(static_cast<double>(kEngineRate) / rate, 1.0) * 0.94;
  plan.half_width = saturate_i64(std::ceil(24.0 / plan.cutoff));
  return plan;
}

double tap(double t, double cutoff, int64_t half_width) {
  const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / static_cast<double>(half_width));
  return window * sinc(cutoff * std::numbers::pi * t);
}

std::vector<double> sinc_kernel(double frac, double cutoff, int64_t half_width) {
  std::vector<double> k;
  k.reserve(static_cast<size_t>(2 * half_width + 1));
  for (int64_t n = -half_width; n <= half_width; ++n)
    k.push_back(tap(static_cast<double>(n) - frac, cutoff, half_width));
  return k;
}

std::vector<double> phase_kernels(uint32_t phases, double cutoff, int64_t half_width) {
  const size_t taps = static_cast<size_t>(2 * half_width + 1);
  std::vector<double> all;
  all.reserve(phases * taps);
  for (uint32_t p = 0; p < phases; ++p) {
    const std::vector<double> k =
        sinc_kernel(static_cast<double>(p) / static_cast<double>(phases), cutoff, half_width);
    all.insert(all.end(), k.begin(), k.end());
  }
  return all;
}

void resample_polyphase(std::span<const float> mono, uint32_t rate, const Plan &plan,
                        std::span<const double> kernels, std::span<float> out) {
  const uint64_t r = rate, g = plan.g;
  sinc_core::weighted_means(mono, out, kernels, plan.half_width,
                            [r, g](size_t i, int64_t &base, size_t &phase) {
                              const uint64_t pos = static_cast<uint64_t>(i) * r;
                              base = static_cast<int64_t>(pos / kEngineRate);
                              phase = static_cast<size_t>((pos % kEngineRate) / g);
                            });
}

void resample_fractional(std::span<const float> mono, uint32_t rate, const Plan &plan,
                         std::span<float> out) {
  const double ratio = static_cast<double>(rate) / kEngineRate;
  const int64_t frames = static_cast<int64_t>(mono.size());
  const int64_t w = plan.half_width;
  parallel_ranges(out.size(), 8192, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const double center = static_cast<double>(i) * ratio;
      const int64_t d = saturate_i64(std::floor(center));
      const int64_t lo = std::max<int64_t>(d - w, 0);
      const int64_t hi = std::min<int64_t>(d + w, frames - 1);
      double acc = 0, sum = 0;
      for (int64_t k = lo; k <= hi; ++k) {
        const double weight = tap(static_cast<double>(k) - center, plan.cutoff, w);
        acc += static_cast<double>(mono[static_cast<size_t>(k)]) * weight;
        sum += weight;
      }
      out[i] = static_cast<float>(acc / std::max(sum, 1e-12));
    }
  });
}

}  // namespace resample

Result<std::vector<float>> prepare_engine_audio(std::span<const float> samples, uint32_t rate,
                                                unsigned channels) {
  if (rate == 0 || channels == 0) return Error("Invalid audio format");
  const size_t frames = samples.size() / channels;
  if (static_cast<uint64_t>(frames) > static_cast<uint64_t>(rate) * 60)
    return Error("Audio must be at most 60 seconds");

  std::vector<float> mono(frames);
  const float divisor = static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    const float *frame = samples.data() + f * channels;
    for (unsigned c = 0; c < channels; ++c) sum += frame[c];
    mono[f] = sum / divisor;
  }

  for (float v : mono)
    if (!std::isfinite(v)) return Error("Audio contains invalid samples");

  const resample::Plan plan = resample::plan_for(rate);
  if (plan.path == resample::Path::copy) return mono;

  if (plan.path == resample::Path::polyphase) {
    if (frames == 0) return std::vector<float>();
    const std::vector<double> kernels =
        resample::phase_kernels(plan.phases, plan.cutoff, plan.half_width);
    std::vector<float> out(static_cast<size_t>(static_cast<uint64_t>(frames) * kEngineRate / rate));
    resample::resample_polyphase(mono, rate, plan, kernels, out);
    return out;
  }

  const double ratio = static_cast<double>(rate) / kEngineRate;
  std::vector<float> out(static_cast<size_t>(static_cast<double>(frames) / ratio));
  resample::resample_fractional(mono, rate, plan, out);
  return out;
}

}  // namespace parlivo
