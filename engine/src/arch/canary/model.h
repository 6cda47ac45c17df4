#pragma once

// The canary speech model: a conformer encoder that subsamples log-mel features
// eightfold, a pre-LN transformer decoder with cross-attention over the encoder
// output, and a SentencePiece vocabulary whose special tokens choose the task, the
// languages and the output style. This file holds the model file's records and the
// load hook of the "canary" descriptor.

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

namespace sonaro::canary {

// The encoder and front-end fields are the encoder-decoder family's.
struct CanaryHParams : enc_dec::EncoderHParams, enc_dec::FrontendHParams {
  bool use_bias = false;
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_d_ff = 0;
  int32_t max_position = 0;
  int32_t vocab_size = 0;
  std::string activation;
  bool pre_ln = true;
  bool learn_positional_encodings = false;
  bool encoder_decoder_proj = false;
  // Tokenizer and prompts.
  bool single_sp = false;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_offsets;
  std::vector<int32_t> lang_sizes;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  std::string prompt_format;
  int32_t startoftranscript_id = -1;
  int32_t endoftext_id = -1;
  int32_t pad_id = -1;
  int32_t startofcontext_id = -1;
  int32_t nospeech_id = -1;
  int32_t pnc_id = -1;
  int32_t nopnc_id = -1;
  int32_t itn_id = -1;
  int32_t noitn_id = -1;
  int32_t timestamp_id = -1;
  int32_t notimestamp_id = -1;
  int32_t diarize_id = -1;
  int32_t nodiarize_id = -1;
  int32_t spkchange_id = -1;
  int32_t audioseparator_id = -1;
  int32_t transcribe_id = -1;
  int32_t translate_id = -1;
  std::vector<std::string> lang_names;
  std::vector<int32_t> lang_ids;
  std::vector<std::string> translation_pairs;
};

// The encoder block and decoder layer records are shared with cohere_asr.
using EncoderBlockWeights = enc_dec::EncoderBlockWeights;
using DecoderLayerWeights = enc_dec::DecoderLayerWeights;

// The projection is bound when the file has one; the head is canary's own.
struct CanaryWeights : enc_dec::EncoderWeights, enc_dec::DecoderWeights {
  ggml_tensor *head_w = nullptr;
};

class CanaryModel : public sonaro_model {
 public:
  CanaryModel();
  ~CanaryModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  CanaryHParams hparams;
  CanaryWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

// The descriptor of the architecture "canary".
extern const ArchOps kCanaryOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and validates every key: 0, 1 (null handle) or 4.
int load_hparams(const gguf_context *gguf, CanaryHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const CanaryHParams &hp, CanaryWeights &w);

}  // namespace sonaro::canary
