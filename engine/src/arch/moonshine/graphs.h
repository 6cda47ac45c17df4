#pragma once

// Compute graphs and key/value cache of the moonshine model: the encoder over raw
// samples (convolution stem, group norm, rotary transformer layers), and the decoder's
// cache, cross-K/V projection, per-token graph, reusable step graph and batched step
// graph, which are the encoder-decoder family's (blocks/enc_dec.h) with rotary
// positions, padded heads, the gated feed-forward and the tied head.

#include <cstdint>
#include <vector>

#include "arch/moonshine/model.h"
#include "blocks/enc_dec.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro::moonshine {

using MoonshineKvCache = enc_dec::KvCache;
using enc_dec::BatchStepGraph;
using enc_dec::DecoderGraph;
using enc_dec::StepGraph;

struct MoonshineEncoderGraph {
  ggml_tensor *audio_in = nullptr;  // "enc.audio.in" F32 [N]
  ggml_tensor *pos_in = nullptr;    // "enc.pos_ids" I32 [T]
  ggml_tensor *output = nullptr;    // "enc.final" [D, T]
  ggml_tensor *conv1 = nullptr, *groupnorm = nullptr, *conv2 = nullptr, *conv3 = nullptr;
  std::vector<ggml_tensor *> blocks;  // "enc.block.%d.out"
  ggml_cgraph *graph = nullptr;
  int32_t T = 0;
};

// Encoder frames of N samples (0 when the input is shorter than the stem's reach).
int32_t encoder_frame_count(const MoonshineHParams &hp, int64_t n_samples);

MoonshineEncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                          int n_samples, bool flash);

// The cross keys and values of encoder_out [D, T] appended to `graph` as the cache
// writes of enc_dec::append_cross_kv, each layer's keys and values from one product
// where the model joined their matrices; false (logged) when they do not fit the cache.
bool append_cross_kv(ggml_context *ctx, ggml_cgraph *graph, const MoonshineWeights &w, const enc_dec::DecoderDesc &desc,
                     const MoonshineKvCache &cache, ggml_tensor *encoder_out, int T);

// What the shared decoder graphs read of a moonshine model.
enc_dec::DecoderDesc decoder_desc(const MoonshineWeights &w, const MoonshineHParams &hp);

// The cache of one sequence (`n_seq` 1) or of several: rows of the padded head width.
// kv_type 0: F32 elements, 1: F16.
bool kv_cache_init(MoonshineKvCache &cache, ggml_backend_t backend, const MoonshineHParams &hp, int32_t n_ctx,
                   int32_t n_cross, int32_t n_seq, int32_t kv_type);
// The same for any decoder of `heads` heads of `head_w` values and `layers` layers,
// logged under `owner`.
bool kv_cache_init_rows(MoonshineKvCache &cache, ggml_backend_t backend, int32_t heads, int32_t head_w,
                        int32_t layers, int32_t n_ctx, int32_t n_cross, int32_t n_seq, int32_t kv_type,
                        const char *owner);
using enc_dec::kv_cache_free;

}  // namespace sonaro::moonshine
