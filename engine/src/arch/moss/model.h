#pragma once

// The moss speech model: 30-second chunks of audio through a whisper-style encoder, a
// merge adaptor that folds several encoder frames into one language-model row, and a
// decoder-only language model (grouped-query attention with per-head Q/K norms, rotary
// positions, SwiGLU, token embedding tied to the output head) that writes the
// transcript with inline time and speaker markers ("[12.5][S2]..."). This file holds
// the model file's records and the load hook of the "moss" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/audio_encoder.h"
#include "blocks/causal_lm.h"
#include "run/lm_graphs.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "run/lm_model.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::moss {

struct MossHParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string activation;
  // Adaptor.
  int32_t adaptor_input_dim = 0, merge_size = 0;
  // Decoder.
  int32_t n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
  std::string hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  // Prompt and markers.
  int32_t audio_token_id = 0;
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  std::vector<int32_t> prompt_prefix, prompt_suffix, digit_tokens;
  std::string instruction;
  std::vector<int32_t> instruction_head, instruction_tail;
  int32_t eos_id = -1;
  int32_t tokenizer_vocab = 0;
  // Front-end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode = "reflect";
  std::string mel_norm = "slaney";
  bool center = true;
  int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

struct MossWeights {
  audio_encoder::EncoderWeights encoder;
  std::vector<audio_encoder::EncoderBlock> blocks;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
  // The language model as the shared graphs read it; each layer's gate_up is fused
  // from the file's separate gate and up projections (kept beside the layers).
  lm_decode::LmDecoder decoder;
  std::vector<causal_lm::GateUpEntry> gate_up_parts;
};

class MossModel : public lm_decode::LmModelRecord {
 public:
  MossHParams hparams;
  MossWeights weights;
  std::optional<MelFrontend> frontend;
};

extern const ArchOps kMossOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and validates the keys: 0, 1 (null context) or 4.
int read_hparams(const gguf_context *gguf, MossHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int bind_tensors(ggml_context *weights, const MossHParams &hp, MossWeights &w);

// Samples per encoder chunk: n_samples, or 30 s at the sample rate when not set.
int64_t chunk_samples(const MossHParams &hp);
// Mel frames the front-end makes of one padded chunk.
int64_t chunk_frames(const MossHParams &hp, const MelFrontend &frontend);

// Layer counts whose graphs fit the fixed node capacities.
inline constexpr int32_t kMaxEncoderLayers = 256;
inline constexpr int32_t kMaxDecoderLayers = 256;
// Tokens the decoder always keeps free for output.
inline constexpr int32_t kReservedOutput = 256;

}  // namespace sonaro::moss
