/*
 * Turns PCM samples into stacked log mel features. The constructor validates the configuration and
 * precomputes the FFT plan, the mel weights and the window; compute only reads them and keeps its
 * working buffers local. Each frame is centred, pre-emphasised, windowed and transformed, and its
 * power spectrum is reduced to log mel energies. A second pass stacks neighbouring frames into
 * output rows and optionally normalises them.
 */
#include "frontend/fbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "frontend/fft.h"

namespace sonaro {

namespace {

constexpr int32_t kLongestFrame = 1 << 30;  // its transform length still fits 32 bits
constexpr double kLowEdgeHz = 20.0;

double htk_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

}  // namespace

std::string check_fbank_frontend_config(const FbankFrontendConfig &c) {
  if (c.n_mels < 1 || c.sample_rate < 1 || c.frame_length < 1 || c.frame_shift < 1 ||
      c.lfr_m < 1 || c.lfr_n < 1) {
    return "fbank dimensions must be positive (n_mels=" + std::to_string(c.n_mels) +
           " sample_rate=" + std::to_string(c.sample_rate) +
           " frame_length=" + std::to_string(c.frame_length) +
           " frame_shift=" + std::to_string(c.frame_shift) + " lfr_m=" + std::to_string(c.lfr_m) +
           " lfr_n=" + std::to_string(c.lfr_n) + ")";
  }
  // The FFT length is the next power of two. A frame above 2^30 would need 2^31, which does not
  // fit int32_t.
  if (c.frame_length > kLongestFrame) {
    return "fbank frame_length (" + std::to_string(c.frame_length) + ") is too long";
  }
  // Multiplied in 64 bits because two valid 32-bit factors can overflow: 65536 x 65536 is 2^32.
  const int64_t width = static_cast<int64_t>(c.lfr_m) * c.n_mels;
  if (c.out_dim != width) {
    return "fbank out_dim (" + std::to_string(c.out_dim) + ") must equal lfr_m (" +
           std::to_string(c.lfr_m) + ") x n_mels (" + std::to_string(c.n_mels) +
           ") = " + std::to_string(width);
  }
  if (c.apply_cmvn) {
    const size_t want = static_cast<size_t>(c.out_dim);
    if (c.cmvn_shift.size() != want || c.cmvn_scale.size() != want) {
      return "fbank CMVN vectors hold " + std::to_string(c.cmvn_shift.size()) + " shift and " +
             std::to_string(c.cmvn_scale.size()) + " scale values, expected " +
             std::to_string(want) + " each";
    }
  }
  // Half the sample rate must lie strictly above 20 Hz: a rate of 40 is refused, 41 gives 20.5 and
  // passes.
  if (!(static_cast<double>(static_cast<float>(c.sample_rate) * 0.5f) > kLowEdgeHz)) {
    return "fbank sample_rate (" + std::to_string(c.sample_rate) +
           ") leaves no band above the 20 Hz lower edge";
  }
  return {};
}

FbankFrontend::FbankFrontend(FbankFrontendConfig &&config) : config_(std::move(config)) {
  // A moved-from vector has an unspecified value, so clearing makes sure the caller's vectors end
  // up empty, even when the check below throws.
  config.cmvn_shift.clear();
  config.cmvn_scale.clear();
  const std::string problem = check_fbank_frontend_config(config_);
  if (!problem.empty()) throw std::invalid_argument("FbankFrontend: " + problem);
  const FbankFrontendConfig &c = config_;

  // Rounds up to a power of two, as radix2 requires: a frame of 400 samples gives 512 and thus 257
  // bins.
  n_fft_ = 1;
  while (n_fft_ < c.frame_length) n_fft_ <<= 1;
  radix2_ = fft::make_radix2_plan(n_fft_);
  const size_t n_bins = static_cast<size_t>(n_fft_) / 2 + 1;
  const size_t n_mels = static_cast<size_t>(c.n_mels);

  const double low = htk_mel(kLowEdgeHz);
  const double high = htk_mel(static_cast<double>(static_cast<float>(c.sample_rate) * 0.5f));
  // n_mels triangles need n_mels + 2 edges, which leaves n_mels + 1 equal steps on the mel scale.
  // Filter m rises from edge m to m + 1 and falls to m + 2, so neighbours overlap by half.
  const double spacing = (high - low) / static_cast<double>(c.n_mels + 1);
  auto edge_hz = [&](size_t i) {
    return 700.0 * (std::exp((static_cast<double>(i) * spacing + low) / 1127.0) - 1.0);
  };
  filterbank_.assign(n_mels * n_bins, 0.0f);
  for (size_t m = 0; m < n_mels; ++m) {
    const double left = edge_hz(m), centre = edge_hz(m + 1), right = edge_hz(m + 2);
    for (size_t j = 0; j < n_bins; ++j) {
      const double f = static_cast<double>(c.sample_rate) / n_fft_ * static_cast<double>(j);
      // Bins on or outside the outer edges keep weight 0. A triangle narrower than the bin spacing
      // can miss every bin; its energy then ends at the floor in compute.
      if (!(f > left && f < right)) continue;
      const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
      filterbank_[m * n_bins + j] = static_cast<float>(std::max(0.0, w));
    }
  }

  window_.assign(static_cast<size_t>(c.frame_length), 1.0f);
  // A single-sample frame would divide by zero in the formula, so its window stays 1.
  if (c.frame_length > 1) {
    for (int32_t j = 0; j < c.frame_length; ++j) {
      window_[static_cast<size_t>(j)] =
          static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * j / (c.frame_length - 1)));
    }
  }
}

int32_t FbankFrontend::compute(const float *pcm, uint64_t n_samples, std::vector<float> &out) const {
  const FbankFrontendConfig &c = config_;
  const uint64_t length = static_cast<uint64_t>(c.frame_length);
  // Checked before the subtraction below, which is unsigned and would wrap for short input.
  if (pcm == nullptr || n_samples < length) {
    out.clear();
    return 0;
  }
  // Only complete frames count: 16000 samples with length 400 and shift 160 give 15600 / 160 = 97,
  // plus 1, so 98. The leftover samples are ignored.
  const uint64_t frames_wide = (n_samples - length) / static_cast<uint64_t>(c.frame_shift) + 1;
  if (frames_wide > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    out.clear();
    return 0;
  }
  const size_t F = static_cast<size_t>(frames_wide);
  const size_t L = static_cast<size_t>(c.frame_length);
  const size_t n_fft = static_cast<size_t>(n_fft_);
  const size_t n_bins = n_fft / 2 + 1;
  const size_t n_mels = static_cast<size_t>(c.n_mels);
  const float gain = c.upscale_samples ? 32768.0f : 1.0f;
  const float keep_first = 1.0f - 0.97f;

  std::vector<float> frame(L);
  std::vector<double> re(n_fft), im(n_fft);
  std::vector<float> power(n_bins);
  std::vector<float> energies(F * n_mels);
  for (size_t t = 0; t < F; ++t) {
    const float *src = pcm + t * static_cast<size_t>(c.frame_shift);
    double sum = 0.0;
    for (size_t k = 0; k < L; ++k) {
      frame[k] = src[k] * gain;
      sum += frame[k];
    }
    const float mean = static_cast<float>(sum / static_cast<double>(L));
    for (size_t k = 0; k < L; ++k) frame[k] -= mean;
    // Runs from the end so that frame[k - 1] still holds its value before pre-emphasis.
    for (size_t k = L - 1; k >= 1; --k) frame[k] -= 0.97f * frame[k - 1];
    // The first sample has no predecessor and is treated as if it followed an equal one: x -
    // 0.97x.
    frame[0] *= keep_first;
    for (size_t k = 0; k < L; ++k) frame[k] *= window_[k];

    // The transform works in place, so both arrays hold the previous frame's spectrum. Clearing
    // them also zero-pads the frame from L to n_fft.
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    for (size_t k = 0; k < L; ++k) re[k] = frame[k];
    fft::radix2(re.data(), im.data(), radix2_);  // nothing to do for n_fft 1
    // The input is real, so the upper half of the spectrum mirrors these bins and is not needed.
    for (size_t k = 0; k < n_bins; ++k) power[k] = static_cast<float>(re[k] * re[k] + im[k] * im[k]);

    float *dst = energies.data() + t * n_mels;
    for (size_t m = 0; m < n_mels; ++m) {
      const float *w = filterbank_.data() + m * n_bins;
      float e = 0.0f;
      for (size_t k = 0; k < n_bins; ++k) e += w[k] * power[k];
      // Keeps the logarithm finite for silence; the smallest result is about -15.94.
      if (e < FLT_EPSILON) e = FLT_EPSILON;
      dst[m] = std::log(e);
    }
  }

  const size_t lfr_m = static_cast<size_t>(c.lfr_m);
  const size_t lfr_n = static_cast<size_t>(c.lfr_n);
  // Rounds up, so a partial last step still yields a row: 98 frames with lfr_n 6 give 103 / 6 =
  // 17.
  const size_t S = (F + lfr_n - 1) / lfr_n;
  const size_t width = static_cast<size_t>(c.out_dim);
  const int64_t back = (c.lfr_m - 1) / 2;
  out.assign(S * width, 0.0f);
  for (size_t j = 0; j < S; ++j) {
    float *row = out.data() + j * width;
    for (size_t i = 0; i < lfr_m; ++i) {
      int64_t k = static_cast<int64_t>(j * lfr_n) - back + static_cast<int64_t>(i);
      // Repeats the first or last frame where the stack reaches past the ends. With lfr_m 7, back
      // is 3 and row 0 uses frames 0, 0, 0, 0, 1, 2, 3. The index is signed because it starts at
      // -3.
      k = std::clamp<int64_t>(k, 0, static_cast<int64_t>(F) - 1);
      std::copy_n(energies.data() + static_cast<size_t>(k) * n_mels, n_mels, row + i * n_mels);
    }
    if (c.apply_cmvn) {
      // The shift is added before scaling, so it must be in unscaled log-energy units.
      for (size_t d = 0; d < width; ++d) row[d] = (row[d] + c.cmvn_shift[d]) * c.cmvn_scale[d];
    }
  }
  return static_cast<int32_t>(S);
}

}  // namespace sonaro
