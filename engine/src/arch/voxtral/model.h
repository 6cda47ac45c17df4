#pragma once

// The voxtral speech model: audio cut into fixed windows (30 s by default), each window
// through a whisper-style encoder whose position table covers the whole window, a
// projector that stacks consecutive encoder frames into one row of the language
// model's width, and a decoder-only language model (grouped-query attention, rotary
// positions, SwiGLU, its own output head) that answers an instruction prompt holding
// the audio rows. This file holds the model file's records and the load hook of the
// "voxtral" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/audio_encoder.h"
#include "blocks/causal_lm.h"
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

namespace sonaro::voxtral {

struct VoxtralHParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
  int32_t num_mel_bins = 0, max_source_positions = 0;
  std::string enc_activation;
  // Projector.
  int32_t downsample_factor = 0, prj_input_dim = 0;
  std::string prj_hidden_act;
  // Decoder.
  int32_t n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
  std::string hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0;
  int32_t bos_id = -1, eos_id = -1, tokenizer_vocab = 0;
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

struct VoxtralWeights {
  audio_encoder::EncoderWeights encoder;  // its final norm is "enc.ln_post"
  std::vector<audio_encoder::EncoderBlock> blocks;
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  // The language model as the shared graphs read it, with its own output head; each
  // layer's gate_up is fused from the file's separate gate and up projections.
  lm_decode::LmDecoder decoder;
  std::vector<causal_lm::GateUpEntry> gate_up_parts;
};

class VoxtralModel : public lm_decode::LmModelRecord {
 public:
  VoxtralHParams hparams;
  VoxtralWeights weights;
  std::optional<MelFrontend> frontend;
  int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

extern const ArchOps kVoxtralOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and validates the keys: 0, 1 (null reader) or 4.
int load_hparams(const gguf_context *gguf, VoxtralHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const VoxtralHParams &hp, VoxtralWeights &w);

// The window every run cuts the audio into, in 64 bits.
struct WindowGeometry {
  int64_t samples = 0;  // n_samples, else chunk_length (30 when absent) seconds
  int64_t frames = 0;   // nb_max_frames, else samples / hop
  int64_t tokens = 0;   // audio tokens per window: positions / downsample
};
WindowGeometry window_geometry(const VoxtralHParams &hp);
// Windows an input of n samples takes (at least one).
int64_t window_count(int64_t n, const WindowGeometry &w);

// Positions a prompt keeps free for the answer (also the least token budget), and the
// prompt's own tokens the audio limit allows for.
inline constexpr int32_t kGenerationReserve = 448;
inline constexpr int32_t kPromptReserve = 16;
// Layer counts whose graphs fit the fixed node capacities.
inline constexpr int32_t kMaxEncoderLayers = 256;
inline constexpr int32_t kMaxDecoderLayers = 256;

}  // namespace sonaro::voxtral
