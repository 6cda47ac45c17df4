// The encoder input: log-mel frames, each followed by its time derivative, two
// consecutive frames to a row.

#include <algorithm>
#include <climits>

#include "arch/granite5_ctc/model.h"
#include "core/log.h"

namespace sonaro::granite5_ctc {

// The checks all come before the two outputs are written, so a caller never sees half a result.
// The front end returns one line of F values per mel band, and the loop at the end turns that
// layout into rows by time.
int stack_features(const MelFrontend &frontend, const Granite5CtcHParams &hp, const float *samples, int64_t count,
                   int n_threads, std::vector<float> &out, int32_t &out_frames) {
  if (samples == nullptr || count <= 0 || hp.hop_length < 1 || hp.stack_factor < 1) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t frames = count / hp.hop_length;
  // Leaves room for the rounding up below, so that F still fits the 32-bit count the front end
  // takes.
  if (frames <= 0 || frames > INT32_MAX - hp.stack_factor) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t sf = hp.stack_factor;
  // Rounded up to whole rows: 101 frames with a stack_factor of 2 give F = 102 and 51 rows.
  const int64_t F = (frames + sf - 1) / sf * sf;
  // The padded copy lets the front end produce the frames of the last, incomplete row.
  const int64_t need = static_cast<int64_t>(hp.hop_length) * (F - 1) + 1;
  std::vector<float> padded;
  const float *pcm = samples;
  int64_t n = count;
  // True only when F was rounded up. With a hop of 160, 16160 samples make 101 frames, F is 102
  // and need is 16161, so one zero is added.
  if (count < need) {
    padded.assign(static_cast<size_t>(need), 0.0f);
    std::copy(samples, samples + count, padded.begin());
    pcm = padded.data();
    n = need;
  }
  std::vector<float> mel;
  int32_t rows = 0, cols = 0;
  if (int st = frontend.compute(pcm, static_cast<uint64_t>(n), mel, rows, cols, n_threads, static_cast<int>(F)))
    return st;
  if (rows != hp.num_mels || cols != F) {
    engine_log(3, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", rows, cols, hp.num_mels,
               static_cast<int>(F));
    return SONARO_ERR_GGUF_LOAD;
  }
  const int64_t M = hp.num_mels;
  const int64_t w = hp.deltas ? 2 * M : M;
  if (sf * w != hp.input_dim) {
    engine_log(3, "granite5_ctc: stacked width %d != encoder input_dim %d", static_cast<int>(sf * w), hp.input_dim);
    return SONARO_ERR_GGUF_LOAD;
  }
  const int64_t Ts = F / sf;
  if (Ts < 1) return SONARO_ERR_INVALID_ARGUMENT;
  out.resize(static_cast<size_t>(Ts * hp.input_dim));
  for (int64_t t = 0; t < F; ++t) {
    // Frame t lands in row t / sf, at slot t % sf: with a factor of 2, frame 5 fills the second
    // half of row 2.
    float *row = out.data() + (t / sf) * hp.input_dim + (t % sf) * w;
    // The neighbours are clamped at both ends, so the first delta is (x[1] - x[0]) / 2, and a
    // single frame gets a delta of 0.
    const int64_t next = std::min(t + 1, F - 1), prev = std::max<int64_t>(t - 1, 0);
    for (int64_t m = 0; m < M; ++m) {
      const float *x = mel.data() + m * F;
      row[m] = x[t];
      if (hp.deltas) row[M + m] = (x[next] - x[prev]) * 0.5f;
    }
  }
  out_frames = static_cast<int32_t>(Ts);
  return SONARO_OK;
}

}  // namespace sonaro::granite5_ctc
