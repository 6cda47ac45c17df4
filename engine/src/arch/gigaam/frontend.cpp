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

// Odd lengths up to this have their direct transform's cosines and sines tabulated.
constexpr int kTabulatedOdd = 512;

// The tables of one transform length, computed once per call of the front-end rather
// than once per frame: the twiddles of every halving stage and the cosines and sines
// of the direct transform at the odd length the halving ends at. Each entry comes from
// the same expression the transform would evaluate in place, so the results are the
// same bits.
struct FftPlan {
  explicit FftPlan(int n) {
    for (; n > 1 && n % 2 == 0; n /= 2) {
      const int half = n / 2;
      std::vector<float> &t = twiddles.emplace_back(2 * static_cast<size_t>(half));
      for (int k = 0; k < half; ++k) {
        const double phi = -kTwoPi * k / n;
        t[2 * static_cast<size_t>(k)] = static_cast<float>(std::cos(phi));
        t[2 * static_cast<size_t>(k) + 1] = static_cast<float>(std::sin(phi));
      }
    }
    odd = n;
    if (odd == 1 || odd > kTabulatedOdd) return;
    cos_t.resize(static_cast<size_t>(odd) * odd);
    sin_t.resize(cos_t.size());
    for (int k = 0; k < odd; ++k)
      for (int j = 0; j < odd; ++j) {
        const double theta = static_cast<double>(j) * (static_cast<double>(k) * -kTwoPi) / odd;
        cos_t[static_cast<size_t>(k) * odd + j] = std::cos(theta);
        sin_t[static_cast<size_t>(k) * odd + j] = std::sin(theta);
      }
  }
  std::vector<std::vector<float>> twiddles;  // per stage: (cos, sin) for k < half
  int odd = 1;
  std::vector<double> cos_t, sin_t;  // [k * odd + j]; empty when not tabulated
};

// x[0], x[stride], ... (n values, the length of `plan` halved `stage` times) into n
// complex values at out.
void transform(const FftPlan &plan, size_t stage, const float *x, size_t stride, int n, float *out, float *scratch) {
  if (n == 1) {
    out[0] = x[0];
    out[1] = 0.0f;
    return;
  }
  if (n % 2 == 1) {
    const bool table = !plan.cos_t.empty();
    for (int k = 0; k < n; ++k) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < n; ++j) {
        const double v = x[static_cast<size_t>(j) * stride];
        if (table) {
          re += v * plan.cos_t[static_cast<size_t>(k) * n + j];
          im += v * plan.sin_t[static_cast<size_t>(k) * n + j];
        } else {
          const double theta = static_cast<double>(j) * (static_cast<double>(k) * -kTwoPi) / n;
          re += v * std::cos(theta);
          im += v * std::sin(theta);
        }
      }
      out[2 * k] = static_cast<float>(re);
      out[2 * k + 1] = static_cast<float>(im);
    }
    return;
  }
  const int half = n / 2;
  float *even = scratch, *odd = scratch + n, *deeper = scratch + 2 * static_cast<size_t>(n);
  transform(plan, stage + 1, x, 2 * stride, half, even, deeper);
  transform(plan, stage + 1, x + stride, 2 * stride, half, odd, deeper);
  const float *tw = plan.twiddles[stage].data();
  for (int k = 0; k < half; ++k) {
    const float wr = tw[2 * k], wi = tw[2 * k + 1];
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
  transform(FftPlan(n), 0, x, 1, n, out, scratch.data());
}

int GigaamMelFrontend::compute(const float *samples, int64_t n, std::vector<float> &features, int32_t &n_frames,
                               int threads) const {
  const int64_t W = win_length, H = hop_length, Nf = n_fft, Nb = n_bins, Nm = n_mels;
  if (samples == nullptr || W < 1 || H < 1 || Nf < W || n < W) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t frames = (n - W) / H + 1;
  if (frames > INT32_MAX) return SONARO_ERR_INVALID_ARGUMENT;
  const int F = static_cast<int>(frames);
  features.assign(static_cast<size_t>(Nm * F), 0.0f);
  int T = threads < 1 ? default_thread_count(8) : threads;
  T = std::max(1, std::min(T, F));
  const FftPlan plan(static_cast<int>(Nf));
  // Each worker takes a run of whole frames: the transform, the power and every mel of
  // a frame while its spectrum is in cache.
  run_on_threads(T, [&](int worker) {
    std::vector<float> buffer(static_cast<size_t>(Nf)), spectrum(2 * static_cast<size_t>(Nf)),
        scratch(scratch_floats(static_cast<int>(Nf))), row(static_cast<size_t>(Nb));
    const int f0 = static_cast<int>(static_cast<int64_t>(F) * worker / T);
    const int f1 = static_cast<int>(static_cast<int64_t>(F) * (worker + 1) / T);
    for (int f = f0; f < f1; ++f) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      const float *frame = samples + static_cast<int64_t>(f) * H;
      for (int64_t k = 0; k < W; ++k) buffer[static_cast<size_t>(k)] = frame[k] * window[static_cast<size_t>(k)];
      transform(plan, 0, buffer.data(), 1, static_cast<int>(Nf), spectrum.data(), scratch.data());
      for (int64_t b = 0; b < Nb; ++b) row[b] = spectrum[2 * b] * spectrum[2 * b] + spectrum[2 * b + 1] * spectrum[2 * b + 1];
      for (int64_t m = 0; m < Nm; ++m) {
        const float *fb = filterbank.data() + m * Nb;
        float v = 0.0f;
        for (int64_t b = 0; b < Nb; ++b) v += fb[b] * row[b];
        features[static_cast<size_t>(m * F + f)] = std::log(std::min(std::max(v, 1e-9f), 1e9f));
      }
    }
  });
  n_frames = F;
  return 0;
}

}  // namespace sonaro::gigaam
