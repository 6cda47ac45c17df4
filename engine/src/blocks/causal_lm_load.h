#pragma once

// Loading the decoder-only language model of the recognisers that hand audio rows to
// one: the token embedding (also the tied output head) and the layers' tensors, bound
// and checked before ggml sees them, and their fused gate/up tensors.

#include <cstdint>
#include <vector>

#include "blocks/causal_lm.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro::causal_lm {

// One decoder layer's tensors as the file holds them, plus the fused gate/up.
struct DecoderLayerTensors {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr, *q_norm = nullptr, *k_norm = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor *gate_up = nullptr;  // fused by pack_decoder_gate_up
};

struct DecoderShape {
  int64_t hidden = 0, vocab = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  int32_t n_layers = 0;
  bool qk_norm = true;  // the layers have per-head Q and K norms
};

// "dec.token_embd.weight" [hidden, vocab]: a plain matrix of a weight type (rows are
// gathered by id and it is the output head). 0, or 4 after a message.
int bind_token_embedding(ggml_context *weights, const DecoderShape &shape, ggml_tensor *&out, const char *owner);

// The layers' tensors under `layer_format` ("dec.layers.%d", at most 48 bytes once
// formatted): norm_attn, norm_ffn, attn.q/k/v/o, attn.q_norm/k_norm (when the shape has them), ffn.gate/up/down
// ("<prefix>.<name>.weight"); gate and up of one type, else "<owner>: ffn gate/up dtype
// mismatch at <layer_word> <i>", followed by " (<gate type> vs <up type>)" when
// `type_numbers` is set. 0, or 4 after a message.
int bind_decoder_layers(ggml_context *weights, const char *layer_format, const DecoderShape &shape,
                        std::vector<DecoderLayerTensors> &layers, const char *owner, bool type_numbers = true,
                        const char *layer_word = "layer");

// As bind_decoder_layers, straight into the shared builders' view of each layer, with
// each layer's gate and up beside it in `gate_up` for pack_gate_up (whose slot is that
// layer's gate_up, so `layers` must not be resized afterwards). 0, or 4 after a message.
int bind_layer_weights(ggml_context *weights, const char *layer_format, const DecoderShape &shape,
                       std::vector<LayerWeights> &layers, std::vector<GateUpEntry> &gate_up, const char *owner,
                       bool type_numbers = true);

// Fuses every layer's gate and up (pack_gate_up); the storage is released on failure.
int pack_decoder_gate_up(ggml_backend_t backend, const DecoderShape &shape, std::vector<DecoderLayerTensors> &layers,
                         GateUpStorage &storage, const char *owner);

// Appends the layer's matrices that the shared builders only ever multiply by (q, k,
// v, o, gate, up, down), as product weights for the weight loader.
void append_product_weights(const DecoderLayerTensors &layer, std::vector<ggml_tensor *> &out);

// The shared layer builders' view of one layer.
LayerWeights as_layer_weights(const DecoderLayerTensors &layer);

}  // namespace sonaro::causal_lm
