#pragma once

// The whisper speech model: a transformer encoder over log-mel features (two
// convolutions, learned positions, pre-norm blocks) and a transformer decoder with
// causal self-attention, cross-attention over the encoder output and logits taken
// with the token embedding itself. This file holds the model file's records, the
// session and the load hook of the "whisper" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/audio_encoder.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::whisper {

struct WhisperHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_target_positions = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;
  int32_t decoder_start_id = -1;
  int32_t no_timestamps_id = -1;
  int32_t sot_id = -1;
  int32_t task_transcribe = -1;
  int32_t task_translate = -1;
  int32_t prev_sot_id = -1;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;
  std::string fe_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "slaney";
  int32_t chunk_length = 0;
  int32_t n_samples = 0;
  int32_t nb_max_frames = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

using WhisperEncoderBlock = audio_encoder::EncoderBlock;

struct WhisperDecoderBlock {
  ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr;
  ggml_tensor *self_k_w = nullptr;
  ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr;
  ggml_tensor *self_out_w = nullptr, *self_out_b = nullptr;
  ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr;
  ggml_tensor *cross_k_w = nullptr;
  ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr;
  ggml_tensor *cross_out_w = nullptr, *cross_out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

struct WhisperTensors {
  ggml_tensor *mel_filterbank = nullptr;
  ggml_tensor *window = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *enc_pos_emb = nullptr;
  ggml_tensor *enc_final_norm_w = nullptr, *enc_final_norm_b = nullptr;
  std::vector<WhisperEncoderBlock> enc_blocks;
  ggml_tensor *token_embd = nullptr;
  ggml_tensor *dec_pos_emb = nullptr;
  ggml_tensor *dec_final_norm_w = nullptr, *dec_final_norm_b = nullptr;
  std::vector<WhisperDecoderBlock> dec_blocks;
};

class WhisperModel : public sonaro_model {
 public:
  WhisperModel();
  ~WhisperModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  WhisperHParams hparams;
  WhisperTensors tensors;
  ggml_context *weight_ctx = nullptr;
  DevicePlan device_plan;
  load_common::WeightStorage weights;
  std::vector<std::string> language_codes;
  std::vector<int32_t> language_token_ids;  // parallel to language_codes for a detecting model
  std::optional<MelFrontend> frontend;
  // The tokenizer's end-of-text id (50257 when it names none).
  int32_t eot_id = 50257;
  // The id of "<|startofprev|>" (the key, else the piece), -1 when there is none.
  int32_t startofprev_id = -1;
};

// The descriptor of the architecture "whisper".
extern const ArchOps kWhisperOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and checks every key: 0, 1 (null handle) or 4.
int read_hparams(const gguf_context *gguf, WhisperHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int bind_tensors(ggml_context *weights, const WhisperHParams &hp, WhisperTensors &t);
// The log-mel front-end of the hyper-parameters with the file's filterbank and window
// (moved in): 0 or 4.
int init_frontend(const WhisperHParams &hp, std::vector<float> filterbank, std::vector<float> window,
                  std::optional<MelFrontend> &out);
// The interface capabilities and feature bits every whisper model has.
void set_capabilities(WhisperModel &model);
// The special ids checked against the vocabulary and the tokenizer (every one of them
// reaches a row lookup): 0 or 4.
int check_token_ids(const WhisperModel &model);
// The language token ids inside the vocabulary: 0 or 4.
int check_language_ids(const WhisperModel &model);

}  // namespace sonaro::whisper
