/*
 * Turns interleaved float audio into 16 kHz mono, either whole through prepare_engine_audio or
 * piece by piece through StreamingConversion. plan_for chooses by the input rate between copying,
 * a polyphase filter with kernels built beforehand, and a filter computed anew for each output.
 * Both entry points follow that plan and end in the same filter code, which keeps their results
 * equal. A StreamingConversion is created with the total frame count, fed in order by push and
 * closed by finish; emit writes the outputs whose input has arrived and trims the window.
 */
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
  // As a double the limit rounds up to 2^63, the first value the cast below could not hold;
  // casting beyond the range is undefined.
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

// The polyphase path needs 16000 / g kernels, so requiring g of at least 32 keeps that to 500.
// 44100 Hz gives g 100, 160 phases, cutoff 0.341 and half-width 71; 11025 Hz has g 25 and goes per
// sample.
Plan plan_for(uint32_t rate) {
  Plan plan;
  if (rate == kEngineRate) return plan;
  plan.g = gcd(rate, kEngineRate);
  plan.path = plan.g >= 32 ? Path::polyphase : Path::per_sample;
  if (plan.path == Path::polyphase) plan.phases = kEngineRate / plan.g;
  plan.cutoff = std::min(static_cast<double>(kEngineRate) / rate, 1.0) * 0.94;
  // The sinc crosses zero every 1 / cutoff input samples, so the filter spans about 24 crossings
  // on each side.
  plan.half_width = saturate_i64(std::ceil(24.0 / plan.cutoff));
  return plan;
}

// The window falls from 1 at t = 0 to 0 at t = half_width. The taps are not scaled to unit gain;
// the resamplers divide by the sum of the weights used.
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
                              // Whole-number arithmetic keeps the position exact. At 44100 Hz
                              // output 1 sits at 44100 / 16000: base 2, remainder 12100, phase
                              // 121, the kernel for 121 / 160 = 0.75625. The remainder is a
                              // multiple of g, as both rates are.
                              const uint64_t pos = static_cast<uint64_t>(i) * r;
                              base = static_cast<int64_t>(pos / kEngineRate);
                              phase = static_cast<size_t>((pos % kEngineRate) / g);
                            });
}

void resample_fractional(std::span<const float> window, uint64_t first_frame, uint64_t frames,
                         uint32_t rate, const Plan &plan, uint64_t first_output, std::span<float> out) {
  const double ratio = static_cast<double>(rate) / kEngineRate;
  const int64_t total = static_cast<int64_t>(frames);
  const int64_t offset = static_cast<int64_t>(first_frame);
  const int64_t w = plan.half_width;
  parallel_ranges(out.size(), 8192, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // Computed from the output's absolute index, not added up step by step, so the value does
      // not depend on how the work or the recording is cut into pieces.
      const double center = static_cast<double>(first_output + i) * ratio;
      const int64_t d = saturate_i64(std::floor(center));
      // Clamped to the recording, not to the window: at the ends fewer taps count, and dividing by
      // their own sum keeps the level. The floor of 1e-12 there stops a division by zero.
      const int64_t lo = std::max<int64_t>(d - w, 0);
      const int64_t hi = std::min<int64_t>(d + w, total - 1);
      double acc = 0, sum = 0;
      for (int64_t k = lo; k <= hi; ++k) {
        const double weight = tap(static_cast<double>(k) - center, plan.cutoff, w);
        acc += static_cast<double>(window[static_cast<size_t>(k - offset)]) * weight;
        sum += weight;
      }
      out[i] = static_cast<float>(acc / std::max(sum, 1e-12));
    }
  });
}

void resample_fractional(std::span<const float> mono, uint32_t rate, const Plan &plan,
                         std::span<float> out) {
  resample_fractional(mono, 0, mono.size(), rate, plan, 0, out);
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

  // Checked after mixing, which also catches finite samples whose sum overflows.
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

namespace {

// The mono value of one frame: its samples added in channel order from negative zero,
// divided by the channel count.
float mix_frame(const float *frame, unsigned channels, float divisor) {
  float sum = -0.0f;
  for (unsigned c = 0; c < channels; ++c) sum += frame[c];
  return sum / divisor;
}

// These formulas must match the lengths prepare_engine_audio computes, floating-point division
// included, or the streamed result could differ by a sample.
uint64_t output_length(const resample::Plan &plan, uint64_t frames, uint32_t rate) {
  switch (plan.path) {
    case resample::Path::copy: return frames;
    case resample::Path::polyphase: return frames * kEngineRate / rate;
    case resample::Path::per_sample:
      return static_cast<uint64_t>(static_cast<double>(frames) / (static_cast<double>(rate) / kEngineRate));
  }
  return 0;
}

}  // namespace

size_t StreamingConversion::frames_per_piece(unsigned channels, size_t samples) {
  return std::max<size_t>(1, samples / std::max(1u, channels));
}

Result<StreamingConversion> StreamingConversion::create(uint32_t rate, unsigned channels, uint64_t frames) {
  if (rate == 0 || channels == 0) return Error("Invalid audio format");
  if (frames > static_cast<uint64_t>(rate) * 60) return Error("Audio must be at most 60 seconds");
  StreamingConversion c;
  c.rate_ = rate;
  c.channels_ = channels;
  c.frames_ = frames;
  const resample::Plan plan = resample::plan_for(rate);
  c.path_ = static_cast<int>(plan.path);
  c.g_ = plan.g;
  c.cutoff_ = plan.cutoff;
  c.half_width_ = plan.half_width;
  if (plan.path == resample::Path::polyphase && frames > 0)
    c.kernels_ = resample::phase_kernels(plan.phases, plan.cutoff, plan.half_width);
  c.out_.resize(static_cast<size_t>(output_length(plan, frames, rate)));
  return c;
}

// Repeats the position formulas of the two resamplers. emit relies on it to tell which input an
// output needs, so a change there must be made here too.
int64_t StreamingConversion::base_of(uint64_t output) const {
  if (static_cast<resample::Path>(path_) == resample::Path::polyphase)
    return static_cast<int64_t>(output * rate_ / kEngineRate);
  const double center = static_cast<double>(output) * (static_cast<double>(rate_) / kEngineRate);
  return static_cast<int64_t>(std::floor(center));
}

Status StreamingConversion::push(std::span<const float> interleaved) {
  const size_t frames = interleaved.size() / channels_;
  const float divisor = static_cast<float>(channels_);
  const size_t at = window_.size();
  window_.resize(at + frames);
  for (size_t f = 0; f < frames; ++f) {
    const float v = mix_frame(interleaved.data() + f * channels_, channels_, divisor);
    if (!std::isfinite(v)) return Error("Audio contains invalid samples");
    window_[at + f] = v;
  }
  received_ += frames;
  // The last declared frame releases the remaining outputs, which need no further input because
  // taps past the end are left out.
  emit(received_ >= frames_);
  return {};
}

void StreamingConversion::emit(bool all) {
  const auto path = static_cast<resample::Path>(path_);
  const uint64_t end_in = window_start_ + window_.size();
  if (path == resample::Path::copy) {
    // Without resampling an output has the index of its input frame, so the window's start is also
    // the place to write.
    std::copy(window_.begin(), window_.end(), out_.begin() + static_cast<std::ptrdiff_t>(window_start_));
    window_start_ = end_in;
    window_.clear();
    next_out_ = end_in;
    return;
  }
  // The outputs whose every tap inside the recording has arrived.
  uint64_t stop = next_out_;
  // At 48000 Hz output i needs input up to frame 3i + 77. If a first piece of 1000 frames does not
  // complete the recording, 308 outputs (0 to 307) are ready.
  if (all) {
    stop = out_.size();
  } else {
    while (stop < out_.size() && base_of(stop) + half_width_ < static_cast<int64_t>(end_in)) ++stop;
  }
  if (stop > next_out_) {
    std::span<float> out(out_.data() + next_out_, static_cast<size_t>(stop - next_out_));
    const resample::Plan plan{path, g_, path == resample::Path::polyphase ? kEngineRate / g_ : 0, cutoff_,
                              half_width_};
    if (path == resample::Path::polyphase) {
      const uint64_t first = next_out_, r = rate_, g = g_;
      const int64_t offset = static_cast<int64_t>(window_start_);
      sinc_core::weighted_means(window_, out, kernels_, half_width_,
                                [first, r, g, offset](size_t i, int64_t &base, size_t &phase) {
                                  const uint64_t pos = (first + i) * r;
                                  // Positions count from the start of the recording; the
                                  // subtraction turns them into indexes into window_.
                                  base = static_cast<int64_t>(pos / kEngineRate) - offset;
                                  phase = static_cast<size_t>((pos % kEngineRate) / g);
                                });
    } else {
      resample::resample_fractional(window_, window_start_, frames_, rate_, plan, next_out_, out);
    }
    next_out_ = stop;
  }
  // Input before the first tap of the next output is no longer needed.
  if (next_out_ < out_.size()) {
    // Continuing the 48000 Hz example, output 308 starts at frame 924 - 77 = 847, so 847 frames go
    // and 153 stay. Dropping more would cut taps from the next output and change its value.
    const int64_t keep_from = std::max<int64_t>(base_of(next_out_) - half_width_, 0);
    if (keep_from > static_cast<int64_t>(window_start_)) {
      const size_t drop = std::min(window_.size(), static_cast<size_t>(keep_from - static_cast<int64_t>(window_start_)));
      window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
      window_start_ += drop;
    }
  } else {
    window_start_ += window_.size();
    window_.clear();
  }
}

std::vector<float> StreamingConversion::finish() {
  // Writes nothing new if push has already seen the last frame. The result is moved out below, so
  // call finish once.
  emit(true);
  window_.clear();
  window_.shrink_to_fit();
  return std::move(out_);
}

}  // namespace parlivo
