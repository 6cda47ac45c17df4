#pragma once

// The gigaam speech model: its own log-mel front-end (frames without centring, the
// window and filterbank from the file), a fourfold convolutional subsampling,
// conformer blocks with rotary self-attention and one of two heads decoded greedily
// on the host, CTC or an RNN transducer with an LSTM predictor.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::gigaam {

enum HeadKind : int32_t { kHeadRnnt = 0, kHeadCtc = 1 };

// Milliseconds of one encoder frame (four 10 ms front-end frames).
inline constexpr int64_t kFrameMs = 40;

struct GigaamHParams {
  int32_t head_kind = kHeadRnnt;
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
  std::string self_attention_model, conv_norm_type;
  // RNN-T head.
  int32_t pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_n_classes = 0;
  std::string joint_activation;
  // CTC head.
  int32_t head_feat_in = 0, head_n_classes = 0;
  // Front-end.
  std::string frontend_type;
  int32_t n_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0, pre_emphasis = 0, f_min = 0, f_max = 0;
  bool center = false;
  std::string mel_norm;
  float log_clamp_min = 1e-9f, log_clamp_max = 1e9f;
};

struct GigaamLayerTensors {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
  ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct GigaamLstmTensors {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct GigaamTensors {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  std::vector<GigaamLayerTensors> layers;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *embed = nullptr;
  std::vector<GigaamLstmTensors> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
  ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
};

// Host float copies of the head, each tensor's elements in memory order (a matrix
// [in, out] is `out` rows of `in` values).
struct GigaamHostWeights {
  std::vector<float> ctc_w, ctc_b;
  std::vector<float> embed;
  struct Lstm {
    std::vector<float> wx, wh, bias;
  };
  std::vector<Lstm> lstm;
  std::vector<float> joint_enc_w, joint_enc_b, joint_pred_w, joint_pred_b, joint_out_w, joint_out_b;
};

// The log-mel front-end: frames of win_length samples every hop_length samples from
// the start (no centring, no padding), windowed, transformed at n_fft points, power
// through the filterbank and the natural log of the energies clamped to [1e-9, 1e9].
class GigaamMelFrontend {
 public:
  // Features mel-major (mel m of frame f at m * frames + f): 0, or 1 for null samples
  // or fewer than win_length of them. threads below 1: default_thread_count(8).
  int compute(const float *samples, int64_t n, std::vector<float> &features, int32_t &n_frames,
              int threads) const;

  int32_t n_bins = 0, n_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::vector<float> window;      // win_length values
  std::vector<float> filterbank;  // n_mels rows of n_bins values
};

// The real-input transform of x (n values) into n complex values, (re, im) pairs in
// `out`: even lengths split into even and odd samples recursively, odd lengths take a
// direct transform accumulated in double precision; twiddles in double precision
// narrowed to float.
void fft_real(const float *x, int n, float *out);

class GigaamModel : public sonaro_model {
 public:
  GigaamModel();
  ~GigaamModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  GigaamHParams hparams;
  GigaamTensors tensors;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  GigaamMelFrontend frontend;
  GigaamHostWeights host;
};

class GigaamSession : public sonaro_session {
 public:
  // Forgets the graph of the freed run context and frees the scratch vectors above
  // 4 MiB, so that a long recording does not hold its buffers past its run.
  void release_scratch() override;

  ggml_cgraph *last_graph = nullptr;
  std::vector<float> mel;         // n_mels rows of n_frames values
  std::vector<float> window_mel;  // the features of one window of a windowed run
  std::vector<float> enc_out;     // one row of d_model values per encoder frame
};

extern const ArchOps kGigaamOps;

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
// 0, 1 for null metadata, 4 after a message.
int read_hparams(const gguf_context *gguf, GigaamHParams &hp);
// 0, 1 for a null context, 4 at the first refused tensor.
int bind_tensors(ggml_context *weights, const GigaamHParams &hp, GigaamTensors &t);
// 0, or 4 when a head tensor has no float copy.
int copy_host_weights(const GigaamTensors &t, const GigaamHParams &hp, GigaamHostWeights &host);
void init_frontend(GigaamMelFrontend &fe, const GigaamHParams &hp, const GigaamTensors &t);
void set_capabilities(sonaro_model &model);

// Encoder frames of n mel frames: the ceiling of n / 4.
inline int32_t encoder_frames(int32_t n_mel_frames) { return n_mel_frames < 1 ? 0 : ((n_mel_frames - 1) >> 2) + 1; }

}  // namespace sonaro::gigaam
