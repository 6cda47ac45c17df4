#pragma once

// The qwen3_asr audio encoder: log-mel frames cut into chunks of 2 x n_window frames,
// a convolution stem that downsamples each chunk eightfold in time (run in passes of
// at most 512 chunks), sinusoidal positions that restart in every chunk, and a
// transformer over the rows of all chunks with a two-layer projection to the decoder's
// width.

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "ggml.h"

namespace sonaro::qwen3_asr {

class QwenAsrSession;

struct EncoderChunkPlan {
  int32_t n_mel_frames = 0;
  int32_t chunk_frames = 0;
  int32_t n_chunks = 0;
  int32_t last_chunk_frames = 0;
  int32_t per_chunk_out = 0;
  int32_t last_chunk_out = 0;
  int32_t padded_out = 0;
  int32_t T_enc = 0;
  int32_t whole_out = 0;
};

EncoderChunkPlan plan_encoder_chunks(int32_t n_mel_frames, const QwenAsrHParams &hp);

// features [n_mels rows][n_frames] into n_chunks x num_mel_bins x chunk_frames floats
// ([chunk][mel][frame], the last chunk's tail zero), at slot offset `first_slot`.
void pack_chunks(const float *features, int32_t n_frames, const EncoderChunkPlan &plan, const QwenAsrHParams &hp,
                 float *out);

// count rows of dim values; zero when dim < 1, count < 1 or dim odd.
std::vector<float> sinusoid_positions(int32_t dim, int32_t count, double base);

struct SubsampleGraph {
  ggml_tensor *mel_in = nullptr;
  ggml_tensor *out = nullptr;
  ggml_cgraph *graph = nullptr;
};
SubsampleGraph build_subsample_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp, int n);

// The stem over n_chunks packed chunks into out (n_chunks x per_chunk_out x d_model
// floats): 0, 4, 7 or 8.
sonaro_status run_subsample(QwenAsrSession &session, const QwenAsrModel &model, const float *packed, int32_t n_chunks,
                            std::vector<float> &out);

struct EncoderGraph {
  ggml_tensor *subsample_in = nullptr;
  ggml_tensor *pos_in = nullptr;
  ggml_tensor *out = nullptr;
  ggml_tensor *dump_pos_add = nullptr, *dump_block0 = nullptr, *dump_block_last = nullptr, *dump_ln_post = nullptr;
  ggml_cgraph *graph = nullptr;
  EncoderChunkPlan plan;
};
EncoderGraph build_encoder_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const EncoderChunkPlan &plan, bool use_flash);

struct BatchedEncoderGraph {
  ggml_tensor *subsample_in = nullptr, *pos_in = nullptr, *mask_in = nullptr, *out = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t n = 0, M = 0, b = 0, S = 0;
};
void build_encoder_graph_batched(BatchedEncoderGraph &out, ggml_context *ctx, const QwenAsrWeights &w,
                                 const QwenAsrHParams &hp, int M, int n, bool flash);

ggml_tensor *encoder_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *mask, const EncoderBlockWeights &b,
                           int d_model, int n_heads, bool use_flash);

}  // namespace sonaro::qwen3_asr
