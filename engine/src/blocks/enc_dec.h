#pragma once

// Graphs and key/value caches of the conformer encoder / transformer decoder
// recognisers (canary and cohere_asr): the encoder over log-mel features, the
// per-session self- and cross-attention caches, the cross-K/V projection, the decoder
// over n tokens, the reusable one-token step graph and the batched step graph. Every
// builder works in a metadata-only context handed in by the caller and returns a
// record whose graph is null when the build failed (after a log line that begins with
// the caller's owner word).

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro::enc_dec {

// The tensors of one conformer encoder block as the model files name them.
struct EncoderBlockWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr;
  ggml_tensor *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr;
  ggml_tensor *linear_k_w = nullptr, *linear_k_b = nullptr;
  ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr;
  ggml_tensor *linear_out_w = nullptr, *linear_out_b = nullptr;
  ggml_tensor *linear_pos_w = nullptr;
  ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr;
  ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;
  ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_running_mean = nullptr, *bn_running_var = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr;
  ggml_tensor *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

// The block's tensors in the shared conformer layer's slots (conv.bn.weight and
// .bias also fill the convolution layer-norm slots).
conformer::LayerWeights layer_weights(const EncoderBlockWeights &b);

// One pre-LN decoder layer: norm1, self-attention, norm2, cross-attention, norm3 and
// the feed-forward pair (cohere_asr's norm_self, norm_cross, norm_ff, dense_in and
// dense_out take the places of norm1, norm2, norm3, ffn.up and ffn.down).
struct DecoderLayerWeights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr;
  ggml_tensor *self_k_w = nullptr, *self_k_b = nullptr;
  ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr;
  ggml_tensor *self_o_w = nullptr, *self_o_b = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr;
  ggml_tensor *cross_k_w = nullptr, *cross_k_b = nullptr;
  ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr;
  ggml_tensor *cross_o_w = nullptr, *cross_o_b = nullptr;
  ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr;
  ggml_tensor *ffn_down_w = nullptr, *ffn_down_b = nullptr;
};

struct KvCache {
  ggml_tensor *self_k = nullptr;   // "kv_self_k"
  ggml_tensor *self_v = nullptr;   // "kv_self_v"
  ggml_tensor *cross_k = nullptr;  // "kv_cross_k"
  ggml_tensor *cross_v = nullptr;  // "kv_cross_v"
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t T_enc = 0;
  int32_t n_seq = 1;
  bool cross_ready = false;
};

// Frees the cache's buffer and context and empties the record.
void kv_cache_free(KvCache &cache);
// Makes the cross part of a host cache resident at once, for a run that is about to
// write all of it (every frame of every layer): its pages then meet no faults.
void make_cross_resident(const KvCache &cache);
// kv_type 0: F32 elements, 1: F16. `owner` begins the log lines.
bool kv_cache_init(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                   int32_t kv_type, const char *owner);
bool kv_cache_init_batched(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                           int32_t n_seq, int32_t kv_type, const char *owner);

// Attention K/V type of the encoder: automatic (F16 unless the weights are F32).
inline constexpr int32_t kEncoderKvAuto = conformer::kAutoKvType;
// The encoder attention type a session's kv_type asks for (1 F32, 2 F16, else automatic).
int32_t encoder_kv_type(int32_t session_kv_type);

struct EncoderGraph {
  ggml_tensor *mel_in = nullptr;
  ggml_tensor *pos_in = nullptr;
  ggml_tensor *output = nullptr;
  ggml_tensor *tap_mel = nullptr;
  ggml_tensor *tap_pre_encode = nullptr;
  ggml_tensor *tap_pos = nullptr;
  ggml_tensor *tap_block0 = nullptr;
  ggml_tensor *tap_block_mid = nullptr;
  ggml_tensor *tap_block_last = nullptr;
  ggml_tensor *tap_native = nullptr;  // the last block's output
  ggml_tensor *tap_final = nullptr;   // the output (projected when there is a projection)
  ggml_cgraph *graph = nullptr;
};

// What the encoder graph reads of a model.
struct EncoderDesc {
  conformer::PreEncodeWeights pre;
  const std::vector<EncoderBlockWeights> *blocks = nullptr;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;  // null: no projection
  int32_t d_model = 0, n_heads = 0, conv_kernel = 0, subsampling_factor = 0, num_mels = 0;
};

// The conformer encoder's sizes, read from a file's "<prefix>encoder.*" keys
// (read_encoder_keys; use_bias stays with each model, whose default differs).
struct EncoderHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
};

// The log-mel front-end's "stt.frontend.*" keys (read_frontend_keys, mel_config).
struct FrontendHParams {
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "reflect";
};

// The subsampling's and the conformer blocks' tensors, and the encoder-to-decoder
// projection (null: none).
struct EncoderWeights {
  conformer::PreEncodeWeights pre;
  std::vector<EncoderBlockWeights> blocks;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
};

// What the encoder graph reads of these weights for `num_mels` input bins.
EncoderDesc encoder_desc(const EncoderWeights &w, const EncoderHParams &hp, int32_t num_mels);

// How an architecture names and switches its encoder.
struct EncoderStyle {
  const char *owner = "";
  bool direct_dw_default = true;      // without SONARO_CONV_(NO_)DIRECT_DW
  bool pre_encode_direct_dw = false;  // the depthwise switch reaches the subsampling too
  int mid_offset = 0;                 // middle tap: block n / 2 + mid_offset
  const char *native_name = "enc.native";
  bool native_transposed = false;  // the native tap is a [T, d] copy, computed with the graph
  const char *final_name = "enc.final";  // the output, projected or not
};

// kv_type: GGML_TYPE_F32, GGML_TYPE_F16 or kEncoderKvAuto.
EncoderGraph build_encoder_graph(ggml_context *ctx, const EncoderDesc &info, const EncoderStyle &style,
                                 int n_mel_frames, int32_t kv_type, bool flash, const char *backend_name);

// `count` rows of the relative position table for positions first, first - 1, ...
void fill_position_rows(int32_t d_model, int64_t first, int64_t count, std::vector<float> &table,
                        std::vector<float> &inv_freq);
// The relative position table of T frames: rows for positions T-1 down to -(T-1).
void fill_position_table(int32_t d_model, int32_t T, std::vector<float> &table, std::vector<float> &inv_freq);

// Encoder frames of F mel frames for a subsampling factor (halving, rounding up, for
// powers of two).
int32_t encoder_frames(int32_t F, int32_t factor);

inline constexpr int kMaxLayerTaps = 64;

struct DecoderGraph {
  ggml_tensor *token_ids = nullptr;
  ggml_tensor *pos_ids = nullptr;
  ggml_tensor *encoder_out = nullptr;
  ggml_tensor *logits = nullptr;
  ggml_tensor *argmax = nullptr;
  ggml_tensor *tap_token_emb = nullptr;
  ggml_tensor *tap_pos_emb = nullptr;
  ggml_tensor *tap_embed_norm = nullptr;
  ggml_tensor *tap_embed_sum = nullptr;  // the embedding scaled by 1 (no position table)
  ggml_tensor *tap_self_attn[kMaxLayerTaps] = {};   // sublayer taps (canary)
  ggml_tensor *tap_cross_attn[kMaxLayerTaps] = {};
  ggml_tensor *tap_ffn[kMaxLayerTaps] = {};
  ggml_tensor *tap_block[kMaxLayerTaps] = {};       // block outputs (cohere_asr)
  ggml_tensor *out_before_head = nullptr;
  ggml_tensor *logits_raw = nullptr;
  ggml_tensor *causal_mask = nullptr;  // the F32 prompt mask input (n > 1 only)
  ggml_cgraph *graph = nullptr;
};

struct StepGraph {
  ggml_tensor *token_id = nullptr;
  ggml_tensor *pos_id = nullptr;
  ggml_tensor *kv_idx = nullptr;
  ggml_tensor *mask = nullptr;
  ggml_tensor *argmax = nullptr;
  int32_t max_n_kv = 0;
  ggml_cgraph *graph = nullptr;
};

struct BatchStepGraph {
  ggml_tensor *token_ids = nullptr;
  ggml_tensor *pos_ids = nullptr;
  ggml_tensor *kv_idx = nullptr;
  ggml_tensor *self_mask = nullptr;
  ggml_tensor *cross_mask = nullptr;
  ggml_tensor *argmax = nullptr;
  int32_t n_kv = 0;
  int32_t n_seq = 0;
  ggml_cgraph *graph = nullptr;
};

// What the decoder graphs read of a model. Options beyond the canary family's layer:
// rotary positions in the self-attention (no position table and no embedding norm),
// heads padded with zeros to a wider width (the caches then hold padded rows), a
// gated SiLU feed-forward and an output head tied to the token embedding.
struct DecoderDesc {
  ggml_tensor *token_embedding = nullptr;
  ggml_tensor *pos_enc = nullptr;  // null: the token embedding alone (scaled by 1)
  ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  const std::vector<DecoderLayerWeights> *layers = nullptr;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  ggml_tensor *head_w = nullptr, *head_b = nullptr;  // head_w null: tied to the token embedding
  int32_t d_model = 0, n_heads = 0;
  int32_t n_rot = 0;            // rotated values per head (0: no rotary positions)
  float rope_theta = 10000.0f;  // rotary base
  int32_t head_pad = 0;         // heads padded to this width when it is wider
  int32_t gated_ffn = 0;        // above 0: up gives [2 x gated_ffn]; SiLU(second half) x first half
  bool relu = false;  // else SiLU
  const char *owner = "";
  bool block_taps = false;   // tap every block's output instead of three layers' sublayers
  bool log_softmax = true;   // the log-probability mode applies log(soft-max)
  bool normed_head_input_tap = false;  // "dec.out_before_head" after the final norm (else before it)
};

// The decoder's tensors but the output head's matrix (a model's own, or the token
// embedding).
struct DecoderWeights {
  ggml_tensor *token_embedding = nullptr;
  ggml_tensor *pos_enc = nullptr;
  ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  std::vector<DecoderLayerWeights> layers;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  ggml_tensor *head_b = nullptr;
};

// What the decoder graphs read of these weights with the head head_w, the width
// d_model, n_heads heads and a ReLU (else SiLU) feed-forward; `owner` begins the log
// lines. The options beyond these keep their defaults.
DecoderDesc decoder_desc(const DecoderWeights &w, ggml_tensor *head_w, int32_t d_model, int32_t n_heads, bool relu,
                         const char *owner);

// Values per cache row: the model width, or heads x the padded head width.
int32_t cache_row_width(const DecoderDesc &info);

// Multi-head attention of queries q [width, n, H] over keys and values [width, n_kv, H]
// (views of any strides), with an optional F16 mask, scale 1 / sqrt(head_dim); values
// wider than head_dim (zero-padded) are cut back. With flash on, queries and keys may
// be narrower than the values (head_dim wide, for one). Result [head_dim x H, n].
ggml_tensor *multi_head_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                                  int head_dim, bool flash);

// The head width an encoder's self-attention is computed at: `width` rounded up to a
// multiple of 16 values. Heads padded with zeros give the same attention, and at that
// width ggml's CPU kernels take their tiled forms (the fused attention over many
// queries, the F32 products of the soft-max form), which are several times faster than
// the one-row forms an odd width such as 36 or 40 leaves them on.
int32_t tiled_head_width(int32_t width);

DecoderGraph build_cross_kv_graph(ggml_context *ctx, const DecoderDesc &info, const KvCache &cache, int T_enc);
// The cross keys and values of encoder_out [d_model, T_enc], a tensor of any graph (an
// encoder's output), appended to `graph` as the cache writes build_cross_kv_graph
// makes; false (logged) when they do not fit the cache.
bool append_cross_kv(ggml_context *ctx, ggml_cgraph *graph, const DecoderDesc &info, const KvCache &cache,
                     ggml_tensor *encoder_out, int T_enc);
DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const DecoderDesc &info, const KvCache &cache,
                                          int T_enc_max, int n_seq);
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const DecoderDesc &info, const KvCache &cache, int n_tokens,
                                    int n_past, int T_enc, bool argmax_mode, bool flash);
StepGraph build_step_graph(ggml_context *ctx, const DecoderDesc &info, const KvCache &cache, int max_n_kv, int T_enc,
                           bool flash);
BatchStepGraph build_step_graph_batched(ggml_context *ctx, const DecoderDesc &info, const KvCache &cache, int n_kv,
                                        int T_enc_max, int n_seq, bool flash);

ggml_tensor *cross_attention(ggml_context *ctx, ggml_tensor *x, const KvCache &cache, ggml_tensor *wq, ggml_tensor *bq,
                             ggml_tensor *wo, ggml_tensor *bo, int n_heads, int d, int layer, int T_enc, bool flash);

}  // namespace sonaro::enc_dec
