// Filter-bank front-end: unpadded frames, DC removal, pre-emphasis, Hamming window,
// HTK-scale mel filter bank and natural logarithm, then low-frame-rate stacking of
// neighbouring frames and an optional per-dimension shift and scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/fft.h"

namespace sonaro {

struct FbankFrontendConfig {
  int32_t n_mels = 0;
  int32_t sample_rate = 0;
  int32_t frame_length = 0;  // samples per analysis frame
  int32_t frame_shift = 0;   // samples between frame starts
  int32_t lfr_m = 0;         // frames stacked into one output frame
  int32_t lfr_n = 0;         // input frames advanced per output frame
  int32_t out_dim = 0;       // lfr_m * n_mels
  bool upscale_samples = false;  // multiply samples by 32768 first
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;  // out_dim values added per dimension
  std::vector<float> cmvn_scale;  // out_dim values multiplied per dimension
};

// Why a configuration cannot build a front-end, or an empty text when it can: sizes
// that are not positive, an output width other than lfr_m * n_mels, normalisation
// vectors whose length is not the output width, a frame too long for the transform,
// or a sample rate whose half does not lie above the 20 Hz lower band edge.
std::string check_fbank_frontend_config(const FbankFrontendConfig &config);

class FbankFrontend {
 public:
  // Takes the vectors out of `config`. Throws std::invalid_argument when
  // check_fbank_frontend_config refuses it.
  explicit FbankFrontend(FbankFrontendConfig &&config);

  const FbankFrontendConfig &config() const { return config_; }
  int32_t n_fft() const { return n_fft_; }
  const std::vector<float> &filterbank() const { return filterbank_; }
  const std::vector<float> &window() const { return window_; }

  // Stacked features of pcm[0 .. n_samples), out_dim values per output frame. Returns
  // the number of output frames; 0 (with `out` emptied) when the input is refused.
  int32_t compute(const float *pcm, uint64_t n_samples, std::vector<float> &out) const;

 private:
  FbankFrontendConfig config_;
  int32_t n_fft_ = 1;
  std::vector<float> filterbank_;
  std::vector<float> window_;
  fft::Radix2Plan radix2_;
};

}  // namespace sonaro
