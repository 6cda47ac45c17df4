/*
 * Turns audio samples into a normalised log-mel matrix. The constructor validates the
 * configuration and prepares the window, the filterbank and the transform tables, which the const
 * methods then only read. compute() checks the input, has log_mel_frames write raw values frame by
 * frame, and lets normalise turn them into one output row per mel bin. For long inputs,
 * plan_windows first gathers the statistics in blocks and window() then produces any slice of
 * columns from that plan, recomputing the raw values it needs. The plan keeps the sample pointer,
 * so the samples must stay alive and unchanged until the last window() call.
 */
#include "frontend/mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "frontend/fft.h"
#include "config/switches.h"
#include "frontend/threads.h"
#include "sonaro.h"

namespace sonaro {

namespace {

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kMinLogHz = 1000.0;
// 1000 / (200 / 3) = 15 mel, where the two parts of the scale meet.
const double kMinLogMel = kMinLogHz / kLinearStep;
// 27 mels above the corner multiply the frequency by 6.4: mel 15 + 27 = 42 is 6400 Hz.
const double kLogStep = std::log(6.4) / 27.0;

// The linear part gives 500 Hz = 7.5 mel; at 1000 Hz the logarithm is 0 and the result is 15, so
// the scale has no jump there.
double hz_to_mel(double f) {
  if (f < kMinLogHz) return f / kLinearStep;
  return kMinLogMel + std::log(f / kMinLogHz) / kLogStep;
}

// Inverse of hz_to_mel; both must switch at the same corner, or filter edges near 1 kHz would
// shift.
double mel_to_hz(double m) {
  if (m < kMinLogMel) return kLinearStep * m;
  return kMinLogHz * std::exp((m - kMinLogMel) * kLogStep);
}

// Added to an energy before the natural logarithm, so that silence gives about -16.6 instead of
// minus infinity.
constexpr double kLnGuard = 5.960464477539063e-08;  // 2^-24

}  // namespace

// Returns the first problem found, or an empty string when a front-end can be built. The sign test
// has to come first, because the later steps cast these fields to unsigned types.
std::string check_mel_frontend_config(const MelFrontendConfig &c) {
  if (c.sample_rate < 1 || c.n_mels < 1 || c.n_fft < 1 || c.win_length < 1 || c.hop_length < 1) {
    return "frontend dimensions must be positive (sample_rate=" + std::to_string(c.sample_rate) +
           " n_mels=" + std::to_string(c.n_mels) + " n_fft=" + std::to_string(c.n_fft) +
           " win_length=" + std::to_string(c.win_length) +
           " hop_length=" + std::to_string(c.hop_length) + ")";
  }
  if (c.win_length > c.n_fft) {
    return "frontend win_length (" + std::to_string(c.win_length) + ") > n_fft (" +
           std::to_string(c.n_fft) + ")";
  }
  // Computed in 64 bits, where the product of two positive 32-bit settings cannot overflow.
  const uint64_t n_freq = static_cast<uint64_t>(c.n_fft) / 2 + 1;
  const uint64_t weights = n_freq * static_cast<uint64_t>(c.n_mels);
  // Far above any speech front-end (128 mels of a 512-point transform hold 32,896
  // weights); a file asking for more is damaged, not a model to allocate for.
  constexpr int32_t kMaxFft = 1 << 16;
  // 4,194,304 weights: at the largest transform, 65536 points with 32,769 bins, 127 mels still
  // pass and 128 do not.
  constexpr uint64_t kMaxWeights = uint64_t{1} << 22;
  if (c.n_fft > kMaxFft) {
    return "frontend n_fft (" + std::to_string(c.n_fft) + ") exceeds " + std::to_string(kMaxFft);
  }
  if (weights > kMaxWeights) {
    return "frontend mel filterbank of n_mels x (n_fft/2 + 1) = " + std::to_string(weights) +
           " weights exceeds " + std::to_string(kMaxWeights);
  }
  // A supplied filterbank must have the exact size, as rows are found by m * n_freq. The band
  // edges are then not checked, since they serve only to build a filterbank here.
  if (!c.mel_filterbank.empty()) {
    if (c.mel_filterbank.size() != weights) {
      return "frontend mel filterbank holds " + std::to_string(c.mel_filterbank.size()) +
             " values, expected n_mels x (n_fft/2 + 1) = " + std::to_string(weights);
    }
  } else {
    const double nyquist = c.sample_rate / 2.0;
    // Written so that NaN edges fail too.
    if (!(c.f_min >= 0.0f && c.f_min < c.f_max && c.f_max <= nyquist)) {
      return "frontend mel band invalid: f_min=" + std::to_string(c.f_min) +
             " f_max=" + std::to_string(c.f_max) + " (needs 0 <= f_min < f_max <= " +
             std::to_string(nyquist) + ")";
    }
  }
  return {};
}

// Validates its own copy and throws, so an object that exists has dimensions the other methods can
// index and divide by without testing them again.
MelFrontend::MelFrontend(const MelFrontendConfig &config) : config_(config) {
  const std::string problem = check_mel_frontend_config(config_);
  if (!problem.empty()) throw std::invalid_argument("MelFrontend: " + problem);

  const MelFrontendConfig &c = config_;
  // Names are matched exactly; any other pad mode means reflect, and any other normalisation means
  // per_feature.
  pad_ = c.pad_mode == "constant" ? Pad::Constant : c.pad_mode == "none" ? Pad::None : Pad::Reflect;
  norm_ = c.normalize == "per_utterance"   ? Norm::PerUtterance
          : c.normalize == "global"        ? Norm::Global
          : c.normalize == "sentence_mean" ? Norm::SentenceMean
          : c.normalize == "none"          ? Norm::None
                                           : Norm::PerFeature;
  // Selects the transform and its precision, and in project() also the logarithm used for
  // per_feature and none.
  pow2_ = fft::is_power_of_two(c.n_fft);
  n_freq_ = c.n_fft / 2 + 1;
  const size_t n_fft = static_cast<size_t>(c.n_fft);
  const size_t n_freq = static_cast<size_t>(n_freq_);

  // Analysis window, centred in the frame.
  analysis_window_.assign(n_fft, 0.0);
  if (c.window_samples.empty()) {
    const int n = c.win_length;
    // Centres a short window: with n_fft 512 and win_length 400 the offset is 56, so entries 56 to
    // 455 are set and the rest stay 0.
    const size_t offset = static_cast<size_t>(c.n_fft - n) / 2;
    for (int i = 0; i < n; ++i) {
      double v;
      // The periodic forms divide by n, the symmetric one by n - 1, which brings its last sample
      // back to 0. Any name but the two periodic ones selects the symmetric Hann window.
      if (c.window == "hamming_periodic") {
        v = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / n);
      } else if (c.window == "hann_periodic") {
        v = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
      } else if (n == 1) {
        v = 1.0;  // the symmetric formula divides by n - 1
      } else {
        v = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (n - 1));
      }
      analysis_window_[offset + static_cast<size_t>(i)] = v;
    }
  } else {
    // Without padding the supplied samples start at the frame's first sample, in line with the
    // frame count, which asks for win_length samples from a frame's start and not n_fft.
    const size_t offset =
        pad_ == Pad::None ? 0 : static_cast<size_t>(c.n_fft - c.win_length) / 2;
    // A shorter list leaves zeros at the end of the window; a longer one is cut at win_length.
    const size_t count = std::min(static_cast<size_t>(c.win_length), c.window_samples.size());
    for (size_t i = 0; i < count; ++i) analysis_window_[offset + i] = c.window_samples[i];
  }

  // Mel filterbank.
  if (!c.mel_filterbank.empty()) {
    filterbank_ = c.mel_filterbank;
  } else {
    const size_t n_mels = static_cast<size_t>(c.n_mels);
    const double mel_lo = hz_to_mel(c.f_min);
    const double mel_hi = hz_to_mel(c.f_max);
    // n_mels filters need n_mels + 2 edges, equally spaced in mel: filter m rises from edge m to m
    // + 1 and falls to m + 2, so neighbours overlap.
    std::vector<double> edges(n_mels + 2);
    for (size_t i = 0; i < edges.size(); ++i) {
      edges[i] = mel_to_hz(mel_lo + static_cast<double>(i) * (mel_hi - mel_lo) /
                                        static_cast<double>(n_mels + 1));
    }
    filterbank_.assign(n_mels * n_freq, 0.0f);
    for (size_t m = 0; m < n_mels; ++m) {
      const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
      // Scales a triangle of height 1 to unit area in Hz, so wide filters at high frequencies do
      // not collect more energy just by being wide.
      const double area = 2.0 / (right - left);
      for (size_t k = 0; k < n_freq; ++k) {
        const double f = static_cast<double>(k) * c.sample_rate / c.n_fft;
        const double rise = (f - left) / (centre - left);
        const double fall = (right - f) / (right - centre);
        // The smaller slope, clipped at 0, forms the triangle. With edges 100, 200 and 400 Hz, a
        // bin at 300 Hz has rise 2 and fall 0.5, so its weight is 0.5 * 2 / 300 = 0.0033.
        filterbank_[m * n_freq + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * area);
      }
    }
  }

  // Non-zero span of every row; the start is rounded down to a multiple of 4.
  const size_t rows = n_freq > 0 ? filterbank_.size() / n_freq : 0;
  // A row with no weight keeps the span 0 to 0: project() then adds nothing and the bin has energy
  // 0.
  first_bin_.assign(rows, 0);
  end_bin_.assign(rows, 0);
  for (size_t m = 0; m < rows; ++m) {
    const float *row = filterbank_.data() + m * n_freq;
    int32_t first = -1, last = -1;
    for (size_t k = 0; k < n_freq; ++k) {
      if (row[k] != 0.0f || std::isnan(row[k])) {
        if (first < 0) first = static_cast<int32_t>(k);
        last = static_cast<int32_t>(k);
      }
    }
    if (first >= 0) {
      // Bin 6 becomes 4, for example; the up to three bins gained have weight 0. The end is
      // exclusive and is not rounded.
      first_bin_[m] = first & ~3;
      end_bin_[m] = last + 1;
    }
  }

  // Only the tables of the chosen transform are built. The mixed-radix one needs cosine and sine
  // over a full turn of n_fft steps, computed in double and then rounded to float.
  if (pow2_) {
    radix2_ = fft::make_radix2_plan(c.n_fft);
  } else {
    fft_cos_.resize(n_fft);
    fft_sin_.resize(n_fft);
    for (size_t i = 0; i < n_fft; ++i) {
      const double angle = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n_fft);
      fft_cos_[i] = static_cast<float>(std::cos(angle));
      fft_sin_[i] = static_cast<float>(std::sin(angle));
    }
  }
}

// Counts in 64 bits so that check_input can refuse a huge count before it is narrowed. With hop
// 160 and window 400, 16000 samples give 98 frames without padding, 100 with ceil_frame_count and
// 101 otherwise; one sample more makes the middle figure 101.
uint64_t MelFrontend::frame_count_wide(uint64_t n) const {
  const uint64_t hop = static_cast<uint64_t>(config_.hop_length);
  const uint64_t win = static_cast<uint64_t>(config_.win_length);
  if (pad_ == Pad::None) return n < win ? 0 : (n - win) / hop + 1;
  if (config_.ceil_frame_count) return n / hop + (n % hop != 0 ? 1 : 0);
  return n / hop + 1;
}

// Keeps the low 32 bits of the count. check_input tests the wide count instead, so the limit there
// does not depend on this conversion.
int32_t MelFrontend::frame_count(uint64_t n_samples) const {
  return static_cast<int32_t>(static_cast<uint32_t>(frame_count_wide(n_samples)));
}

// The result is at least 1 and does not exceed the frames when there are any. A request of 0 on 12
// processors gives 8, a request of 16 on 4 processors gives 4, and with 3 frames either becomes 3.
int MelFrontend::worker_count(int n_threads, int64_t frames, int processors) {
  if (processors < 1) processors = 1;
  // The default is default_thread_count(8); an explicit count is capped the same way,
  // since more workers than processors only add threads.
  int w = std::min(n_threads >= 1 ? n_threads : 8, processors);
  if (frames < w) w = static_cast<int>(std::max<int64_t>(1, frames));
  return w;
}

namespace {

// The pre-emphasised signal inside its padding, in the precision of the transform,
// read frame by frame straight from the samples. Positions past the padding the mode
// defines (an odd frame length can reach one) read as zero.
template <class Real>
struct PaddedSignal {
  // Borrowed samples, n of them; nothing is copied or padded in memory.
  const float *x;
  int64_t n;
  // Pre-emphasis coefficient: each sample loses a times the one before it.
  Real a;
  bool emphasis;
  bool reflect;
  // Padding positions before the first sample, so position p of the padded signal is sample p -
  // lead.
  int64_t lead;

  // The first sample has no predecessor and passes unchanged.
  Real emphasised(int64_t j) const {  // 0 <= j < n
    if (j == 0 || !emphasis) return static_cast<Real>(x[j]);
    return static_cast<Real>(x[j]) - a * static_cast<Real>(x[j - 1]);
  }
  // Padding mirrors the emphasised signal, not the raw one. With n = 10 and lead = 4, position 0
  // is j = -4 and reads sample 4, while j = 10 reads 2 * 10 - 2 - 10 = 8. The mirrored index stays
  // in range only if n > lead, which check_input enforces for reflect padding.
  Real at(int64_t position) const {
    const int64_t j = position - lead;
    if (j >= 0 && j < n) return emphasised(j);
    if (!reflect) return Real(0);
    if (j < 0) return j >= -lead ? emphasised(-j) : Real(0);  // mirrored, edge not repeated
    return j < n + lead ? emphasised(2 * n - 2 - j) : Real(0);
  }
  // dst[i] = window[i] * signal at start + i, for i < count.
  template <class Window>
  void frame(int64_t start, size_t count, const Window *window, Real *dst) const {
    const int64_t j0 = start - lead;
    // A frame wholly inside the signal skips the position tests of at() and uses the same formula
    // in a plain loop; frames touching either end take the slow loop below.
    if (j0 >= 1 && j0 + static_cast<int64_t>(count) <= n) {
      const float *src = x + j0;
      if (emphasis) {
        const float *before = src - 1;  // j0 >= 1: the sample before each one is in the signal
        for (size_t i = 0; i < count; ++i) {
          dst[i] = (static_cast<Real>(src[i]) - a * static_cast<Real>(before[i])) * window[i];
        }
      } else {
        for (size_t i = 0; i < count; ++i) dst[i] = static_cast<Real>(src[i]) * window[i];
      }
      return;
    }
    for (size_t i = 0; i < count; ++i) dst[i] = at(start + static_cast<int64_t>(i)) * window[i];
  }
};

}  // namespace

// Decides whether the input can be processed and how many frames result. `frames` and `keep` are
// meaningful only after SONARO_OK. `keep` is the number of output columns for per_utterance and
// global, and 0 for the other modes.
int MelFrontend::check_input(const float *pcm, uint64_t n_samples, int n_out_frames, int64_t &frames,
                             int &keep) const {
  if (pcm == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const MelFrontendConfig &c = config_;
  const uint64_t frames_wide = frame_count_wide(n_samples);
  const uint64_t half = static_cast<uint64_t>(c.n_fft) / 2;
  switch (pad_) {
    case Pad::None:
      if (n_samples < static_cast<uint64_t>(c.win_length)) return SONARO_ERR_INVALID_ARGUMENT;
      break;
    case Pad::Constant:
      // normalise leaves the last frame out of its per_feature statistics here, so two frames are
      // needed for one to remain.
      if (frames_wide < 2) return SONARO_ERR_INVALID_ARGUMENT;
      break;
    case Pad::Reflect:
      // Mirroring reaches n_fft / 2 samples in from the edge without repeating it: a 512-point
      // transform needs at least 257 samples.
      if (frames_wide < 2 || n_samples < half + 1) return SONARO_ERR_INVALID_ARGUMENT;
      break;
  }
  // Frame counts beyond 32 bits are refused whatever the padding.
  if (frames_wide > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return SONARO_ERR_INVALID_ARGUMENT;
  frames = static_cast<int64_t>(frames_wide);
  keep = 0;
  if (norm_ == Norm::PerUtterance || norm_ == Norm::Global) {
    // A positive request keeps that many leading frames and fails if there are fewer. Otherwise
    // the last frame is dropped, 101 frames becoming 100, so a single frame would leave nothing.
    if (n_out_frames >= 1) {
      if (frames < n_out_frames) return SONARO_ERR_INVALID_ARGUMENT;
      keep = n_out_frames;
    } else {
      if (frames < 2) return SONARO_ERR_INVALID_ARGUMENT;
      keep = static_cast<int>(frames - 1);
    }
  }
  return SONARO_OK;
}

// Writes raw log-mel values for frames t0 to t1 - 1, with frame t at dst + (t - t0) * n_mels.
// Frames do not depend on one another, so compute, plan_windows and window can cut the signal into
// different ranges. Workers write separate frames and need no lock.
void MelFrontend::log_mel_frames(const float *pcm, uint64_t n_samples, int64_t t0, int64_t t1, int workers,
                                 float *dst) const {
  const MelFrontendConfig &c = config_;
  const size_t n_fft = static_cast<size_t>(c.n_fft);
  const size_t n_freq = static_cast<size_t>(n_freq_);
  const size_t n_mels = static_cast<size_t>(c.n_mels);
  const size_t hop = static_cast<size_t>(c.hop_length);
  const int64_t lead = pad_ == Pad::None ? 0 : static_cast<int64_t>(n_fft / 2);
  const int64_t n = static_cast<int64_t>(n_samples);
  const bool emphasis = c.pre_emphasis != 0.0f;
  const bool reflect = pad_ == Pad::Reflect;
  if (t1 <= t0) return;
  // The worker count is also the stride of the loops below, so it must be at least 1.
  workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(workers, t1 - t0)));

  const bool pow2 = pow2_;
  const Norm norm = norm_;
  const float log_floor = c.log_floor;
  // Without a positive configured floor, silence is held at 1e-10, as the logarithm of 0 would be
  // minus infinity.
  const float sentence_floor = c.log_floor > 0.0f ? c.log_floor : 1e-10f;
  // Turns one power spectrum into n_mels log values. Sums run in double and only over each row's
  // stored span.
  auto project = [&](const float *power, float *out) {
    for (size_t m = 0; m < n_mels; ++m) {
      double e = 0.0;
      if (m < first_bin_.size()) {
        const float *w = filterbank_.data() + m * n_freq;
        for (int32_t k = first_bin_[m]; k < end_bin_[m]; ++k) {
          e += static_cast<double>(w[k]) * static_cast<double>(power[k]);
        }
      }
      double v;
      switch (norm) {
        case Norm::SentenceMean:
          // In decibels, which is what lets normalise subtract top_db directly.
          v = 10.0 * std::log10(std::max(static_cast<double>(sentence_floor), e));
          break;
        case Norm::PerUtterance:
        case Norm::Global:
          // The floor makes -10 the lowest possible value.
          v = std::log10(std::max(1e-10, e));
          break;
        default:
          // For per_feature and none, a positive log_floor replaces small energies only with a
          // power-of-two transform; in the other cases the small guard is added to every energy.
          if (pow2 && log_floor > 0.0f) {
            v = std::log(std::max(static_cast<double>(log_floor), e));
          } else {
            v = std::log(e + kLnGuard);
          }
          break;
      }
      out[m] = static_cast<float>(v);
    }
  };

  if (pow2) {
    const PaddedSignal<double> signal{pcm, n, static_cast<double>(c.pre_emphasis), emphasis, reflect, lead};
    // Frames go through the transform a few at a time, side by side in its lanes; each
    // frame's values are those of a transform of its own.
    constexpr int64_t L = fft::kRadix2Lanes;
    // Rounded up, so the last group may be partly filled.
    const int64_t groups = (t1 - t0 + L - 1) / L;
    const int group_workers = static_cast<int>(std::min<int64_t>(workers, groups));
    run_on_threads(group_workers, [&](int w) {
      std::vector<double> frame(n_fft), re(n_fft * L), im(n_fft * L);
      std::vector<float> power(n_freq);
      // Worker w takes groups w, w + group_workers and so on, which covers each group once without
      // any shared counter.
      for (int64_t g = w; g < groups; g += group_workers) {
        const int64_t first = t0 + g * L, count = std::min(L, t1 - first);
        for (int64_t l = 0; l < L; ++l) {
          if (l < count) {
            signal.frame((first + l) * static_cast<int64_t>(hop), n_fft, analysis_window_.data(), frame.data());
          } else {
            std::fill(frame.begin(), frame.end(), 0.0);  // an idle lane of the last group
          }
          // Lanes are interleaved: sample i of all L frames lies side by side, and the results are
          // read back in the same layout.
          for (size_t i = 0; i < n_fft; ++i) re[i * L + static_cast<size_t>(l)] = frame[i];
        }
        // The transform works in place, so the imaginary part still holds the previous group's
        // result and must be cleared each time.
        std::fill(im.begin(), im.end(), 0.0);
        fft::radix2_lanes(re.data(), im.data(), radix2_);
        for (int64_t l = 0; l < count; ++l) {
          for (size_t k = 0; k < n_freq; ++k) {
            const double r = re[k * L + static_cast<size_t>(l)], i = im[k * L + static_cast<size_t>(l)];
            power[k] = static_cast<float>(r * r + i * i);
          }
          project(power.data(), dst + static_cast<size_t>(first + l - t0) * n_mels);
        }
      }
    });
  } else {
    const PaddedSignal<float> signal{pcm, n, c.pre_emphasis, emphasis, reflect, lead};
    std::vector<float> window(n_fft);
    // This path runs in float throughout, so the window is converted once and shared by the
    // workers.
    for (size_t i = 0; i < n_fft; ++i) window[i] = static_cast<float>(analysis_window_[i]);
    run_on_threads(workers, [&](int w) {
      std::vector<float> frame(n_fft), spectrum(2 * n_fft);
      std::vector<float> scratch(fft::mixed_radix_scratch(c.n_fft));
      std::vector<float> power(n_freq);
      for (int64_t t = t0 + w; t < t1; t += workers) {
        signal.frame(t * static_cast<int64_t>(hop), n_fft, window.data(), frame.data());
        fft::mixed_radix(frame.data(), 1, c.n_fft, fft_cos_.data(), fft_sin_.data(), c.n_fft,
                         spectrum.data(), scratch.data());
        // The spectrum alternates real and imaginary parts. The first n_fft / 2 + 1 bins suffice,
        // because a real signal's remaining bins mirror them.
        for (size_t k = 0; k < n_freq; ++k) {
          power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
        }
        project(power.data(), dst + static_cast<size_t>(t - t0) * n_mels);
      }
    });
  }
}

// For single calls; callers that repeat can pass their own workspace and reuse its buffers.
int MelFrontend::compute(const float *pcm, uint64_t n_samples, std::vector<float> &out,
                         int32_t &out_n_mels, int32_t &out_n_frames, int n_threads,
                         int n_out_frames) const {
  MelWorkspace workspace;
  return compute(pcm, n_samples, out, out_n_mels, out_n_frames, n_threads, n_out_frames, workspace);
}

// Produces n_mels rows of out_n_frames columns. An input error returns before the outputs are
// touched. The workspace is written during the call, so calls running at the same time need one
// each.
int MelFrontend::compute(const float *pcm, uint64_t n_samples, std::vector<float> &out,
                         int32_t &out_n_mels, int32_t &out_n_frames, int n_threads,
                         int n_out_frames, MelWorkspace &ws) const {
  int64_t frames = 0;
  int keep = 0;
  if (int st = check_input(pcm, n_samples, n_out_frames, frames, keep)) return st;
  const int workers = worker_count(n_threads, frames, available_processor_count());
  // Every raw value is written before it is read: no clearing.
  ws.raw.resize(static_cast<size_t>(frames) * static_cast<size_t>(config_.n_mels));
  log_mel_frames(pcm, n_samples, 0, frames, workers, ws.raw.data());
  int32_t cols = 0;
  normalise(ws.raw, frames, n_samples, keep, workers, out, cols, ws.rows);
  out_n_mels = config_.n_mels;
  out_n_frames = cols;
  return SONARO_OK;
}

// A plan carries a kept length plus a mean and scale per bin. The other modes need a lower limit,
// a trimmed length or a clamped mean, for which window() has no step.
bool MelFrontend::windows_supported() const { return norm_ == Norm::PerFeature || norm_ == Norm::None; }

// Gathers in advance what window() needs to finish any column. The result is built in a local and
// moved out at the end, so a refused input leaves the caller's plan as it was.
int MelFrontend::plan_windows(const float *pcm, uint64_t n_samples, int n_threads, MelWindowPlan &plan) const {
  if (!windows_supported()) return SONARO_ERR_INVALID_ARGUMENT;
  int64_t frames = 0;
  int keep = 0;
  if (int st = check_input(pcm, n_samples, 0, frames, keep)) return st;
  const size_t n_mels = static_cast<size_t>(config_.n_mels);
  MelWindowPlan p;
  p.pcm = pcm;
  p.n_samples = n_samples;
  p.frames = frames;
  p.workers = worker_count(n_threads, frames, available_processor_count());
  // The frames whose values are kept, as normalise keeps them.
  p.kept = frames;
  // Columns of whole hops: 16000 samples at hop 160 keep 100 of 101 frames.
  if (norm_ == Norm::None && pad_ != Pad::None)
    p.kept = static_cast<int64_t>(std::min<uint64_t>(n_samples / static_cast<uint64_t>(config_.hop_length),
                                                     static_cast<uint64_t>(frames)));
  if (norm_ == Norm::PerFeature) {
    // The statistics over every frame but the constant padding's, summed frame by
    // frame in one order as normalise sums them: two passes over blocks of frames.
    const int64_t N = pad_ == Pad::Constant ? frames - 1 : frames;
    p.kept = N;
    std::vector<double> sum(n_mels, 0.0), spread(n_mels, 0.0);
    p.mean.assign(n_mels, 0.0);
    p.scale.assign(n_mels, 0.0);
    constexpr int64_t kBlockFrames = 1024;
    std::vector<float> block(static_cast<size_t>(std::min(kBlockFrames, std::max<int64_t>(N, 1))) * n_mels);
    // The spread needs the finished mean, so the raw values are computed twice. That costs time
    // but holds at most 1024 frames in memory instead of the whole matrix.
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t b0 = 0; b0 < N; b0 += kBlockFrames) {
        const int64_t b1 = std::min(N, b0 + kBlockFrames);
        log_mel_frames(pcm, n_samples, b0, b1, p.workers, block.data());
        for (int64_t t = b0; t < b1; ++t) {
          const float *v = block.data() + static_cast<size_t>(t - b0) * n_mels;
          if (pass == 0) {
            for (size_t m = 0; m < n_mels; ++m) sum[m] += v[m];
          } else {
            for (size_t m = 0; m < n_mels; ++m) spread[m] += (v[m] - p.mean[m]) * (v[m] - p.mean[m]);
          }
        }
      }
      if (pass == 0)
        for (size_t m = 0; m < n_mels; ++m) p.mean[m] = sum[m] / static_cast<double>(N);
    }
    // Same constant as in normalise, float rounding included. It keeps the division finite for a
    // bin that never changes: its spread is 0 and its output 0.
    const double eps = static_cast<double>(1e-5f);
    for (size_t m = 0; m < n_mels; ++m) {
      const double variance = N > 1 ? spread[m] / static_cast<double>(N - 1) : 0.0;
      p.scale[m] = std::sqrt(variance) + eps;
    }
  }
  plan = std::move(p);
  return SONARO_OK;
}

// Writes n_mels rows of t1 - t0 columns to dst, which must have room for them. With 100 kept
// frames, a window from 95 to 105 gets five computed columns and five of zeros.
void MelFrontend::window(const MelWindowPlan &plan, int64_t t0, int64_t t1, std::vector<float> &scratch,
                         float *dst) const {
  const size_t n_mels = static_cast<size_t>(config_.n_mels);
  const int64_t W = std::max<int64_t>(t1 - t0, 0);
  std::fill(dst, dst + static_cast<size_t>(W) * n_mels, 0.0f);
  // Frames past the kept ones stay 0, as in compute's output.
  const int64_t a = std::max<int64_t>(t0, 0), b = std::min(t1, plan.kept);
  const bool per_feature = norm_ == Norm::PerFeature;
  // Up to a thousand frames at a time (half a megabyte of raw values at 128 bins): each
  // piece starts and joins its own workers, which costs more than the frames of a
  // smaller piece take to compute on a busy machine.
  constexpr int64_t kPiece = 1024;
  scratch.resize(static_cast<size_t>(std::min(kPiece, b - a)) * n_mels);
  for (int64_t p0 = a; p0 < b; p0 += kPiece) {
    const int64_t p1 = std::min(b, p0 + kPiece);
    log_mel_frames(plan.pcm, plan.n_samples, p0, p1, plan.workers, scratch.data());
    for (size_t m = 0; m < n_mels; ++m) {
      // Raw values lie frame by frame but the output row by row, so each piece is transposed here,
      // starting at its own column in the row.
      float *row = dst + m * static_cast<size_t>(W) + static_cast<size_t>(p0 - t0);
      for (int64_t t = p0; t < p1; ++t) {
        const float v = scratch[static_cast<size_t>(t - p0) * n_mels + m];
        row[t - p0] = per_feature ? static_cast<float>((v - plan.mean[m]) / plan.scale[m]) : v;
      }
    }
  }
}

// Transposes the raw matrix (T frames of n_mels values) into n_mels rows of `cols` values and
// normalises each row. Limits taken from the whole matrix are found first, after which the rows
// are independent and can be shared among workers.
void MelFrontend::normalise(const std::vector<float> &mel, int64_t frames, uint64_t n_samples,
                            int keep, int workers, std::vector<float> &out,
                            int32_t &out_frames, std::vector<std::vector<float>> &kept_rows) const {
  const size_t n_mels = static_cast<size_t>(config_.n_mels);
  const size_t T = static_cast<size_t>(frames);
  const bool trims = norm_ == Norm::PerUtterance || norm_ == Norm::Global;
  const size_t cols = trims ? static_cast<size_t>(keep) : T;

  // Values that need the whole matrix: maxima, which do not depend on the order.
  float ceiling = 0.0f;  // per_utterance, global
  float lowest = -std::numeric_limits<float>::infinity();  // sentence_mean with top_db
  if (norm_ == Norm::Global) {
    // Despite its name this is a lower limit: finish_row raises smaller values to it.
    ceiling = config_.global_log_mel_max - 8.0f;
  } else if (norm_ == Norm::PerUtterance) {
    float mx = -std::numeric_limits<float>::infinity();
    // Frames are stored one after another, so the first cols * n_mels values are exactly the kept
    // frames and a dropped one cannot affect the maximum.
    for (size_t i = 0; i < cols * n_mels; ++i) mx = std::max(mx, mel[i]);
    // With a maximum of 0.5 the limit is -7.5, and the output then runs from (-7.5 + 4) / 4 =
    // -0.875 to 1.125.
    ceiling = mx - 8.0f;
  } else if (norm_ == Norm::SentenceMean && config_.top_db > 0.0f && !mel.empty()) {
    float mx = -std::numeric_limits<float>::infinity();
    for (float v : mel) mx = std::max(mx, v);
    // If top_db is not positive, the limit stays at minus infinity and the clamp in finish_row
    // changes nothing.
    lowest = mx - config_.top_db;
  }
  // "none" keeps the columns of whole hops only, unless nothing was padded.
  size_t live = T;
  if (norm_ == Norm::None && pad_ != Pad::None) {
    live = static_cast<size_t>(std::min<uint64_t>(n_samples / static_cast<uint64_t>(config_.hop_length), T));
  }
  // per_feature statistics leave out the frame that constant padding adds.
  const size_t N = pad_ == Pad::Constant ? T - 1 : T;
  const double eps = static_cast<double>(1e-5f);

  // Turns one row of raw values (T of them) into its output row (cols of them).
  auto finish_row = [&](float *v, float *dst) {
    switch (norm_) {
      case Norm::PerUtterance:
      case Norm::Global:
        for (size_t t = 0; t < cols; ++t) dst[t] = (std::max(v[t], ceiling) + 4.0f) * 0.25f;
        return;
      case Norm::SentenceMean: {
        double sum = 0.0;
        for (size_t t = 0; t < T; ++t) {
          // Clamping comes before the sum, so the mean is that of the limited values. It
          // overwrites the worker's copy of the row, not the raw matrix.
          v[t] = std::max(v[t], lowest);
          sum += v[t];
        }
        const double mean = sum / static_cast<double>(T);
        for (size_t t = 0; t < T; ++t) dst[t] = static_cast<float>(v[t] - mean);
        return;
      }
      case Norm::None:
        // Columns from `live` on keep the zeros that `out` was filled with.
        std::copy_n(v, live, dst);
        return;
      case Norm::PerFeature: {
        double sum = 0.0;
        for (size_t t = 0; t < N; ++t) sum += v[t];
        // The order of summation matches plan_windows, frame 0 upwards in double, so that both
        // routes normalise with the same statistics.
        const double mean = sum / static_cast<double>(N);
        double spread = 0.0;
        for (size_t t = 0; t < N; ++t) spread += (v[t] - mean) * (v[t] - mean);
        // A single frame has no spread: its variance is 0 rather than 0/0.
        const double variance = N > 1 ? spread / static_cast<double>(N - 1) : 0.0;
        const double scale = std::sqrt(variance) + eps;
        for (size_t t = 0; t < N; ++t) dst[t] = static_cast<float>((v[t] - mean) / scale);
        return;
      }
    }
  };

  // Rows go out in blocks of 16, one cache line of each frame's values; every row is
  // finished by one worker in one fixed order, so the thread count changes nothing.
  out.assign(n_mels * cols, 0.0f);
  constexpr size_t kBlock = 16;
  // Rounded up: 80 bins make 5 blocks, and 100 make 7, the last holding 4 rows.
  const size_t blocks = (n_mels + kBlock - 1) / kBlock;
  const int block_workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), blocks));
  // Has to grow before the threads start, since resizing while workers hold references to their
  // entries would invalidate them. It never shrinks, so buffers carry over to the next call.
  if (kept_rows.size() < static_cast<size_t>(block_workers)) kept_rows.resize(static_cast<size_t>(block_workers));
  run_on_threads(block_workers, [&](int w) {
    std::vector<float> &rows = kept_rows[static_cast<size_t>(w)];
    rows.resize(kBlock * T);  // every value is written before it is read
    for (size_t b = static_cast<size_t>(w); b < blocks; b += static_cast<size_t>(block_workers)) {
      const size_t m0 = b * kBlock;
      const size_t count = std::min(kBlock, n_mels - m0);
      // Gathers each bin's values over time into one contiguous row, which finish_row then reads
      // in order.
      for (size_t t = 0; t < T; ++t) {
        const float *src = mel.data() + t * n_mels + m0;
        for (size_t j = 0; j < count; ++j) rows[j * T + t] = src[j];
      }
      for (size_t j = 0; j < count; ++j) finish_row(rows.data() + j * T, out.data() + (m0 + j) * cols);
    }
  });
  out_frames = static_cast<int32_t>(cols);
}

}  // namespace sonaro
