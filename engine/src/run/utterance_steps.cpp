/*
 * Sizes a batch's per-utterance feature lists and times the parallel loop that runs its feature
 * steps.
 */
#include "run/utterance_steps.h"

#include <algorithm>

#include "ggml.h"
#include "run/parallel_for.h"

namespace sonaro {

void BatchFeatures::resize(int count) {
  const size_t n = static_cast<size_t>(std::max(count, 0));
  values.assign(n, {});
  frames.assign(n, 0);
  rows.assign(n, 0);
}

int32_t BatchFeatures::max_frames() const {
  return frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
}

// An empty batch is not uneven.
bool BatchFeatures::uneven() const {
  const int32_t T = max_frames();
  return std::any_of(frames.begin(), frames.end(), [T](int32_t f) { return f != T; });
}

bool run_feature_steps(int count, int n_threads, const FeatureStep &step, int64_t &mel_us) {
  const int64_t t0 = ggml_time_us();
  const bool ok = parallel_for_all(count, n_threads, step);
  // Replaces mel_us with elapsed time, not a sum over workers, even when a step failed.
  mel_us = ggml_time_us() - t0;
  return ok;
}

}  // namespace sonaro
