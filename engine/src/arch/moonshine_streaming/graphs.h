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
  // F32 [T, T] per layer, "enc.swa_mask.%d"; layers of equal windows share the first's
  std::vector<ggml_tensor *> masks;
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
// The same mask for the query frames q0 ... q0 + n_q - 1 over the key frames k0 ...
// k0 + n_k - 1 (frame numbers of the whole stream): [n_k, n_q].
void fill_swa_mask_span(int64_t k0, int32_t n_k, int64_t q0, int32_t n_q, int32_t left, int32_t right,
                        std::vector<float> &out);

// The encoder over n_samples samples (a positive multiple of frame_len); an empty record
// (logged) for a bad argument.
EncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int n_samples, bool flash);

// One step of the streamed encoder. Each layer's input frames are final once every
// frame their attention reads is; a step computes, layer by layer, only the outputs
// that became final: the embedder over a slice of samples whose leading stem_skip
// frames only give the convolutions their context, then each layer over its key
// frames (n_kept kept from earlier steps, then the n_new new outputs of the layer
// below, from frame k0 on) for its n_q new outputs from frame q0 on, and last the
// final norm and the adapter of the new outputs of the last layer.
struct StreamLayerStep {
  int64_t k0 = 0, q0 = 0;
  int32_t n_kept = 0, n_new = 0, n_q = 0;  // n_q 0: no new outputs
};

struct StreamEncoderPlan {
  int32_t stem_samples = 0;  // 0: no new embedder frames
  int32_t stem_skip = 0;
  std::vector<StreamLayerStep> layers;  // one per layer
};

struct StreamEncoderGraph {
  ggml_tensor *audio_in = nullptr;    // "enc.stream.audio" F32 [stem_samples], null without
  std::vector<ggml_tensor *> kept;    // "enc.stream.kept.%d" F32 [E, n_kept], null without
  std::vector<ggml_tensor *> masks;   // "enc.stream.mask.%d" F32 [n_kept + n_new, n_q], null without
  std::vector<ggml_tensor *> fresh;   // the new input frames of each layer [E, n_new], null without
  ggml_tensor *pos_ids = nullptr;     // "enc.stream.pos_ids" I32: the new outputs' frame numbers
  ggml_tensor *output = nullptr;      // their adapted values [D, n], null without new outputs
  ggml_cgraph *graph = nullptr;
};

// The step's graph; an empty record (logged) when the plan does not fit the model.
StreamEncoderGraph build_stream_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                              const MoonshineStreamingHParams &hp, const StreamEncoderPlan &plan,
                                              bool flash);

// The adapter over T encoder frames; an empty record (logged) when it cannot be built.
AdapterGraph build_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int T);

// The cross keys and values of the adapted frames first ... first + n - 1 ("dec.encoder_out"
// F32 [D, n], the graph's input) into their rows of the cache; the other rows stay as
// they are. Null input (logged) when the frames do not fit the cache.
struct CrossRowsGraph {
  ggml_tensor *frames_in = nullptr;
  ggml_cgraph *graph = nullptr;
};
CrossRowsGraph build_cross_rows_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                      const MoonshineStreamingHParams &hp, const enc_dec::KvCache &cache,
                                      int32_t first, int32_t n);

// What the shared decoder graphs read of the model.
enc_dec::DecoderDesc decoder_desc(const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp);

// The cache of `n_seq` sequences of n_ctx positions and n_cross frames, rows of the
// padded decoder head width; kv_type 0: F32 elements, 1: F16.
bool kv_cache_init(enc_dec::KvCache &cache, ggml_backend_t backend, const MoonshineStreamingHParams &hp,
                   int32_t n_ctx, int32_t n_cross, int32_t n_seq, int32_t kv_type);

}  // namespace sonaro::moonshine_streaming
