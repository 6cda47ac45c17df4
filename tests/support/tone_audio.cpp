/*
 * Renders spans of tone or silence one after another into a single vector; each tone starts at
 * phase zero, and 0.25 s gives 4000 samples.
 */
#include "support/tone_audio.h"

#include <cmath>

namespace parlivo::test {

std::vector<float> tone_recording(const std::function<double(int)> &band_hz, const std::vector<ToneSpan> &spans) {
  std::vector<float> out;
  for (const ToneSpan &t : spans) {
    const long n = std::lround(t.seconds * 16000);
    const double hz = t.band >= 0 ? band_hz(t.band) : 0.0;
    for (long i = 0; i < n; ++i)
      out.push_back(t.band >= 0 ? static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0))
                                : 0.0f);
  }
  return out;
}

}  // namespace parlivo::test
