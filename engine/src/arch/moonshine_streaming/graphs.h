#pragma once

// Compute graphs of the streaming moonshine model: the encoder over raw samples (frame
// normalisation and compression, linear embedding, two causal stride-2 convolutions,
// transformer layers with per-layer sliding-window attention, final norm), the adapter
// (learned positions, optional projection to the decoder width), and the decoder's
// description for the encoder-decoder family's graphs and cache (blocks/enc_dec.h).

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/model.h"
#include "blocks/enc_dec.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro::moonshine_streaming {

struct EncoderGraph {
  ggml_tensor *audio_in = nullptr;  // "enc.audio.in" F32 [N]
  std::vector<ggml_tensor *> masks;  // "enc.swa_mask.%d" F32 [T, T], one per layer
  ggml_tensor *output = nullptr;    // "enc.final" [E, T]
  ggml_tensor *cmvn = nullptr, *comp = nullptr, *linear = nullptr, *conv1 = nullptr, *conv2 = nullptr;
  std::vector<ggml_tensor *> blocks;  // the dumped layers' outputs, null for the others
  ggml_cgraph *graph = nullptr;
  int32_t T = 0;
};

struct AdapterGraph {
  ggml_tensor *frames_in = nullptr;  // "adapter.encoder_in" F32 [E, T]
  ggml_tensor *pos_ids = nullptr;    // "adapter.pos_ids" I32 [T]
  ggml_tensor *output = nullptr;     // "adapter.out" [D, T]
  ggml_tensor *pos_emb = nullptr;    // "adapter.pos_emb" [E, T]
  ggml_cgraph *graph = nullptr;
};

// Whether layer i of n is dumped: every layer of short stacks, else the first, the last
// and those at a quarter, a half and three quarters of the way.
bool dump_layer_selected(int i, int n);

// The additive attention mask of a layer (row = query frame, column = key frame): a
// frame sees itself and left - 1 frames before, right - 1 frames after.
void fill_swa_mask(int32_t T, int32_t left, int32_t right, std::vector<float> &out);

// The encoder over n_samples samples (a positive multiple of frame_len); an empty record
// (logged) for a bad argument.
EncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int n_samples, bool flash);

// The adapter over T encoder frames; an empty record (logged) when it cannot be built.
AdapterGraph build_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int T);

// What the shared decoder graphs read of the model.
enc_dec::DecoderDesc decoder_desc(const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp);

// The cache of `n_seq` sequences of n_ctx positions and n_cross frames, rows of the
// padded decoder head width; kv_type 0: F32 elements, 1: F16.
bool kv_cache_init(enc_dec::KvCache &cache, ggml_backend_t backend, const MoonshineStreamingHParams &hp,
                   int32_t n_ctx, int32_t n_cross, int32_t n_seq, int32_t kv_type);

}  // namespace sonaro::moonshine_streaming
