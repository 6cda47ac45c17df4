#pragma once

// The two phases of a batch run built from per-utterance steps: a feature step for
// every utterance on several threads, then the batched encoder, whose output the
// encode driver (batch_drivers.h) hands to an encode step utterance by utterance.
// Each architecture writes its steps as small function objects over the run's own
// variables.

#include <cstdint>
#include <functional>
#include <vector>

namespace sonaro {

// The per-utterance lists the feature steps fill. They are sized for the whole batch
// before the parallel phase, so that each step writes only its own entries.
struct BatchFeatures {
  std::vector<std::vector<float>> values;  // one feature list per utterance
  std::vector<int32_t> frames;             // frame count per utterance
  std::vector<int32_t> rows;               // features per frame (mel count) per utterance

  void resize(int count);
  int32_t max_frames() const;
  // Whether some utterance has fewer frames than the longest.
  bool uneven() const;
};

// Whether utterance i of a batch has samples at all.
inline bool has_samples(const float *const *pcm, const int *n, int i) {
  return pcm != nullptr && n != nullptr && pcm[i] != nullptr && n[i] >= 1;
}

using FeatureStep = std::function<bool(int index)>;

// Phase one: step(i) for every utterance on n_threads workers (below 1: the
// processors available). Whether every step succeeded; the wall time in mel_us.
bool run_feature_steps(int count, int n_threads, const FeatureStep &step, int64_t &mel_us);

}  // namespace sonaro
