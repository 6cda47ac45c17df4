// Host inputs of the granite encoders: stacked pairs of log-mel frames, the block
// attention's position rows and the key mask of a partly filled last block.

#include <algorithm>
#include <cmath>

#include <ggml-backend.h>

#include "blocks/conformer.h"
#include "blocks/support.h"
#include "frontend/mel.h"
#include "sonaro.h"

namespace sonaro::granite_conformer {

using blocks::engine_log;

namespace {

// The input flag makes the graph allocator place the tensor up front, so that data can be set
// before the graph runs.
ggml_tensor *input(ggml_tensor *t, const char *name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// A tensor the graph does not use may get no buffer from the allocator; such a tensor is skipped.
void upload(ggml_tensor *t, const void *data, size_t bytes) {
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

}  // namespace

// Splits T frames into blocks of c, rounding up. T = 450 and c = 200 give 3 blocks, 50 frames in
// the last and 150 of padding; T = 400 gives 2 full blocks and no zero_pad tensor. Expects c and T
// to be at least 1. The tensors have no data until upload_utterance_inputs runs.
UtteranceInputs utterance_inputs(ggml_context *ctx, int64_t input_dim, int64_t hidden, int32_t context, int32_t T) {
  UtteranceInputs in;
  const int32_t c = context, nb = (T + c - 1) / c;
  in.context = c;
  in.length = T;
  in.n_blocks = nb;
  in.last_len = T - c * (nb - 1);
  in.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, input_dim, T), "enc.mel_in");
  in.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * static_cast<int64_t>(c) - 1), "enc.pos_rows");
  in.key_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c, c, nb), "enc.last_block_mask");
  const int64_t extra = static_cast<int64_t>(nb) * c - T;
  if (extra > 0) in.zero_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, extra), "enc.zero_pad");
  return in;
}

// Must run after the graph's buffers are allocated, since upload skips tensors without one. The
// features must fit mel_in, input_dim x T floats.
void upload_utterance_inputs(const UtteranceInputs &in, const float *features, size_t feature_bytes,
                             int32_t max_pos_emb) {
  const int32_t c = in.context;
  upload(in.mel_in, features, feature_bytes);
  const std::vector<int32_t> rows = relative_position_rows(c, max_pos_emb);
  upload(in.pos_rows, rows.data(), rows.size() * sizeof(int32_t));
  const size_t slice = static_cast<size_t>(c) * c;
  // The mask is added to attention scores: 0 keeps a key and -INFINITY removes it. Every block but
  // the last is full, so only the final c x c slice can differ from zero.
  std::vector<float> mask(slice * static_cast<size_t>(in.n_blocks), 0.0f);
  if (in.last_len > 0 && in.last_len < c) {
    const std::vector<float> last = block_key_mask(c, in.last_len);
    std::copy(last.begin(), last.end(), mask.end() - static_cast<int64_t>(slice));
  }
  upload(in.key_mask, mask.data(), mask.size() * sizeof(float));
  if (in.zero_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(in.zero_pad)), 0.0f);
    upload(in.zero_pad, zeros.data(), zeros.size() * sizeof(float));
  }
}

// Turns the mel buffer, stored bin by bin, into rows of 2 x num_mels values, each holding two
// consecutive frames. An odd last frame is dropped: 101 frames give 50 rows.
int stack_frame_pairs(const MelFrontend &frontend, int32_t num_mels, const float *samples, int64_t count,
                      int n_threads, std::vector<float> &out, int32_t &out_frames, const char *owner) {
  if (samples == nullptr || count < 1 || num_mels < 1) return SONARO_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t rows = 0, cols = 0;
  if (int st = frontend.compute(samples, static_cast<uint64_t>(count), mel, rows, cols, n_threads, 0)) return st;
  int64_t frames = cols;
  if (frames % 2 != 0) --frames;
  if (frames < 2) return SONARO_ERR_INVALID_ARGUMENT;
  // The distance between bins comes from the buffer size, as a bin may hold more columns than the
  // frames reported.
  const int64_t stride = static_cast<int64_t>(mel.size()) / num_mels;
  if (stride < 1 || stride < frames || rows != num_mels) {
    engine_log(3, "%s: mel buffer stride (%d) < expected frames (%d)", owner, static_cast<int>(stride),
               static_cast<int>(frames));
    return SONARO_ERR_GGUF_LOAD;
  }
  const int64_t T = frames / 2, M = num_mels;
  out.assign(static_cast<size_t>(T * 2 * M), 0.0f);
  // With M = 80, t = 1, half = 1 and m = 0 this writes out[240] from mel[3], the second frame of
  // the second pair.
  for (int64_t t = 0; t < T; ++t)
    for (int64_t half = 0; half < 2; ++half)
      for (int64_t m = 0; m < M; ++m) out[static_cast<size_t>((t * 2 + half) * M + m)] = mel[m * stride + 2 * t + half];
  out_frames = static_cast<int32_t>(T);
  return SONARO_OK;
}

// Lists table rows for the offsets c - 1 down to 1 - c, centred on max_pos_emb: c = 3 and
// max_pos_emb = 10 give 12, 11, 10, 9, 8. The 2c - 1 entries match the size of pos_rows.
std::vector<int32_t> relative_position_rows(int32_t c, int32_t max_pos_emb) {
  std::vector<int32_t> rows;
  for (int32_t k = 0; k <= 2 * c - 2; ++k) rows.push_back(max_pos_emb + std::clamp(c - 1 - k, -c, c));
  return rows;
}

// Each query row blocks the keys from L on: c = 4 and L = 3 give 0, 0, 0, -INFINITY in all four
// rows. Rows of padded queries still keep real keys, so their softmax stays finite. L = 0 or L = c
// leaves the mask all zero.
std::vector<float> block_key_mask(int32_t c, int32_t L) {
  std::vector<float> mask(static_cast<size_t>(c) * c, 0.0f);
  if (L > 0 && L < c)
    for (int32_t q = 0; q < c; ++q)
      std::fill(mask.begin() + static_cast<int64_t>(q) * c + L, mask.begin() + static_cast<int64_t>(q + 1) * c,
                -INFINITY);
  return mask;
}

}  // namespace sonaro::granite_conformer
