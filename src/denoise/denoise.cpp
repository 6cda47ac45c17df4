/*
 * Cleans a recording by passing it at three times its rate through a frame-based suppressor, then
 * bringing it back and blending in some of the original. Input is checked before any work, and
 * length and values are checked again at the end.
 */
#include "denoise/denoise.h"

#include <algorithm>
#include <cmath>

#include "audio/convert.h"
#include "denoise/suppressor.h"
#include "denoise/upsample.h"

namespace parlivo {

Result<std::vector<float>> denoise_recording(std::span<const float> x,
                                             const SuppressorFactory &make_suppressor) {
  const size_t n = x.size();
  if (n > 960000) return Error("Audio must be at most 60 seconds");
  if (n == 0) return std::vector<float>();
  for (float v : x)
    if (!std::isfinite(v)) return Error("Recording contains invalid audio");

  const std::vector<float> up = upsample_x3(x);
  const size_t total = up.size();
  std::vector<float> denoised;
  denoised.reserve(total);
  {
    const std::unique_ptr<FrameSuppressor> suppressor = make_suppressor();
    float in[kSuppressorFrame], out[kSuppressorFrame];
    // Rounds up to whole frames, plus one to flush the delayed output. With 400 input samples,
    // total is 1200: three frames and one more; outputs 1 to 3 give 1440 samples, cut to 1200
    // below.
    const size_t frames = (total + kSuppressorFrame - 1) / kSuppressorFrame + 1;
    for (size_t k = 0; k < frames; ++k) {
      suppressor_frame(up, k, in);
      suppressor->process(out, in);
      if (k == 0) continue;  // the suppressor's output runs one frame behind its input
      for (size_t j = 0; j < kSuppressorFrame && denoised.size() < total; ++j)
        denoised.push_back(out[j] * 0.000030517578125f);
    }
  }

  Result<std::vector<float>> back = prepare_engine_audio(denoised, 48000, 1);
  if (!back) return std::move(back).error();
  std::vector<float> &d = *back;
  if (d.size() != n) return Error("Noise suppression changed recording duration");
  for (size_t i = 0; i < n; ++i) {
    d[i] = std::clamp(0.9f * d[i] + 0.1f * x[i], -1.0f, 1.0f);
    // std::clamp passes NaN through, so this test still catches it.
    if (!std::isfinite(d[i])) return Error("Noise suppression produced invalid audio");
  }
  return std::move(*back);
}

}  // namespace parlivo
