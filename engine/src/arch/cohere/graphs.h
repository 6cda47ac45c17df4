#pragma once

// Compute graphs and key/value caches of the cohere_asr model: the encoder family's
// builders (blocks/enc_dec.h) over cohere's weights. The encoder ends in the
// encoder-to-decoder projection; the decoder's head is the token-embedding matrix with
// "head.bias", and every decoder block's output is tapped.

#include <cstdint>

#include "arch/cohere/model.h"
#include "blocks/enc_dec.h"

namespace sonaro::cohere {

using CohereKvCache = enc_dec::KvCache;
using enc_dec::BatchStepGraph;
using enc_dec::DecoderGraph;
using enc_dec::EncoderGraph;
using enc_dec::StepGraph;

bool kv_cache_init(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                   int32_t kv_type);
bool kv_cache_init_batched(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t L, int32_t n_seq, int32_t kv_type);

// What the shared builders read of a cohere model; the style follows the backend name
// (the direct depthwise kernel is the default on Vulkan and CUDA only).
enc_dec::EncoderDesc encoder_desc(const CohereWeights &w, const CohereHParams &hp);
enc_dec::EncoderStyle encoder_style(const char *backend_name);
enc_dec::DecoderDesc decoder_desc(const CohereWeights &w, const CohereHParams &hp);

EncoderGraph build_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 int n_mel_frames, int32_t kv_type, bool flash, const char *backend_name);

}  // namespace sonaro::cohere
