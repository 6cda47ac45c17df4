#pragma once

// The funasr_nano recogniser: filter-bank features stacked to a low frame rate, a
// SAN-M encoder, an audio adaptor (two linear layers and transformer blocks) whose rows
// take the place of placeholder tokens in a chat prompt with optional hot words, and a
// decoder-only language model (grouped-query attention with per-head Q/K norms,
// rotary positions, SwiGLU, token embedding tied to the output head) that writes the
// transcript. This file holds the model file's records and the load hook of the
// "funasr_nano" descriptor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_load.h"
#include "blocks/enc_dec_load.h"
#include "blocks/sanm_encoder.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/fbank.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "run/lm_model.h"
#include "run/lm_graphs.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::funasr_nano {

// Prompt tokens and output tokens the published limits keep free of audio.
inline constexpr int32_t kPromptReserve = 48;
inline constexpr int32_t kOutputReserve = 256;
// Adaptor rows averaged into one decoder row with the low frame rate on.
inline constexpr int32_t kRowsPerAudioToken = 8;
// Layer counts whose graphs fit the fixed node capacities.
inline constexpr int32_t kMaxEncoderLayers = 256;
inline constexpr int32_t kMaxAdaptorBlocks = 64;
inline constexpr int32_t kMaxDecoderLayers = 256;

struct FunAsrNanoHParams {
  // Encoder.
  int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0;
  int32_t sanm_shift = 0;  // kept; the memory block pads symmetrically
  std::string attention_type;
  bool normalize_before = true;
  // Adaptor.
  int32_t adaptor_blocks = 0, encoder_dim = 0, llm_dim = 0, pre_ffn_dim = 0, block_ffn_dim = 0;
  int32_t adaptor_heads = 0, adaptor_d_head = 0;
  float adaptor_eps = 1e-12f;
  std::string adaptor_activation;
  int32_t downsample_rate = 0;  // kept; the adaptor does not group frames
  bool use_low_frame_rate = true;
  // Decoder.
  int32_t n_layers = 0, hidden_size = 0, intermediate_size = 0, dec_heads = 0, n_kv_heads = 0, head_dim = 0;
  int32_t vocab_size = 0, max_position_embeddings = 0;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  bool tie_word_embeddings = true;
  std::string dec_activation;
  // Front-end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true, snip_edges = true;
  int32_t lfr_m = 0, lfr_n = 0;
  bool apply_cmvn = false;
  // From the tokenizer.
  int32_t bos_id = -1, eos_id = -1, tokenizer_vocab = 0;
};

using AdaptorBlockWeights = enc_dec::PreNormBlockWeights;
using DecoderBlockWeights = causal_lm::DecoderLayerTensors;

struct FunAsrNanoWeights {
  SanmEncoderWeights encoder;
  ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
  std::vector<AdaptorBlockWeights> adaptor;
  ggml_tensor *token_embd = nullptr;
  ggml_tensor *output_norm = nullptr;
  std::vector<DecoderBlockWeights> layers;
};

// Ids of the chat format's pieces; only the two turn markers enter the prompt.
using ChatTemplateIds = lm_decode::ChatPieces;

class FunAsrNanoModel : public lm_decode::LmModelRecord {
 public:
  FunAsrNanoHParams hparams;
  FunAsrNanoWeights weights;
  std::unique_ptr<FbankFrontend> frontend;
  std::string chat_template;  // kept, not interpreted
  ChatTemplateIds chat;
  lm_decode::LmDecoder decoder;  // the decoder graphs' view, filled at the end of loading
};

extern const ArchOps kFunAsrNanoOps;

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads the keys in file order and checks them: 0, 1 (null file) or 4 after a message.
int load_hparams(const gguf_context *gguf, FunAsrNanoHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w);
// The decoder's extents.
causal_lm::DecoderShape decoder_shape(const FunAsrNanoHParams &hp);
// The shared decoder graphs' view of the loaded language model.
lm_decode::LmDecoder decoder_view(const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp);

// The filter-bank front-end's configuration (no statistics: this model keeps none).
FbankFrontendConfig frontend_config(const FunAsrNanoHParams &hp);

// Adaptor rows per decoder audio row: 8 with the low frame rate on, else 1.
inline int32_t rows_per_audio_token(const FunAsrNanoHParams &hp) {
  return hp.use_low_frame_rate ? kRowsPerAudioToken : 1;
}

}  // namespace sonaro::funasr_nano
