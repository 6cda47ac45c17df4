#pragma once

// Compute graphs and key/value caches of the canary model: the conformer encoder, the
// per-session self- and cross-attention caches, the cross-K/V projection, the decoder
// over n tokens, the reusable one-token step graph and the batched step graph. The
// builders are the encoder-decoder family's (blocks/enc_dec.h) over canary's weights.

#include <cstdint>
#include <vector>

#include "arch/canary/model.h"
#include "blocks/enc_dec.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro::canary {

using CanaryKvCache = enc_dec::KvCache;
using enc_dec::BatchStepGraph;
using enc_dec::DecoderGraph;
using enc_dec::EncoderGraph;
using enc_dec::StepGraph;
using enc_dec::encoder_frames;
using enc_dec::fill_position_table;
using enc_dec::kEncoderKvAuto;
using enc_dec::kMaxLayerTaps;
using enc_dec::kv_cache_free;

// kv_type 0: F32 elements, 1: F16.
bool kv_cache_init(CanaryKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                   int32_t kv_type);
bool kv_cache_init_batched(CanaryKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t L, int32_t n_seq, int32_t kv_type);

// What the shared builders read of a canary model.
enc_dec::EncoderDesc encoder_desc(const CanaryWeights &w, const CanaryHParams &hp);
enc_dec::DecoderDesc decoder_desc(const CanaryWeights &w, const CanaryHParams &hp);

// kv_type: GGML_TYPE_F32, GGML_TYPE_F16 or kEncoderKvAuto.
EncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                 int n_mel_frames, int32_t kv_type, bool flash, const char *backend_name);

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

}  // namespace sonaro::canary
