#pragma once

// Recordings of tones for the scripted recognisers that read the loudest band.

#include <functional>
#include <vector>

namespace parlivo::test {

// `seconds` of band `band`'s tone (below 0: silence).
struct ToneSpan {
  int band;
  double seconds;
};

// 16 kHz samples of the spans in order, each tone a sine of amplitude 0.5 at
// band_hz(band).
std::vector<float> tone_recording(const std::function<double(int)> &band_hz, const std::vector<ToneSpan> &spans);

}  // namespace parlivo::test
