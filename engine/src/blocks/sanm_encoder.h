#pragma once

// The SAN-M encoder stack of the filter-bank recognisers: a first layer that widens
// the input to d_model, the further layers, an after-norm, the "tp" layers and a
// final norm. Holds the tensor binding of a model file's "enc." layers, the graph of
// the stack with its first / middle / last taps, and the dumps of those taps.

#include <cstdint>
#include <vector>

#include "blocks/sanm.h"
#include "ggml.h"

namespace sonaro {

struct SanmEncoderWeights {
  SanmLayerWeights first;                  // "enc.encoders0.0", input width d_input
  std::vector<SanmLayerWeights> layers;    // "enc.encoders.%d"
  ggml_tensor *after_norm_w = nullptr;
  ggml_tensor *after_norm_b = nullptr;
  std::vector<SanmLayerWeights> tp_layers;  // "enc.tp_encoders.%d"
  ggml_tensor *tp_norm_w = nullptr;
  ggml_tensor *tp_norm_b = nullptr;
};

struct SanmEncoderDims {
  int64_t d_input = 0, d_model = 0, d_ff = 0, kernel_size = 0;
  int32_t n_blocks = 0;   // the first layer and n_blocks - 1 further layers
  int32_t tp_blocks = 0;
};

// One layer's 13 tensors under `prefix` (at most 63 bytes) for an input `width` wide:
// 0, or 4 after check_weight_tensor's message for the first tensor that is missing or
// of a wrong type or shape.
int bind_sanm_layer(ggml_context *weights, const char *prefix, int64_t width, int64_t d_model, int64_t d_ff,
                    int64_t kernel_size, SanmLayerWeights &out, const char *owner);

// The whole stack in file order: first layer, further layers, after-norm, tp layers,
// tp-norm. 0, 1 for a null context, or 4 at the first bad tensor.
int bind_sanm_encoder(ggml_context *weights, const SanmEncoderDims &dims, SanmEncoderWeights &out,
                      const char *owner);

// Outputs of the stack worth a dump; a point the stack has no layer for stays null.
struct SanmEncoderTaps {
  ggml_tensor *first = nullptr;
  ggml_tensor *enc_first = nullptr, *enc_mid = nullptr, *enc_last = nullptr;
  ggml_tensor *after_norm = nullptr;
  ggml_tensor *tp_first = nullptr, *tp_mid = nullptr, *tp_last = nullptr;
  ggml_tensor *tp_norm = nullptr;
};

// The layer of `count` that a tap names: 0 first, count / 2 middle (unless 0), count - 1
// last (unless first or middle); -1 when no layer is that point.
int sanm_tap_layer(int count, int point);

// The stack over x [d_input, T, B]; the taps are named "enc.encoders0.0.out",
// "enc.encoders.%d.out", "enc.after_norm.out", "enc.tp_encoders.%d.out" and
// "enc.tp_norm.out" and flagged for dumping. Null (logged) when a layer refuses its
// input.
ggml_tensor *build_sanm_encoder(ggml_context *ctx, ggml_tensor *x, const SanmEncoderWeights &w,
                                const SanmAttentionParams &params, SanmEncoderTaps &taps);

// Dumps the taps that exist under their node names, with the stages
// "encoder.encoders0.0" ... "encoder.tp_norm".
void dump_sanm_encoder_taps(const SanmEncoderTaps &taps);

}  // namespace sonaro
