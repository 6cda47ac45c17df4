#pragma once

// The medasr speech model: log-mel features from the shared front-end, a subsampling
// of a dense layer and two stride-2 convolutions, conformer blocks with rotary
// queries and keys and a batch norm in the convolution module (folded at load into a
// scale and a shift), a CTC projection inside the encoder graph and a greedy CTC
// decode on the host.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::medasr {

// Milliseconds of one encoder frame (four 10 ms front-end frames).
inline constexpr int64_t kFrameMs = 40;

struct MedAsrHParams {
  int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 1, conv_residual_w1 = 1, ff_residual_w0 = 1, ff_residual_w1 = 0.5f;
  float layer_norm_eps = 1e-5f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0, rope_theta = 10000;
  std::string rope_type;
  int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
  int32_t vocab_size = 0, blank_id = 0;
  std::string frontend_type;
  int32_t sample_rate = 0, n_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float log_clamp_min = 0, mel_lower_hz = 0, mel_upper_hz = 0;
};

struct MedAsrLayerTensors {
  ggml_tensor *norm_ff1 = nullptr, *ff1_up = nullptr, *ff1_down = nullptr;
  ggml_tensor *norm_attn = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr;
  ggml_tensor *norm_conv = nullptr, *pw1 = nullptr, *dw = nullptr, *pw2 = nullptr;
  ggml_tensor *norm_ff2 = nullptr, *ff2_up = nullptr, *ff2_down = nullptr;
  ggml_tensor *norm_post = nullptr;
  // The batch norm of the convolution module: the file's four vectors and the scale
  // and shift folded from them at load (the graph uses these).
  ggml_tensor *bn_weight = nullptr, *bn_bias = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
};

struct MedAsrTensors {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *dense0_w = nullptr, *dense0_b = nullptr, *conv0_w = nullptr, *conv0_b = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *dense1_w = nullptr, *dense1_b = nullptr;
  std::vector<MedAsrLayerTensors> layers;
  ggml_tensor *out_norm = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
};

class MedAsrModel : public sonaro_model {
 public:
  ~MedAsrModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  MedAsrHParams hparams;
  MedAsrTensors tensors;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

class MedAsrSession : public sonaro_session {
 public:
  void release_scratch() override { last_graph = nullptr; }

  ggml_cgraph *last_graph = nullptr;
  std::vector<float> mel;      // one row of n_mels values per frame
  std::vector<float> enc_out;  // the output norm's rows, copied for dumping
  std::vector<float> logits;   // one row of vocab_size values per encoder frame
};

extern const ArchOps kMedAsrOps;

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
// 0, 1 for null metadata, 4 after a message.
int read_hparams(const gguf_context *gguf, MedAsrHParams &hp);
// 0, 1 for a null context, 4 at the first refused tensor.
int bind_tensors(ggml_context *weights, const MedAsrHParams &hp, MedAsrTensors &t);
void set_capabilities(sonaro_model &model);
// The longest audio the rotary range covers, in ms (0 when unknown).
int64_t max_audio_ms(const MedAsrHParams &hp);
// Milliseconds per encoder frame (0 when unknown).
int64_t frame_ms(const MedAsrHParams &hp);

// Encoder frames of n mel frames: two unpadded convolutions; 0 when too short.
int32_t encoder_frames(const MedAsrHParams &hp, int64_t n_mel_frames);

// Greedy CTC over T rows of V logits: the first maximum of each row; the blank resets
// the repeat tracking, a repeat emits nothing, ids 1, 2 and 3 are never emitted (but
// count as the previous token). Appends ids and frames.
void decode_ctc(const float *logits, int V, int T, int blank_id, std::vector<int32_t> &tokens,
                std::vector<int32_t> &frames);

}  // namespace sonaro::medasr
