// Host inputs of the granite encoders: stacked pairs of log-mel frames, the block
// attention's position rows and the key mask of a partly filled last block.

#include <algorithm>
#include <cmath>

#include "blocks/conformer.h"
#include "blocks/support.h"
#include "frontend/mel.h"
#include "sonaro.h"

namespace sonaro::granite_conformer {

using blocks::engine_log;

int stack_frame_pairs(const MelFrontend &frontend, int32_t num_mels, const float *samples, int64_t count,
                      int n_threads, std::vector<float> &out, int32_t &out_frames, const char *owner) {
  if (samples == nullptr || count < 1 || num_mels < 1) return SONARO_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t rows = 0, cols = 0;
  if (int st = frontend.compute(samples, static_cast<uint64_t>(count), mel, rows, cols, n_threads, 0)) return st;
  int64_t frames = cols;
  if (frames % 2 != 0) --frames;
  if (frames < 2) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t stride = static_cast<int64_t>(mel.size()) / num_mels;
  if (stride < 1 || stride < frames || rows != num_mels) {
    engine_log(3, "%s: mel buffer stride (%d) < expected frames (%d)", owner, static_cast<int>(stride),
               static_cast<int>(frames));
    return SONARO_ERR_GGUF_LOAD;
  }
  const int64_t T = frames / 2, M = num_mels;
  out.assign(static_cast<size_t>(T * 2 * M), 0.0f);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t half = 0; half < 2; ++half)
      for (int64_t m = 0; m < M; ++m) out[static_cast<size_t>((t * 2 + half) * M + m)] = mel[m * stride + 2 * t + half];
  out_frames = static_cast<int32_t>(T);
  return SONARO_OK;
}

std::vector<int32_t> relative_position_rows(int32_t c, int32_t max_pos_emb) {
  std::vector<int32_t> rows;
  for (int32_t k = 0; k <= 2 * c - 2; ++k) rows.push_back(max_pos_emb + std::clamp(c - 1 - k, -c, c));
  return rows;
}

std::vector<float> block_key_mask(int32_t c, int32_t L) {
  std::vector<float> mask(static_cast<size_t>(c) * c, 0.0f);
  if (L > 0 && L < c)
    for (int32_t q = 0; q < c; ++q)
      std::fill(mask.begin() + static_cast<int64_t>(q) * c + L, mask.begin() + static_cast<int64_t>(q + 1) * c,
                -INFINITY);
  return mask;
}

}  // namespace sonaro::granite_conformer
