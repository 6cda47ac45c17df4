#pragma once

// The voxtral_realtime speech model: a causal audio encoder (left-padded convolution
// stem, rotary blocks over a sliding window, a projector that stacks frames into audio
// tokens) and a decoder-only language model that emits one token per audio token, its
// text lagging the audio by a number of delay tokens that scales every layer's
// feed-forward norm. This file holds the model file's records and the load hook of the
// "voxtral_realtime" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_load.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::voxtral_realtime {

struct HParams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0;
  int32_t enc_ffn_dim = 0, num_mel_bins = 0, enc_max_position = 0, enc_window = 0;
  float enc_rope_theta = 0.0f, enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;
  // Projector.
  int32_t downsample_factor = 0, proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t audio_length_per_tok = 0;
  // Decoder.
  int32_t n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
  std::string hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t dec_window = 0, dec_max_position = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  // Time conditioning.
  int32_t default_delay = 0;
  float time_embed_theta = 0.0f;
  int32_t time_embed_dim = 0, ada_hidden = 0;
  int32_t streaming_pad_token_id = 32;
  // Front-end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float global_log_mel_max = 0.0f, dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode = "reflect", mel_norm = "slaney";
  bool center = true;
  // From the tokenizer.
  int32_t bos_id = -1, eos_id = -1, tokenizer_vocab = 0;
};

struct EncoderLayer {
  ggml_tensor *norm_attn = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr, *norm_ffn = nullptr, *gate = nullptr, *up = nullptr;
  ggml_tensor *down_w = nullptr, *down_b = nullptr;
};

struct DecoderLayer : causal_lm::DecoderLayerTensors {
  ggml_tensor *ada_1 = nullptr, *ada_2 = nullptr;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc;
  ggml_tensor *proj_1 = nullptr, *proj_2 = nullptr;
  ggml_tensor *token_embd = nullptr;
  std::vector<DecoderLayer> dec;
  ggml_tensor *output_norm = nullptr;
  ggml_tensor *time_inv_freq = nullptr;
  // What the tied output head multiplies by: the token embedding, or a repacked copy
  // of it for the CPU's interleaved kernels (the rows are still gathered from the
  // embedding).
  ggml_tensor *head = nullptr;
};

class Model : public sonaro_model {
 public:
  ~Model() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  HParams hparams;
  Weights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  causal_lm::GateUpStorage gate_up_storage;
  std::optional<MelFrontend> mel_frontend;
  int32_t bos_id = -1, streaming_pad_id = -1, eos_id = -1;
  int32_t n_left_pad_tokens = 32;
};

extern const ArchOps kVoxtralRealtimeOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Bit 3 of the feature mask; 16 kHz, no timestamps or translation, streaming.
void init_capabilities(Model &m);
// Reads and validates the keys: 0, 1 (null reader) or 4.
int read_hparams(const gguf_context *gguf, HParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int bind_tensors(ggml_context *weights, const HParams &hp, Weights &w);
// The matrices the graphs only ever multiply by (every matrix but the token
// embedding), which the weight loader may repack.
std::vector<ggml_tensor *> product_weights(const Weights &w);

// Silence before the recording, in audio tokens.
inline constexpr int32_t kLeftPadTokens = 32;
// Silence after the recording beyond the delay, in audio tokens.
inline constexpr int32_t kRightPadTokens = 11;
// The delay of offline and batch runs.
inline constexpr int32_t kOfflineDelay = 30;
// The most new frames one encoder graph takes, and the widest encoder window a model
// may have.
inline constexpr int32_t kEncoderChunkFrames = 512;
inline constexpr int32_t kMaxEncoderWindow = 1024;
// Layer counts whose graphs fit the fixed node capacities (the time-conditioning
// graph has ggml's default size).
inline constexpr int32_t kMaxLayers = 128;

// Samples per audio token.
inline int64_t samples_per_token(const HParams &hp) {
  return int64_t(hp.audio_length_per_tok) * hp.hop_length;
}

// Encoder key/value rows: after compaction the last window rows stay and one chunk of
// new frames goes beside them.
inline int32_t encoder_cache_rows(const HParams &hp) { return hp.enc_window + kEncoderChunkFrames; }

}  // namespace sonaro::voxtral_realtime
