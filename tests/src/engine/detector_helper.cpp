/*
 * Builds a detector that scores 1.0 for each whole frame, whatever the samples hold; a trailing
 * partial frame gets no score.
 */
#include "detector_helper.h"

namespace parlivo::test {

DetectorFactory all_speech() {
  struct Loud final : VoiceActivityDetector {
    std::vector<float> score_frames(std::span<const float> frames) override {
      return std::vector<float>(frames.size() / kDetectorFrame, 1.0f);
    }
  };
  return [] { return std::unique_ptr<VoiceActivityDetector>(new Loud); };
}

}  // namespace parlivo::test
