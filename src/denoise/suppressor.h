// The recurrent-network noise suppressor: frames of 480 samples at 48 kHz in the
// 16-bit range (±32768). Its output frame is the denoised input delayed by one
// frame; each call also gives the probability that the input frame holds speech.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace parlivo {

inline constexpr size_t kSuppressorFrame = 480;

class FrameSuppressor {
 public:
  virtual ~FrameSuppressor() = default;
  // Processes one frame of kSuppressorFrame samples into `out`; returns the
  // speech probability of the input frame. State carries over between calls.
  virtual float process(float *out, const float *in) = 0;
};

// A fresh RNNoise state with its built-in model; throws std::bad_alloc when it
// cannot be made.
std::unique_ptr<FrameSuppressor> make_rnnoise_suppressor();

using SuppressorFactory = std::function<std::unique_ptr<FrameSuppressor>()>;

// The 16-bit-range suppressor input for one 48 kHz sample in [-1, 1].
inline float suppressor_input(float v) {
  const float c = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  const float s = c * 32768.0f;
  return s < 32767.0f ? s : 32767.0f;
}

// Fills `frame` with 480-sample frame k of a 48 kHz signal in suppressor units,
// with zeros past the signal's end.
inline void suppressor_frame(std::span<const float> signal, size_t k, float *frame) {
  for (size_t j = 0; j < kSuppressorFrame; ++j) {
    const size_t at = k * kSuppressorFrame + j;
    frame[j] = at < signal.size() ? suppressor_input(signal[at]) : 0.0f;
  }
}

}  // namespace parlivo
