// The gigaam log-mel front-end and its real-input Fourier transform.
#include <algorithm>
#include <cmath>

#include "arch/gigaam/model.h"
#include "config/switches.h"
#include "frontend/threads.h"

namespace sonaro::gigaam {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Floats of scratch the transform of n values needs below its output.
size_t scratch_floats(int n) { return 4 * static_cast<size_t>(n) + 4; }

// x[0], x[stride], ... (n values) into n complex values at out.
void transform(const float *x, size_t stride, int n, float *out, float *scratch) {
  if (n == 1) {
    out[0] = x[0];
    out[1] = 0.0f;
    return;
  }
  if (n % 2 == 1) {
    for (int k = 0; k < n; ++k) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < n; ++j) {
        const double theta = static_cast<double>(j) * (static_cast<double>(k) * -kTwoPi) / n;
        const double v = x[static_cast<size_t>(j) * stride];
        re += v * std::cos(theta);
        im += v * std::sin(theta);
      }
      out[2 * k] = static_cast<float>(re);
      out[2 * k + 1] = static_cast<float>(im);
    }
    return;
  }
  const int half = n / 2;
  float *even = scratch, *odd = scratch + n, *deeper = scratch + 2 * static_cast<size_t>(n);
  transform(x, 2 * stride, half, even, deeper);
  transform(x + stride, 2 * stride, half, odd, deeper);
  for (int k = 0; k < half; ++k) {
    const double phi = -kTwoPi * k / n;
    const float wr = static_cast<float>(std::cos(phi)), wi = static_cast<float>(std::sin(phi));
    const float orr = odd[2 * k], oi = odd[2 * k + 1];
    const float tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
    out[2 * k] = even[2 * k] + tr;
    out[2 * k + 1] = even[2 * k + 1] + ti;
    out[2 * (k + half)] = even[2 * k] - tr;
    out[2 * (k + half) + 1] = even[2 * k + 1] - ti;
  }
}

}  // namespace

void fft_real(const float *x, int n, float *out) {
  if (x == nullptr || out == nullptr || n < 1) return;
  std::vector<float> scratch(scratch_floats(n));
  transform(x, 1, n, out, scratch.data());
}

int GigaamMelFrontend::compute(const float *samples, int64_t n, std::vector<float> &features, int32_t &n_frames,
                               int threads) const {
  const int64_t W = win_length, H = hop_length, Nf = n_fft, Nb = n_bins, Nm = n_mels;
  if (samples == nullptr || W < 1 || H < 1 || Nf < W || n < W) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t frames = (n - W) / H + 1;
  if (frames > INT32_MAX) return SONARO_ERR_INVALID_ARGUMENT;
  const int F = static_cast<int>(frames);
  features.assign(static_cast<size_t>(Nm * F), 0.0f);
  std::vector<float> power(static_cast<size_t>(F * Nb));
  int T = threads < 1 ? default_thread_count(8) : threads;
  T = std::max(1, std::min(T, F));
  run_on_threads(T, [&](int worker) {
    std::vector<float> buffer(static_cast<size_t>(Nf)), spectrum(2 * static_cast<size_t>(Nf)),
        scratch(scratch_floats(static_cast<int>(Nf)));
    for (int f = worker; f < F; f += T) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      const float *frame = samples + static_cast<int64_t>(f) * H;
      for (int64_t k = 0; k < W; ++k) buffer[static_cast<size_t>(k)] = frame[k] * window[static_cast<size_t>(k)];
      transform(buffer.data(), 1, static_cast<int>(Nf), spectrum.data(), scratch.data());
      float *row = power.data() + static_cast<size_t>(f) * Nb;
      for (int64_t b = 0; b < Nb; ++b) row[b] = spectrum[2 * b] * spectrum[2 * b] + spectrum[2 * b + 1] * spectrum[2 * b + 1];
    }
  });
  for (int64_t m = 0; m < Nm; ++m) {
    const float *fb = filterbank.data() + m * Nb;
    float *out = features.data() + m * F;
    for (int f = 0; f < F; ++f) {
      const float *row = power.data() + static_cast<size_t>(f) * Nb;
      float v = 0.0f;
      for (int64_t b = 0; b < Nb; ++b) v += fb[b] * row[b];
      out[f] = std::log(std::min(std::max(v, 1e-9f), 1e9f));
    }
  }
  n_frames = F;
  return 0;
}

}  // namespace sonaro::gigaam
