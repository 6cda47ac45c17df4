#pragma once

// The qwen3_asr speech model: a chunked convolution-plus-transformer audio encoder
// whose rows take the place of placeholder tokens in a chat prompt, and a decoder-only
// language model (grouped-query attention with per-head Q/K norms, rotary positions,
// SwiGLU, token embedding tied to the output head) that writes the transcript. This
// file holds the model file's records and the load hook of the "qwen3_asr" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_load.h"
#include "blocks/enc_dec_load.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "run/lm_model.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::qwen3_asr {

struct QwenAsrHParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0;
  int32_t downsample_hidden = 0, output_dim = 0, max_source_positions = 0, n_window = 0, n_window_infer = 0;
  int32_t conv_chunksize = 0;
  std::string activation;
  // Decoder.
  int32_t n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
  std::string hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t mrope_t = 0, mrope_h = 0, mrope_w = 0;
  bool mrope_interleaved = true;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0, audio_start_token_id = 0, audio_end_token_id = 0;
  int32_t eos_id = -1;
  int32_t tokenizer_vocab = 0;
  // Front-end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "slaney";
  int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

using EncoderBlockWeights = enc_dec::PreNormBlockWeights;
using DecoderLayerWeights = causal_lm::DecoderLayerTensors;

struct QwenAsrWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr, *conv_out_w = nullptr;
  std::vector<EncoderBlockWeights> blocks;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  ggml_tensor *token_embd = nullptr;
  std::vector<DecoderLayerWeights> layers;
  ggml_tensor *output_norm = nullptr;
};

// Ids of the chat format's pieces.
using ChatTokenIds = lm_decode::ChatPieces;

class QwenAsrModel : public lm_decode::LmModelRecord {
 public:
  QwenAsrHParams hparams;
  QwenAsrWeights weights;
  std::optional<MelFrontend> frontend;
  std::string chat_template;
  ChatTokenIds chat;
};

extern const ArchOps kQwenAsrOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and validates the keys: 0, 1 (null context) or 4.
int read_hparams(const gguf_context *gguf, QwenAsrHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int bind_tensors(ggml_context *weights, const QwenAsrHParams &hp, QwenAsrWeights &w);

// Time length after the stem's three stride-2 convolutions.
int32_t conv_out_len(int32_t n);

// The largest chunk of mel frames (2 x n_window) the loader accepts: a chunk buffer of
// that many frames of every mel bin stays small, and the stem's sizes stay in 32 bits.
inline constexpr int32_t kMaxChunkFrames = 8192;
// Layer counts whose graphs fit the fixed node capacities.
inline constexpr int32_t kMaxEncoderLayers = 256;
inline constexpr int32_t kMaxDecoderLayers = 256;

}  // namespace sonaro::qwen3_asr
