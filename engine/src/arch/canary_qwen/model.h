#pragma once

// The canary_qwen speech model: a FastConformer encoder over 128 log-mel bins
// (subsampling by 8) whose frames are projected into the embedding space of a
// decoder-only language model (grouped-query attention with per-head Q/K norms,
// rotary positions, SwiGLU, output head tied to the token embedding). The projected
// frames take the place of placeholder rows in a fixed chat prompt. This file holds
// the model file's records and the load hook of the "canary_qwen" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_load.h"
#include "blocks/enc_dec.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "run/lm_model.h"
#include "run/lm_graphs.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::canary_qwen {

struct CanaryQwenHParams {
  // Encoder (the field names the shared encoder readers use).
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  bool use_bias = true;
  // Perception.
  int32_t output_dim = 0, audio_locator_id = -1;
  // Decoder.
  int32_t n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
  int32_t max_position_embeddings = 0, vocab_size = 0;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  bool tie_word_embeddings = true;
  // Front-end.
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  float pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode, normalize;
  // From the tokenizer.
  int32_t tokenizer_vocab = 0, bos_id = -1, eos_id = -1;
};

using EncoderBlockWeights = enc_dec::EncoderBlockWeights;

using DecoderBlockWeights = causal_lm::DecoderLayerTensors;

struct CanaryQwenWeights {
  conformer::PreEncodeWeights pre;
  std::vector<EncoderBlockWeights> blocks;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor *token_embd = nullptr;
  ggml_tensor *output_norm = nullptr;
  std::vector<DecoderBlockWeights> layers;
};

class CanaryQwenModel : public lm_decode::LmModelRecord {
 public:
  ~CanaryQwenModel() override;

  CanaryQwenHParams hparams;
  CanaryQwenWeights weights;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context *conv_ctx = nullptr;
  ggml_backend_buffer_t conv_buffer = nullptr;
  ggml_context *linear_ctx = nullptr;
  ggml_backend_buffer_t linear_buffer = nullptr;
  std::optional<MelFrontend> frontend;
  std::vector<int32_t> prompt_prefix, prompt_suffix;
  int32_t im_start = -1, im_end = -1, user = -1, assistant = -1;
  lm_decode::LmDecoder decoder;  // the decoder graphs' view, filled at the end of loading
};

extern const ArchOps kCanaryQwenOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and checks the keys: 0, 1 (no file) or 4.
int load_hparams(const gguf_context *gguf, CanaryQwenHParams &hp);
// Binds and checks every tensor: 0, 1 (no context) or 4.
int load_tensors(ggml_context *weights, const CanaryQwenHParams &hp, CanaryQwenWeights &w);

// Layer counts whose graphs fit the fixed node capacities.
inline constexpr int32_t kMaxEncoderLayers = 128;
inline constexpr int32_t kMaxDecoderLayers = 256;
// Positions the run keeps for the prompt beyond the audio and for the output.
inline constexpr int32_t kPromptReserve = 32;
inline constexpr int32_t kOutputReserve = 256;

}  // namespace sonaro::canary_qwen
