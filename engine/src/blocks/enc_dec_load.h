#pragma once

// Loading pieces the encoder-decoder recognisers share (canary and cohere_asr): the
// front-end keys and the log-mel front-end built from them, the conformer encoder's
// tensors, the batch norm folded into one scale and shift per channel, and F16
// pointwise weights widened for the CPU. The templates read records whose front-end
// and encoder fields carry the same names in both architectures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/enc_dec.h"
#include "core/log.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "gguf/readers.h"
#include "loader/model_file.h"
#include "weights/weights.h"

namespace sonaro::enc_dec {

// Weight type sets of the model files.
extern const std::vector<ggml_type> kF32Types;
extern const std::vector<ggml_type> kF32F16Types;
extern const std::vector<ggml_type> kMatrixTypes;

// Logs the formatted message at level 3 and answers 4.
int load_fail(const char *format, ...) SONARO_PRINTF_FORMAT(1, 2);

bool is_pow2(int32_t v);

// Whether the weights in `ctx` can back `count` layers (each has tensors of its own):
// false after a message naming `owner` when the count from the file exceeds the
// tensors it holds, so that no room is taken for a count no layers stand behind.
bool layers_backed(const ggml_context *ctx, int64_t count, const char *owner);

// Binds the tensors in order while every earlier one was found; `ok` ends false after
// the first failure (which check_weight_tensor has logged).
struct TensorBinder {
  ggml_context *ctx;
  const char *owner;
  bool ok = true;
  void operator()(ggml_tensor *&slot, const std::string &name, const std::vector<ggml_type> &types,
                  const std::vector<int64_t> &ne);
};

// A pre-norm transformer block with biases throughout: norm, q/k/v/out projections,
// norm, two feed-forward layers.
struct PreNormBlockWeights {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};
// Its 16 tensors "<prefix>.norm_attn.weight" ... "<prefix>.ffn.fc2.bias" for a width of
// `width` and a feed-forward of `ffn`.
void bind_prenorm_block(TensorBinder &bind, const std::string &prefix, int64_t width, int64_t ffn,
                        PreNormBlockWeights &out);

// The extents of one block of the granite encoders (granite_conformer::BlockWeights).
struct GraniteBlockShape {
  int64_t hidden = 0, attention = 0, ff = 0, conv = 0, kernel = 0, head_dim = 0, pos_rows = 0;
};
// Binds the block's 32 file tensors below `prefix` ("enc.blocks.3."): the norms
// ("norm_ff1.weight", ...) and the layers' tensors named group, `separator`, name
// ("ff1" '.' "up.weight" or "ff1" '_' "up.weight"; likewise attn and conv).
void bind_granite_block(TensorBinder &bind, const std::string &prefix, char separator, const GraniteBlockShape &shape,
                        granite_conformer::BlockWeights &out);

// The pre-encode tensors and `n_layers` encoder blocks. `freq_bins` is the frequency
// extent after subsampling (0: num_mels / subsampling_factor); without `biases` no
// linear or convolution bias of the blocks is bound, without `batch_norm` no running
// statistics (conv.bn.weight and .bias are then the convolution's layer norm).
// Every name is looked up after `prefix`.
struct EncoderDims {
  int64_t d_model, n_heads, d_ff, conv_kernel, channels, num_mels, subsampling_factor, n_layers;
  int64_t freq_bins = 0;
  bool biases = true;
  bool batch_norm = true;
  std::string prefix = "";  // put before every tensor name (a model embedded in another file)
};
void bind_encoder_blocks(TensorBinder &bind, const EncoderDims &dims, conformer::PreEncodeWeights &pre,
                         std::vector<EncoderBlockWeights> &blocks);

// The pre-encode tensors and hp.enc_n_layers blocks of hp's sizes over `num_mels`
// bins into w.pre and w.blocks (bind_encoder_blocks with biases and batch norms).
void bind_encoder(TensorBinder &bind, const EncoderHParams &hp, int32_t num_mels, EncoderWeights &w);

// The stt.frontend.* keys into hp's front-end fields (owner names the messages).
template <class HP>
int read_frontend_keys(const gguf_context *g, const char *owner, HP &hp) {
  if (int st = gguf_require_string(g, "stt.frontend.type", owner, hp.frontend_type)) return st;
  int32_t *const u32[] = {&hp.num_mels, &hp.sample_rate, &hp.n_fft, &hp.win_length, &hp.hop_length};
  const char *const u32_keys[] = {"stt.frontend.num_mels", "stt.frontend.sample_rate", "stt.frontend.n_fft",
                                  "stt.frontend.win_length", "stt.frontend.hop_length"};
  for (int i = 0; i < 5; ++i)
    if (int st = gguf_require_u32(g, u32_keys[i], owner, *u32[i])) return st;
  if (int st = gguf_require_string(g, "stt.frontend.window", owner, hp.window)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", owner, hp.normalize)) return st;
  float *const f32[] = {&hp.dither, &hp.pre_emphasis, &hp.f_min, &hp.f_max};
  const char *const f32_keys[] = {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min",
                                  "stt.frontend.f_max"};
  for (int i = 0; i < 4; ++i)
    if (int st = gguf_require_f32(g, f32_keys[i], owner, *f32[i])) return st;
  return gguf_optional_string(g, "stt.frontend.pad_mode", owner, "reflect", hp.pad_mode);
}

// The <prefix>encoder.* keys (prefix "stt.canary.") into hp's encoder fields, use_bias
// defaulting to `use_bias_default`.
template <class HP>
int read_encoder_keys(const gguf_context *g, const std::string &prefix, const char *owner, bool use_bias_default,
                      HP &hp) {
  int32_t *const u32[] = {&hp.enc_n_layers,       &hp.enc_d_model,          &hp.enc_n_heads,
                          &hp.enc_d_ff,           &hp.conv_kernel,          &hp.subsampling_factor,
                          &hp.subsampling_channels, &hp.pos_emb_max_len};
  const char *const u32_keys[] = {"n_layers",           "d_model",
                                  "n_heads",            "d_ff",
                                  "conv_kernel",        "subsampling_factor",
                                  "subsampling_channels", "pos_emb_max_len"};
  for (int i = 0; i < 8; ++i)
    if (int st = gguf_require_u32(g, (prefix + "encoder." + u32_keys[i]).c_str(), owner, *u32[i])) return st;
  return gguf_optional_bool(g, (prefix + "encoder.use_bias").c_str(), owner, use_bias_default, hp.use_bias);
}

// The encoder's sizes positive, its width a whole number of heads and its convolution
// kernel odd: 0, or 4 after a message.
template <class HP>
int check_encoder_keys(const char *owner, const HP &hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 || hp.conv_kernel <= 0 ||
      hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0)
    return load_fail("%s: encoder hparams must be positive", owner);
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return load_fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", owner, hp.enc_d_model, hp.enc_n_heads);
  // The convolution module pads a kernel symmetrically: only odd widths keep the length.
  if (hp.conv_kernel % 2 == 0) return load_fail("%s: encoder conv_kernel (%d) must be odd", owner, hp.conv_kernel);
  return 0;
}

// The front-end and the graphs work on 16 kHz audio only: 0, or 4 after a message.
template <class HP>
int check_sample_rate(const char *owner, const HP &hp) {
  if (hp.sample_rate == 16000) return 0;
  return load_fail("%s: frontend sample_rate %d is not supported (only 16000)", owner, hp.sample_rate);
}

// The longest audio the encoder's position table covers, in ms (0 when unknown).
template <class HP>
int64_t max_audio_ms(const HP &hp) {
  if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
  return static_cast<int64_t>(hp.pos_emb_max_len) * hp.subsampling_factor * hp.hop_length * 1000 / hp.sample_rate;
}

// The file's optional "frontend.mel_filterbank" (n_mels x (n_fft / 2 + 1) values)
// and "frontend.window" (win_length values) into the configuration: 0, or 4 when one
// is present but unusable (the reader has said why).
int read_frontend_tables(gguf_context *g, const ModelFile &file, const char *owner, MelFrontendConfig &config);

// Builds the log-mel front-end from hp's fields and the file's optional filterbank
// and window tensors: 0, or 4 after a message.
int make_mel_frontend(gguf_context *g, const ModelFile &file, const char *owner, MelFrontendConfig config,
                      std::optional<MelFrontend> &out);
// The front-end configuration of hp's front-end fields.
template <class HP>
MelFrontendConfig mel_config(const HP &hp) {
  MelFrontendConfig fc;
  fc.sample_rate = hp.sample_rate;
  fc.n_mels = hp.num_mels;
  fc.n_fft = hp.n_fft;
  fc.win_length = hp.win_length;
  fc.hop_length = hp.hop_length;
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  fc.pad_mode = hp.pad_mode;
  return fc;
}
// The per-utterance log-mel front end of the granite encoders: hp's geometry, padding,
// window and normalisation, no pre-emphasis, the band from 0 to half the sample
// rate, global maximum 1.5, no log floor or top-dB limit, frames not rounded up.
template <class HP>
MelFrontendConfig granite_mel_config(const HP &hp) {
  MelFrontendConfig fc;
  fc.sample_rate = hp.sample_rate;
  fc.n_mels = hp.num_mels;
  fc.n_fft = hp.n_fft;
  fc.win_length = hp.win_length;
  fc.hop_length = hp.hop_length;
  fc.pre_emphasis = 0.0f;
  fc.f_min = 0.0f;
  fc.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
  fc.pad_mode = hp.pad_mode;
  fc.window = hp.window;
  fc.normalize = hp.normalize;
  fc.global_log_mel_max = 1.5f;
  fc.log_floor = 0.0f;
  fc.top_db = 0.0f;
  fc.ceil_frame_count = false;
  return fc;
}
template <class HP>
int make_mel_frontend(gguf_context *g, const ModelFile &file, const char *owner, const HP &hp,
                      std::optional<MelFrontend> &out) {
  return make_mel_frontend(g, file, owner, mel_config(hp), out);
}

// The model's weights: the tensors bound by `load_tensors(weight context, hp,
// weights)`, the devices planned, the data loaded (mapped where it can be) and every
// encoder block's batch norm folded. 0 or the failing step's status.
// The convolution module's weights made ready for a run on a CPU primary device: F16
// depthwise kernels widened to F32 where the direct depthwise kernel reads them (the
// graphs would widen them at every run); F16
// pointwise weights, where the pointwise convolutions run as matrix products, kept as
// they are and marked so that their products compute in F32 arithmetic (the bits of
// widened copies from half the bytes), otherwise widened too.
int prepare_conv_weights(const DevicePlan &plan, const char *backend_name, std::vector<EncoderBlockWeights> &blocks,
                      const load_common::WeightStorage &storage, const char *owner, ggml_context *&ctx,
                      ggml_backend_buffer_t &buffer);

template <class Model, class LoadTensors>
int load_weights(ModelFile &file, const sonaro_model_load_params &params, const char *owner, Model &m,
                 LoadTensors &&load_tensors);

// One batch norm to fold: its four file vectors and the slots of the scale and shift
// made for it.
struct BatchNormFold {
  ggml_tensor *weight, *bias, *mean, *var;
  ggml_tensor **scale, **shift;
};

// Each batch norm folded into scale = weight / sqrt(var + 1e-5) and shift = bias -
// mean * scale (`channels` values each), all in one buffer of `backend`: 0; 4 after a
// message when a running variance is negative (or NaN), before anything is made; 7
// after a message when memory runs out.
int fold_batch_norms(const std::vector<BatchNormFold> &norms, int64_t channels, ggml_backend_t backend,
                     const char *owner, ggml_context *&ctx, ggml_backend_buffer_t &buffer);

// Every block's batch norm folded into bn_scale and bn_shift (fold_batch_norms).
int fuse_batch_norm(std::vector<EncoderBlockWeights> &blocks, int64_t d_model, ggml_backend_t backend,
                    const char *owner, ggml_context *&ctx, ggml_backend_buffer_t &buffer);

// F16 pointwise convolution weights widened to F32 on a CPU primary device (the slots
// then point at the copies; the originals' pages of a mapped file are released).
int promote_pointwise(const DevicePlan &plan, std::vector<EncoderBlockWeights> &blocks,
                      const load_common::WeightStorage &storage, const char *owner, ggml_context *&ctx,
                      ggml_backend_buffer_t &buffer);

template <class Model, class LoadTensors>
int load_weights(ModelFile &file, const sonaro_model_load_params &params, const char *owner, Model &m,
                 LoadTensors &&load_tensors) {
  m.weight_ctx = open_weight_context(file, owner);
  if (m.weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (int st = load_tensors(m.weight_ctx, m.hparams, m.weights)) return st;
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), owner, m.plan)) return st;
  m.backend = m.plan.primary;
  m.backend_name = ggml_backend_name(m.plan.primary);
  if (int st = load_common::load_model_weights(file.gguf, m.weight_ctx, m.plan, file, &params, owner, m.storage))
    return st;
  return fuse_batch_norm(m.weights.blocks, m.hparams.enc_d_model, m.plan.backends.back(), owner, m.bn_ctx,
                         m.bn_buffer);
}

}  // namespace sonaro::enc_dec
