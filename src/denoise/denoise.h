// Noise suppression of a 16 kHz mono recording.
#pragma once

#include <span>
#include <vector>

#include "denoise/suppressor.h"
#include "error.h"

namespace parlivo {

// Upsamples to 48 kHz, runs a fresh suppressor over 480-sample frames
// (compensating its one-frame delay), converts back to 16 kHz and mixes 10 % of
// the input back in. The result has the input's length and lies in [-1, 1].
Result<std::vector<float>> denoise_recording(std::span<const float> samples,
                                             const SuppressorFactory &make_suppressor =
                                                 make_rnnoise_suppressor);

}  // namespace parlivo
