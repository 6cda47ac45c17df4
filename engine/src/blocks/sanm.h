// SAN-M encoder blocks: self-attention whose values also feed a feed-forward
// sequential memory (a depthwise convolution along time), with pre-norm residuals.
#pragma once

#include <cstdint>
#include <vector>

#include <ggml.h>

namespace sonaro {

struct SanmLayerWeights {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;  // optional
  ggml_tensor* qkv_w = nullptr;    // [input width, 3 d_model]
  ggml_tensor* qkv_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* fsmn_w = nullptr;  // [kernel, 1, d_model]
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;  // optional
  ggml_tensor* ff_w1 = nullptr;
  ggml_tensor* ff_b1 = nullptr;
  ggml_tensor* ff_w2 = nullptr;
  ggml_tensor* ff_b2 = nullptr;
};

struct SanmAttentionParams {
  int32_t n_head = 0;
  int32_t d_model = 0;
  int32_t fsmn_kernel = 0;
  ggml_tensor* attn_bias = nullptr;  // added to the scores
  ggml_tensor* fsmn_mask = nullptr;  // multiplies the memory's input
  bool flash = false;                // only without an attention bias
};

// ggml_norm(x, 1e-12) * weight (+ bias).
ggml_tensor* sanm_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* fsmn_memory_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int kernel_width,
                               ggml_tensor* mask);
ggml_tensor* sanm_self_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmAttentionParams& p);
ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w);
ggml_tensor* sanm_encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                const SanmAttentionParams& p);
ggml_tensor* sanm_encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                      const SanmAttentionParams& p);
// Resizes the table to count x dim zeros and fills rows for positions 1 .. count.
void sinusoidal_positions(std::vector<float>& table, int dim, int count);

// Load-time check of one layer for inputs `input_width` wide: 0, or 4 after a
// level-3 message (an even memory kernel width among them).
int sanm_check_layer(const SanmLayerWeights& w, const SanmAttentionParams& p, int64_t input_width, const char* owner);

}  // namespace sonaro
