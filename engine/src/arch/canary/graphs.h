#pragma once

// Compute graphs and key/value caches of the canary model: the conformer encoder, the
// per-session self- and cross-attention caches, the cross-K/V projection, the decoder
// over n tokens, the reusable one-token step graph and the batched step graph. Every
// builder works in a metadata-only context handed in by the caller and returns a
// record whose graph is null when the build failed (after a log line).

#include <cstdint>
#include <vector>

#include "arch/canary/model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro::canary {

struct CanaryKvCache {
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
void kv_cache_free(CanaryKvCache &cache);
// kv_type 0: F32 elements, 1: F16.
bool kv_cache_init(CanaryKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                   int32_t kv_type);
bool kv_cache_init_batched(CanaryKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t L, int32_t n_seq, int32_t kv_type);

// Attention K/V type of the encoder: automatic (F16 unless the weights are F32).
inline constexpr int32_t kEncoderKvAuto = 43;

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
  ggml_tensor *tap_native = nullptr;
  ggml_tensor *tap_final = nullptr;
  ggml_cgraph *graph = nullptr;
};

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
  ggml_tensor *tap_self_attn[kMaxLayerTaps] = {};
  ggml_tensor *tap_cross_attn[kMaxLayerTaps] = {};
  ggml_tensor *tap_ffn[kMaxLayerTaps] = {};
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

// kv_type: GGML_TYPE_F32, GGML_TYPE_F16 or kEncoderKvAuto.
EncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                 int n_mel_frames, int32_t kv_type, bool flash, const char *backend_name);

// The relative position table of T frames: rows for positions T-1 down to -(T-1).
void fill_position_table(int32_t d_model, int32_t T, std::vector<float> &table, std::vector<float> &inv_freq);

// Encoder frames of F mel frames for a subsampling factor (halving, rounding up, for
// powers of two).
int32_t encoder_frames(int32_t F, int32_t factor);

DecoderGraph build_cross_kv_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                  const CanaryKvCache &cache, int T_enc);
DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                          const CanaryKvCache &cache, int T_enc_max, int n_seq);
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                    const CanaryKvCache &cache, int n_tokens, int n_past, int T_enc, bool argmax_mode,
                                    bool flash);
StepGraph build_step_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                           const CanaryKvCache &cache, int max_n_kv, int T_enc, bool flash);
BatchStepGraph build_step_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                        const CanaryKvCache &cache, int n_kv, int T_enc_max, int n_seq, bool flash);

ggml_tensor *cross_attention(ggml_context *ctx, ggml_tensor *x, const CanaryKvCache &cache, ggml_tensor *wq,
                             ggml_tensor *bq, ggml_tensor *wo, ggml_tensor *bo, int n_heads, int d, int layer, int T_enc,
                             bool flash);

}  // namespace sonaro::canary
