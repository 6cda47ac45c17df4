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

// The same conversion for a recording handed over in pieces (a WAV file as it is
// read): each piece is mixed down at once, and the input the filter no longer needs
// is let go, so that beside the 16 kHz result only about one piece is held. Gives
// exactly the samples prepare_engine_audio gives for the whole recording.
class StreamingConversion {
 public:
  // `frames`: how many frames will be pushed in all. The errors of prepare_engine_audio
  // for the format and the length.
  static Result<StreamingConversion> create(uint32_t rate, unsigned channels, uint64_t frames);

  // Whole interleaved frames, in order. "Audio contains invalid samples" for a frame
  // whose mono value is not finite.
  Status push(std::span<const float> interleaved);
  // The 16 kHz result, once every frame has been pushed.
  std::vector<float> finish();

  // Frames a piece should hold so that it stays near `samples` samples.
  static size_t frames_per_piece(unsigned channels, size_t samples = size_t{1} << 20);

 private:
  StreamingConversion() = default;
  void emit(bool all);
  int64_t base_of(uint64_t output) const;

  uint32_t rate_ = 0;
  unsigned channels_ = 0;
  uint64_t frames_ = 0;
  uint64_t received_ = 0;
  int64_t half_width_ = 0;
  int path_ = 0;
  uint32_t g_ = 0;
  double cutoff_ = 0;
  std::vector<double> kernels_;
  std::vector<float> window_;  // mono input from frame `window_start_` on
  uint64_t window_start_ = 0;
  std::vector<float> out_;
  uint64_t next_out_ = 0;
};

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
// The same over a window of the input: `window` holds frames `first_frame` onwards of
// a recording of `frames` frames, and `out` receives outputs `first_output` onwards;
// every tap they use lies in the window or outside the recording.
void resample_fractional(std::span<const float> window, uint64_t first_frame, uint64_t frames,
                         uint32_t rate, const Plan &plan, uint64_t first_output, std::span<float> out);

}  // namespace resample
}  // namespace parlivo
