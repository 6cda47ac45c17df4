#pragma once

// The streaming moonshine speech model: raw 16 kHz samples cut into frames, each frame
// normalised, compressed and embedded, two causal stride-2 convolutions, a transformer
// encoder whose layers attend within sliding windows, an adapter adding learned
// positions (and projecting to the decoder width when the widths differ), and the
// moonshine decoder with its own output head. This file holds the model file's records
// and the load hook of the "moonshine_streaming" descriptor.

#include <cstdint>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "backend/backends.h"
#include "blocks/enc_dec.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::moonshine_streaming {

// Bound of the encoder's attention context (the sums of the left and of the right
// windows over the layers, in frames): larger windows would make every streamed piece
// re-encode an unbounded context.
inline constexpr int64_t kMaxWindowContext = 1 << 20;

struct MoonshineStreamingHParams {
  // Encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;  // E
  int32_t enc_n_heads = 0;  // H
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;  // hd
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;                // samples per raw frame
  std::vector<int32_t> sliding_windows;  // left, right per layer
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;  // D
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_position_embeddings = 0;  // P
  int32_t vocab_size = 0;               // V
  std::string dec_activation;
  bool tie_word_embeddings = false;
  // Token ids.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t pad_id = -1;
  int32_t decoder_start_id = -1;
  // Rotary positions and heads.
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  // Front-end.
  std::string frontend_type;
  int32_t sample_rate = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  // Capability keys of the file.
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
  bool cap_streaming = true;
};

// The encoder layer has the moonshine encoder's tensors.
using MoonshineStreamingEncoderLayer = moonshine::MoonshineEncoderLayer;
// The decoder layer is the encoder-decoder family's record (see moonshine).
using MoonshineStreamingDecoderLayer = enc_dec::DecoderLayerWeights;

struct MoonshineStreamingWeights {
  ggml_tensor *log_k = nullptr;
  ggml_tensor *linear_w = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *enc_final_norm_w = nullptr;
  std::vector<MoonshineStreamingEncoderLayer> enc_layers;
  ggml_tensor *adapter_pos_emb = nullptr;
  ggml_tensor *adapter_proj = nullptr;  // null without adapter_has_proj
  ggml_tensor *token_embedding = nullptr;
  ggml_tensor *dec_final_norm_w = nullptr;
  ggml_tensor *lm_head = nullptr;
  std::vector<MoonshineStreamingDecoderLayer> dec_layers;
};

class MoonshineStreamingModel : public sonaro_model {
 public:
  ~MoonshineStreamingModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  MoonshineStreamingHParams hparams;
  MoonshineStreamingWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
};

// The descriptor of the architecture "moonshine_streaming".
extern const ArchOps kMoonshineStreamingOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
// Slot 10: only the stream record "MSST" in the stream context (1).
bool accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag);

// Reads and validates every key: 0, 1 (null handle) or 4.
int load_hparams(const gguf_context *gguf, MoonshineStreamingHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const MoonshineStreamingHParams &hp, MoonshineStreamingWeights &w);

// Rotated values per decoder head: head width x factor, truncated, lowest bit cleared.
int32_t rotary_dims(const MoonshineStreamingHParams &hp);
// A head width rounded up to the padding multiple (the width itself without one).
int32_t padded_head_dim(const MoonshineStreamingHParams &hp, int32_t head);
// Past context of the encoder: the sum over layers of max(left window - 1, 0) (LC').
int64_t left_context(const MoonshineStreamingHParams &hp);
// Future context: the sum over layers of max(right window - 1, 0) (RC).
int64_t right_context(const MoonshineStreamingHParams &hp);
// Samples of one encoder frame: four raw frames.
int64_t samples_per_encoder_frame(const MoonshineStreamingHParams &hp);
// Encoder frames of `samples` samples: ceil(ceil(n / 2) / 2) for n whole raw frames.
int32_t expected_encoder_frames(const MoonshineStreamingHParams &hp, int64_t samples);

}  // namespace sonaro::moonshine_streaming
