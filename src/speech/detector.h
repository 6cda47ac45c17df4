// Voice-activity detection: scores 16 kHz audio in frames of 256 samples, from 0
// (no speech) to 1 (speech).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace parlivo {

inline constexpr size_t kDetectorFrame = 256;

// One detector serves one recording: its state starts empty and carries from frame
// to frame.
class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  // Scores the consecutive frames of one recording, in order. `frames` holds a
  // whole number of kDetectorFrame-sample frames with values in [-1, 1]; the
  // result has one score in [0, 1] per frame.
  virtual std::vector<float> score_frames(std::span<const float> frames) = 0;
};

using DetectorFactory = std::function<std::unique_ptr<VoiceActivityDetector>()>;

// The detector built on RNNoise's speech probability: the audio is upsampled to
// 48 kHz and run through fresh RNNoise states in 480-sample frames; a 256-sample
// frame scores the highest probability of the RNNoise frames it overlaps.
std::unique_ptr<VoiceActivityDetector> make_rnnoise_detector();

namespace rnnoise_vad {

// Long recordings are scored in stretches of this many RNNoise frames (7.5 s), each
// by a state of its own that first hears the second before its stretch, so that
// stretches can run on several threads and the scores do not depend on how many.
inline constexpr size_t kStretch = 750;
inline constexpr size_t kLeadIn = 100;

// Speech probabilities of the 480-sample frames of a 48 kHz signal in [-1, 1],
// the last frame filled up with zeros.
std::vector<float> frame_probabilities(std::span<const float> signal48, size_t stretch = kStretch,
                                       size_t lead_in = kLeadIn);

// The score of each 256-sample frame at 16 kHz from the 480-sample frame
// probabilities at 48 kHz.
std::vector<float> frame_scores(std::span<const float> probabilities, size_t frame_count);

}  // namespace rnnoise_vad
}  // namespace parlivo
