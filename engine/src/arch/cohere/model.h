#pragma once

// The cohere_asr speech model: the canary family's conformer encoder with eightfold
// convolutional subsampling and an encoder-to-decoder projection, a pre-LN transformer
// decoder whose output head is the token-embedding matrix, and a fixed ten-token
// prompt. This file holds the model file's records and the load hook of the
// "cohere_asr" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/enc_dec.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::cohere {

// The encoder and front-end fields are the encoder-decoder family's.
struct CohereHParams : enc_dec::EncoderHParams, enc_dec::FrontendHParams {
  bool use_bias = true;
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t hidden_size = 0;
  int32_t dec_n_heads = 0;
  int32_t inner_size = 0;
  int32_t max_seq_len = 0;
  std::string activation;
  int32_t vocab_size = 0;  // the tokenizer's piece count
  int32_t decoder_start_token_id = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  bool log_softmax = true;
  bool tied_weights = true;
};

using EncoderBlockWeights = enc_dec::EncoderBlockWeights;
// norm_self, self_attn, norm_cross, cross_attn, norm_ff, ff.dense_in, ff.dense_out in
// the slots of norm1, self, norm2, cross, norm3, ffn_up, ffn_down.
using DecoderBlockWeights = enc_dec::DecoderLayerWeights;

// The projection is "enc_dec_proj"; the head is the token embedding with "head.bias".
struct CohereWeights : enc_dec::EncoderWeights, enc_dec::DecoderWeights {};

class CohereModel : public sonaro_model {
 public:
  CohereModel();
  ~CohereModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  CohereHParams hparams;
  CohereWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context *qbias_ctx = nullptr;  // the query bias fused into the position biases
  ggml_backend_buffer_t qbias_buffer = nullptr;
  ggml_context *promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

// The descriptor of the architecture "cohere_asr".
extern const ArchOps kCohereOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and validates every key: 0, 1 (null handle) or 4.
int load_hparams(const gguf_context *gguf, CohereHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const CohereHParams &hp, CohereWeights &w);

// Adds every block's query bias to its two position biases (new tensors on the
// primary backend) and empties the query-bias slot: 0, or 7.
int fuse_query_bias(CohereModel &model);

}  // namespace sonaro::cohere
