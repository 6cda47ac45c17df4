#pragma once

// The moonshine speech model: a three-layer convolution stem with one group norm over
// the raw 16 kHz samples, a transformer encoder with partial rotary attention, and a
// transformer decoder (rotary causal self-attention, cross-attention over the encoder
// frames, gated SiLU feed-forward) whose token embedding is also its output head.
// This file holds the model file's records and the load hook of the "moonshine"
// descriptor.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/enc_dec.h"
#include "blocks/enc_dec_load.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::moonshine {

struct MoonshineHParams {
  // Encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  // Token ids.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t pad_id = -1;
  int32_t decoder_start_id = -1;
  // Rotary positions and heads.
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  // Convolution stem.
  std::vector<int32_t> stem_channels;
  std::vector<int32_t> stem_kernels;
  std::vector<int32_t> stem_strides;
  int32_t groupnorm_groups = 1;
  float groupnorm_eps = 1e-5f;
  // Front-end and capability keys of the file.
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

struct MoonshineEncoderLayer {
  ggml_tensor *norm_attn_w = nullptr;
  ggml_tensor *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *o_w = nullptr;
  // The query, key and value matrices as one [D, 3 D] tensor where the file holds them
  // back to back (made at load over their bytes; null otherwise).
  ggml_tensor *qkv_w = nullptr;
  ggml_tensor *norm_ffn_w = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

// The decoder layer is the encoder-decoder family's record: norm1 / norm2 / norm3 are
// the self, cross and feed-forward norms (weights only), ffn_up the gated first
// feed-forward matrix [d, 2 x ffn] and ffn_down the second.
using MoonshineDecoderLayer = enc_dec::DecoderLayerWeights;

struct MoonshineWeights {
  ggml_tensor *conv0_w = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  // The second and third stem kernels reordered channels first, [C_in x K, C_out], made
  // at load on a CPU primary (null elsewhere: the encoder graph reorders them itself).
  ggml_tensor *conv1_cf = nullptr, *conv2_cf = nullptr;
  // The first stem kernel in F32 widened with zero taps to a multiple of 16, [K', 1,
  // C_out], made at load on a CPU primary when its width is not one already (null
  // elsewhere: the encoder graph widens it itself).
  ggml_tensor *conv0_wide = nullptr;
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor *enc_final_norm_w = nullptr;
  std::vector<MoonshineEncoderLayer> enc_layers;
  ggml_tensor *token_embedding = nullptr;
  ggml_tensor *dec_final_norm_w = nullptr;
  std::vector<MoonshineDecoderLayer> dec_layers;
  // Each decoder layer's cross-attention key and value matrices as one [D, 2 D] tensor
  // where the file holds them back to back (null otherwise), made at load over their
  // bytes.
  std::vector<ggml_tensor *> cross_kv_w;
};

class MoonshineModel : public sonaro_model {
 public:
  ~MoonshineModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  MoonshineHParams hparams;
  MoonshineWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *stem_ctx = nullptr;            // conv0_wide, conv1_cf, conv2_cf
  ggml_context *qkv_ctx = nullptr;             // the layers' qkv_w and cross_kv_w
  ggml_backend_buffer_t stem_buffer = nullptr;
};

// The descriptor of the architecture "moonshine".
extern const ArchOps kMoonshineOps;

// Slot 1 of the descriptor.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and validates every key: 0, 1 (null handle) or 4.
int load_hparams(const gguf_context *gguf, MoonshineHParams &hp);
// Binds and checks every tensor: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const MoonshineHParams &hp, MoonshineWeights &w);

// Key readers and checks the two moonshine recognisers share; `owner` names the
// messages (level 3), every failure is 4.
// An optional float: absent keeps the default, another type is refused.
int read_optional_f32(const gguf_context *g, const char *owner, const std::string &key, float def, float &out);
// An optional unsigned 32-bit integer that must fit a signed one.
int read_optional_u32(const gguf_context *g, const char *owner, const std::string &key, int32_t def, int32_t &out);
// A required array of 32-bit integers (unsigned or signed elements).
int read_u32_array(const gguf_context *g, const char *owner, const std::string &key, std::vector<int32_t> &out);
// The bos, eos, pad and decoder start ids (in that order) must lie inside the vocabulary.
int check_special_ids(const char *owner, const int32_t (&ids)[4], int32_t vocab_size);
// A head of `head` values must rotate at least one pair, and the padding multiple
// (0: none) must not more than double it.
int check_head_geometry(const char *owner, int32_t head, float rotary_factor, int32_t pad_multiple);

// Binds the encoder layers "enc.blocks.%d." (width D, attention width A, feed-forward
// Fe) and the decoder layers "dec.blocks.%d." (width D, gated feed-forward Fd) while
// the binder has met no failure.
void bind_encoder_layers(enc_dec::TensorBinder &bind, int32_t n_layers, int64_t D, int64_t A, int64_t Fe,
                         std::vector<MoonshineEncoderLayer> &layers);
void bind_decoder_layers(enc_dec::TensorBinder &bind, int32_t n_layers, int64_t D, int64_t Fd,
                         std::vector<MoonshineDecoderLayer> &layers);

// Head geometry shared by every attention of the model.
int32_t head_dim(const MoonshineHParams &hp);
// Rotated values per head: head width x factor, truncated, lowest bit cleared.
int32_t rotary_dims(const MoonshineHParams &hp);
// The head width rounded up to the padding multiple (the head width without one).
int32_t padded_head_dim(const MoonshineHParams &hp);

}  // namespace sonaro::moonshine
