// Conformer encoder blocks: the convolutional subsampling front, one complete
// conformer layer (macaron feed-forward halves, relative-position self-attention,
// convolution module) and the Shaw block attention of the granite encoders.
#pragma once

#include <cstdint>
#include <vector>

#include <ggml.h>

namespace sonaro {
class MelFrontend;
}

namespace sonaro::conformer {

// The tensors of one layer, in slot order (39 slots; biases may be null).
struct LayerWeights {
  ggml_tensor* ff1_norm_w = nullptr;
  ggml_tensor* ff1_norm_b = nullptr;
  ggml_tensor* ff1_w1 = nullptr;
  ggml_tensor* ff1_b1 = nullptr;
  ggml_tensor* ff1_w2 = nullptr;
  ggml_tensor* ff1_b2 = nullptr;
  ggml_tensor* att_norm_w = nullptr;
  ggml_tensor* att_norm_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* pos_w = nullptr;
  ggml_tensor* pos_bias_u = nullptr;  // [d_model / n_heads, n_heads]
  ggml_tensor* pos_bias_v = nullptr;
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* pw1_w = nullptr;  // [1, d_model, 2 d_model]
  ggml_tensor* pw1_b = nullptr;
  ggml_tensor* dw_w = nullptr;  // [kernel, 1, d_model]
  ggml_tensor* dw_b = nullptr;
  ggml_tensor* pw2_w = nullptr;  // [1, d_model, d_model]
  ggml_tensor* pw2_b = nullptr;
  ggml_tensor* bn_scale = nullptr;  // folded batch norm
  ggml_tensor* bn_shift = nullptr;
  ggml_tensor* conv_ln_w = nullptr;
  ggml_tensor* conv_ln_b = nullptr;
  ggml_tensor* ff2_norm_w = nullptr;
  ggml_tensor* ff2_norm_b = nullptr;
  ggml_tensor* ff2_w1 = nullptr;
  ggml_tensor* ff2_b1 = nullptr;
  ggml_tensor* ff2_w2 = nullptr;
  ggml_tensor* ff2_b2 = nullptr;
  ggml_tensor* out_norm_w = nullptr;
  ggml_tensor* out_norm_b = nullptr;
};
static_assert(sizeof(LayerWeights) == 39 * sizeof(ggml_tensor*));

// Convolution switches of the subsampling front, copied into every layer config.
struct PreEncodeConfig {
  bool direct_pointwise = false;          // layers: pointwise convolutions as matrix products
  bool conv0_direct = false;              // first subsampling convolution through the direct 2-D kernel
  bool direct_depthwise = false;          // layers: direct depthwise kernel
  bool subsampling_direct_depthwise = false;
  bool causal_padding = false;
  bool extent_masks = false;
  bool pointwise_im2col_f32 = false;      // subsampling pointwise convolutions through an F32 im2col
  // Output frames per slice of the channels-innermost subsampling of one input (0:
  // chosen from the activation size; the values do not depend on it).
  int32_t slice_frames = 0;
};
static_assert(sizeof(PreEncodeConfig) == 12);

// Element type code meaning "F16 unless the key weight is F32".
inline constexpr int32_t kAutoKvType = 43;

struct LayerConfig {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t conv_kernel = 0;
  int32_t flash_kv_type = kAutoKvType;
  bool flash = false;
  PreEncodeConfig switches;
  int32_t att_left = -1;
  int32_t att_right = -1;
  int32_t att_context_style = 0;  // 0 regular, 1 chunked-limited, 2 chunked-limited with right context
  int32_t att_chunk = 0;
  int32_t att_window_pad = 0;
  int32_t att_window = 0;
  ggml_tensor* att_mask = nullptr;
  ggml_tensor* pad_mask = nullptr;
  int32_t conv_pad_left = -1;
  int32_t conv_pad_right = -1;
  ggml_tensor* conv_valid_mask = nullptr;
  int32_t conv_norm = 0;  // 1: layer norm; otherwise the folded batch norm
  ggml_tensor* att_cache = nullptr;
  ggml_tensor* att_cache_out = nullptr;
  ggml_tensor* conv_cache = nullptr;
  ggml_tensor* conv_cache_out = nullptr;
  ggml_tensor* k_cache = nullptr;
  ggml_tensor* v_cache = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;  // already projected positions [head, P, n_heads]
  ggml_cgraph* cache_graph = nullptr;
  // Full self-attention without masks: queries per block of the position scores
  // (each block's [P, rows, heads] scores live only until its attention is taken),
  // 0 for all queries at once. The values are the same either way.
  int32_t att_query_block = 0;
};

// Stage observer of build_layer: called with "after_ff1", "after_attn", "after_conv",
// "after_ff2" and "out".
struct LayerTap {
  void (*callback)(void* user_data, const char* stage, ggml_tensor* t) = nullptr;
  void* user_data = nullptr;
};

struct PreEncodeWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;  // depthwise
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;  // pointwise
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv5_w = nullptr;  // depthwise
  ggml_tensor* conv5_b = nullptr;
  ggml_tensor* conv6_w = nullptr;  // pointwise
  ggml_tensor* conv6_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

// Input masks pre_encode creates for the caller to fill (F32 [1, frames, 1, B]:
// 1 for frames to keep, 0 for padding).
struct PreEncodeMasks {
  ggml_tensor* valid_s1 = nullptr;
  ggml_tensor* valid_s2 = nullptr;
  ggml_tensor* valid_s3 = nullptr;
  ggml_tensor* extent_s2 = nullptr;
  ggml_tensor* extent_s3 = nullptr;
};

// x + 0.5 * (w2 * silu(w1 * layer_norm(x) + b1) + b2).
ggml_tensor* feed_forward_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                               ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);

// Convolution module on the normalised layer input x [d_model, T, B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const LayerConfig& config);

// Multi-head self-attention with relative positions. q_input (another tensor) gives
// separate queries; k and v (both set, projected) give keys and values directly, and
// v_t [T_kv, head, n_heads, B] those values already transposed for the product that
// weighs them (unless that product reads them padded to whole blocks: then an error).
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                          const LayerConfig& config, ggml_tensor* q_input = nullptr, ggml_tensor* k = nullptr,
                          ggml_tensor* v = nullptr, ggml_tensor* v_t = nullptr);

// Transformer-XL relative shift of x [a, b, c, d].
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* x);

// One conformer layer on x [d_model, T, B].
ggml_tensor* build_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                         const LayerConfig& config, const LayerTap* tap = nullptr);

// Subsampling by 8 of mel [T, F, 1, B] to [d_model, T', B].
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                        const PreEncodeConfig& switches, const char* name_prefix, const char* label,
                        PreEncodeMasks* masks);

// Load-time check of one layer's tensors against its configuration: 0, or 4 after a
// level-3 message (an even convolution width, a width that does not divide into
// heads, tensors of the wrong extents).
int check_layer(const LayerWeights& w, const LayerConfig& config, const char* owner);

}  // namespace sonaro::conformer

namespace sonaro::granite_conformer {

struct ShawAttnWeights {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* q_w = nullptr;    // [hidden, n_heads * head]
  ggml_tensor* kv_w = nullptr;   // [hidden, 2 * n_heads * head], keys first
  ggml_tensor* rel_pos = nullptr;  // [head, rows]
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

// Block-local attention with Shaw relative positions over x [hidden, T_enc, B].
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* pair_index,
                             ggml_tensor* mask, const ShawAttnWeights& w, int n_heads, int head_dim, int block,
                             int n_blocks, int t_enc, float norm_eps, ggml_tensor* row_index);

// The tensors of one block of the granite encoders, in file order (34 slots): the
// macaron feed-forward halves, the Shaw block attention, the convolution module with
// its batch norm (the four file vectors, and the scale and shift folded from them at
// load, which the graph uses) and the output norm.
struct BlockWeights {
  ggml_tensor* norm_ff1_w = nullptr;
  ggml_tensor* norm_ff1_b = nullptr;
  ggml_tensor* ff1_linear1_w = nullptr;
  ggml_tensor* ff1_linear1_b = nullptr;
  ggml_tensor* ff1_linear2_w = nullptr;
  ggml_tensor* ff1_linear2_b = nullptr;
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* attn_q_w = nullptr;
  ggml_tensor* attn_kv_w = nullptr;
  ggml_tensor* attn_out_w = nullptr;
  ggml_tensor* attn_out_b = nullptr;
  ggml_tensor* attn_rel_pos_w = nullptr;
  ggml_tensor* norm_conv_w = nullptr;
  ggml_tensor* norm_conv_b = nullptr;
  ggml_tensor* pointwise1_w = nullptr;
  ggml_tensor* pointwise1_b = nullptr;
  ggml_tensor* depthwise_w = nullptr;  // [kernel, 1, conv width]
  ggml_tensor* bn_w = nullptr;
  ggml_tensor* bn_b = nullptr;
  ggml_tensor* bn_running_mean = nullptr;
  ggml_tensor* bn_running_var = nullptr;
  ggml_tensor* pointwise2_w = nullptr;
  ggml_tensor* pointwise2_b = nullptr;
  ggml_tensor* bn_scale = nullptr;
  ggml_tensor* bn_shift = nullptr;
  ggml_tensor* norm_ff2_w = nullptr;
  ggml_tensor* norm_ff2_b = nullptr;
  ggml_tensor* ff2_linear1_w = nullptr;
  ggml_tensor* ff2_linear1_b = nullptr;
  ggml_tensor* ff2_linear2_w = nullptr;
  ggml_tensor* ff2_linear2_b = nullptr;
  ggml_tensor* norm_out_w = nullptr;
  ggml_tensor* norm_out_b = nullptr;
};
static_assert(sizeof(BlockWeights) == 34 * sizeof(ggml_tensor*));

// Where one block runs: its input length, the attention's blocks of `context` frames
// (n_blocks of them, the input extended by `zero_pad` to n_blocks x context frames),
// the additive key mask [context, context, n_blocks x B], the position rows of the
// attention, the optional multiplicative frame mask [1, length, B] of a ragged batch,
// and whether the block halves the time axis.
struct BlockPlan {
  int n_heads = 0;
  int head_dim = 0;
  int context = 0;
  int n_blocks = 0;
  int length = 0;
  bool subsample = false;
  ggml_tensor* zero_pad = nullptr;
  ggml_tensor* pad_mask = nullptr;
  ggml_tensor* pos_rows = nullptr;
  ggml_tensor* frame_mask = nullptr;
};

// The results inside a block, for the caller to name (any may stay null on failure).
struct BlockStages {
  ggml_tensor* post_ff1 = nullptr;
  ggml_tensor* post_attn = nullptr;
  ggml_tensor* post_conv = nullptr;
  ggml_tensor* post_ff2 = nullptr;
};

// One block on x [hidden, length, B]: x + half feed-forward; + block attention; +
// convolution module (gated, depthwise over time with stride 2 in a subsampling block,
// folded batch norm, SiLU), whose residual a subsampling block pools over pairs of
// frames; + half feed-forward; output norm. Result [hidden, length', B] with length'
// = floor(length / 2) in a subsampling block; null after a log line when a shape
// does not fit.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockPlan& plan,
                         BlockStages* stages = nullptr);

// The inputs of one utterance's encoder graph, T frames in blocks of `context`:
// "enc.mel_in" [input_dim, T], "enc.pos_rows" I32 [2 context - 1],
// "enc.last_block_mask" [context, context, n_blocks] and, when T does not fill the
// last block, "enc.zero_pad" [hidden, n_blocks x context - T]; last_len frames in the
// last block.
struct UtteranceInputs {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_rows = nullptr;
  ggml_tensor* key_mask = nullptr;
  ggml_tensor* zero_pad = nullptr;
  int32_t context = 0, length = 0, n_blocks = 0, last_len = 0;
};
UtteranceInputs utterance_inputs(ggml_context* ctx, int64_t input_dim, int64_t hidden, int32_t context, int32_t T);

// Block `w` on x [hidden, T] of such a graph, its pointwise convolutions kept as
// [1, in, out] kernels (read as matrices): build_block.
ggml_tensor* build_utterance_block(ggml_context* ctx, ggml_tensor* x, BlockWeights w, const UtteranceInputs& in,
                                   int n_heads, int head_dim, BlockStages* stages = nullptr);

// Sets the inputs once the graph is allocated: the features (`feature_bytes` of them),
// the position rows of max_pos_emb, every block's key mask and the zero pad.
void upload_utterance_inputs(const UtteranceInputs& in, const float* features, size_t feature_bytes,
                             int32_t max_pos_emb);

// Host inputs of the granite encoders.
// The encoder input: T rows of 2 x num_mels values (mel frames 2t and 2t + 1; an odd
// last frame is dropped). 0; 1 for too little audio; 4 when the front end's output
// does not fit (logged under `owner`); or the front end's own status. `out` is left
// untouched on failure.
int stack_frame_pairs(const MelFrontend& frontend, int32_t num_mels, const float* samples, int64_t count,
                      int n_threads, std::vector<float>& out, int32_t& out_frames, const char* owner);
// The attention's position rows: value k = max_pos_emb + c - 1 - k, k = 0 .. 2c - 2.
std::vector<int32_t> relative_position_rows(int32_t c, int32_t max_pos_emb);
// c x c zeros, the columns L .. c - 1 of every row at minus infinity when 0 < L < c.
std::vector<float> block_key_mask(int32_t c, int32_t L);

}  // namespace sonaro::granite_conformer
