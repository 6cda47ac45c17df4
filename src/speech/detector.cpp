/*
 * Turns 16 kHz audio into one speech score per 256-sample frame by way of RNNoise, which works on
 * 480-sample frames at 48 kHz. The detector upsamples by three, frame_probabilities rates each
 * 480-sample frame, and frame_scores maps the ratings back onto the 256-sample grid. Suppressor
 * state lives only inside one stretch.
 */
#include "speech/detector.h"

#include <algorithm>

#include "audio/parallel.h"
#include "denoise/suppressor.h"
#include "denoise/upsample.h"

namespace parlivo {
namespace rnnoise_vad {

std::vector<float> frame_probabilities(std::span<const float> signal48, size_t stretch,
                                       size_t lead_in) {
  const size_t total = signal48.size();
  const size_t frames = (total + kSuppressorFrame - 1) / kSuppressorFrame;
  std::vector<float> prob(frames);
  if (frames == 0) return prob;
  stretch = std::max<size_t>(stretch, 1);
  const size_t stretches = (frames + stretch - 1) / stretch;

  auto run = [&](size_t s) {
    const size_t first = s * stretch, end = std::min(frames, first + stretch);
    // Frames before `first` only warm up the fresh state, and their results are dropped. With
    // stretch 750 and lead-in 100, stretch 1 starts at frame 650 and keeps results from 750 on;
    // stretch 0 has no lead-in.
    const size_t from = first - std::min(first, lead_in);
    const std::unique_ptr<FrameSuppressor> state = make_rnnoise_suppressor();
    float in[kSuppressorFrame], out[kSuppressorFrame];
    for (size_t r = from; r < end; ++r) {
      suppressor_frame(signal48, r, in);
      const float p = state->process(out, in);
      if (r >= first) prob[r] = p;
    }
  };

  // Stretches write separate slots of prob, so the threads need no lock.
  parallel_ranges(stretches, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) run(s);
  });
  return prob;
}

std::vector<float> frame_scores(std::span<const float> probabilities, size_t frame_count) {
  constexpr size_t span48 = 3 * kDetectorFrame;  // one 256-sample frame at 48 kHz
  std::vector<float> scores(frame_count, 0.0f);
  if (probabilities.empty()) return scores;
  for (size_t f = 0; f < frame_count; ++f) {
    // Frame 1 covers samples 768 to 1535 at 48 kHz and takes the highest of probabilities 1 to 3.
    // If `first` lies past the last probability, the loop does not run and the score stays 0.
    const size_t first = f * span48 / kSuppressorFrame;
    const size_t last = std::min((f * span48 + span48 - 1) / kSuppressorFrame,
                                 probabilities.size() - 1);
    float best = 0.0f;
    for (size_t r = first; r <= last; ++r) best = std::max(best, probabilities[r]);
    scores[f] = std::clamp(best, 0.0f, 1.0f);
  }
  return scores;
}

}  // namespace rnnoise_vad

namespace {

class RnnoiseDetector final : public VoiceActivityDetector {
 public:
  std::vector<float> score_frames(std::span<const float> frames) override {
    const size_t count = frames.size() / kDetectorFrame;
    if (count == 0) return {};
    const std::vector<float> up = upsample_x3(frames);
    return rnnoise_vad::frame_scores(rnnoise_vad::frame_probabilities(up), count);
  }
};

}  // namespace

std::unique_ptr<VoiceActivityDetector> make_rnnoise_detector() {
  return std::make_unique<RnnoiseDetector>();
}

}  // namespace parlivo
