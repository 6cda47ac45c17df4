// Log-mel front-end: mono PCM to a matrix of log-mel features, one row per mel band
// and one column per analysis frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/fft.h"

namespace sonaro {

struct MelFrontendConfig {
  int32_t sample_rate = 0;
  int32_t n_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  float pre_emphasis = 0.0f;  // 0 switches it off
  float f_min = 0.0f;         // band edges of a computed filterbank, Hz
  float f_max = 0.0f;
  std::string pad_mode = "reflect";         // "reflect" (and any other), "constant", "none"
  std::string window = "hann_symmetric";    // "hann_periodic", "hamming_periodic", else symmetric Hann
  std::string normalize = "per_feature";    // "per_feature" (and any other), "per_utterance",
                                            // "global", "sentence_mean", "none"
  float global_log_mel_max = 1.5f;
  std::vector<float> mel_filterbank;  // n_mels rows of n_fft/2 + 1 weights; empty: computed
  float log_floor = 0.0f;
  float top_db = 0.0f;
  std::vector<float> window_samples;  // empty: computed
  bool ceil_frame_count = false;
};

// Why a configuration cannot build a front-end, or an empty text when it can: sizes
// that are not positive, a window longer than the frame, a ready-made filterbank of
// the wrong size, band edges of a computed filterbank that leave no band (f_min below
// 0, not below f_max, or f_max above half the sample rate).
std::string check_mel_frontend_config(const MelFrontendConfig &config);

// What compute's values of an input need from the whole input, so that any window of
// its frames can be computed alone (MelFrontend::plan_windows). The samples are not
// copied: they must outlive the plan.
struct MelWindowPlan {
  const float *pcm = nullptr;
  uint64_t n_samples = 0;
  int64_t frames = 0;  // compute's out_n_frames
  int64_t kept = 0;    // frames with values; the later ones are 0
  int workers = 1;
  std::vector<double> mean, scale;  // per_feature: per band
};

// Memory that compute keeps between the calls of one caller: the raw values and the
// rows the normalisation works on. Repeated calls on long inputs (a long recording's
// blocks) then reuse it instead of mapping fresh pages each time.
struct MelWorkspace {
  std::vector<float> raw;
  std::vector<std::vector<float>> rows;  // one per worker
};

class MelFrontend {
 public:
  // Throws std::invalid_argument when check_mel_frontend_config refuses the config.
  explicit MelFrontend(const MelFrontendConfig &config);

  const MelFrontendConfig &config() const { return config_; }
  int32_t n_freq() const { return n_freq_; }
  const std::vector<double> &analysis_window() const { return analysis_window_; }
  const std::vector<float> &filterbank() const { return filterbank_; }
  const std::vector<int32_t> &first_bin() const { return first_bin_; }
  const std::vector<int32_t> &end_bin() const { return end_bin_; }

  // Frames that compute produces for n_samples before any trimming, truncated to 32 bits.
  int32_t frame_count(uint64_t n_samples) const;

  // Features of pcm[0 .. n_samples), row by row (element [m][t] at m * out_n_frames + t).
  // n_threads below 1 means the processors available, at most 8. n_out_frames is the
  // number of frames kept by "per_utterance" and "global" (0 or less: all but the last).
  // Returns SONARO_OK, or SONARO_ERR_INVALID_ARGUMENT when the input is refused (a
  // null pcm, too few samples or frames for the padding, the normalisation or
  // n_out_frames, or more frames than 32 bits count); out and the shape are then unchanged.
  int compute(const float *pcm, uint64_t n_samples, std::vector<float> &out,
              int32_t &out_n_mels, int32_t &out_n_frames, int n_threads,
              int n_out_frames) const;
  // The same values, written into out's own memory, with the raw values and the
  // normalisation's rows kept in `workspace` for the next call.
  int compute(const float *pcm, uint64_t n_samples, std::vector<float> &out,
              int32_t &out_n_mels, int32_t &out_n_frames, int n_threads,
              int n_out_frames, MelWorkspace &workspace) const;

  // Whether the normalisation lets frames be computed window by window ("per_feature"
  // and "none": every other one reads the whole matrix per value).
  bool windows_supported() const;
  // The plan of pcm's windows: compute's checks and frame count, and for "per_feature"
  // the per-band mean and spread over the whole input (two passes over its frames in
  // blocks, summed in compute's order). SONARO_OK, or SONARO_ERR_INVALID_ARGUMENT for
  // an input compute refuses or a normalisation without windows; plan then unchanged.
  int plan_windows(const float *pcm, uint64_t n_samples, int n_threads, MelWindowPlan &plan) const;
  // Frames [t0, t1) of the planned input, n_mels rows of t1 - t0 values into dst, each
  // the value compute gives it (frames outside 0 .. plan.frames are 0). `scratch`
  // holds the raw values between calls.
  void window(const MelWindowPlan &plan, int64_t t0, int64_t t1, std::vector<float> &scratch, float *dst) const;

  // Workers for T frames: an explicit count is capped at the processors available,
  // a count below 1 means min(8, processors); never more workers than frames.
  static int worker_count(int n_threads, int64_t frames, int processors);

 private:
  enum class Pad { Reflect, Constant, None };
  enum class Norm { PerFeature, PerUtterance, Global, SentenceMean, None };

  uint64_t frame_count_wide(uint64_t n_samples) const;
  // compute's refusals; the raw frame count and the frames kept by the trimming
  // normalisations.
  int check_input(const float *pcm, uint64_t n_samples, int n_out_frames, int64_t &frames, int &keep) const;
  // Log-mel values of frames [t0, t1), frame by frame (n_mels each) into dst.
  void log_mel_frames(const float *pcm, uint64_t n_samples, int64_t t0, int64_t t1, int workers, float *dst) const;
  void normalise(const std::vector<float> &mel, int64_t frames, uint64_t n_samples, int keep,
                 int workers, std::vector<float> &out, int32_t &out_frames,
                 std::vector<std::vector<float>> &rows) const;

  MelFrontendConfig config_;
  int32_t n_freq_ = 0;
  std::vector<double> analysis_window_;
  std::vector<float> filterbank_;
  std::vector<int32_t> first_bin_;
  std::vector<int32_t> end_bin_;
  std::vector<float> fft_cos_;
  std::vector<float> fft_sin_;
  fft::Radix2Plan radix2_;  // power-of-two lengths only
  Pad pad_ = Pad::Reflect;
  Norm norm_ = Norm::PerFeature;
  bool pow2_ = false;
};

}  // namespace sonaro
