/*
 * Loads the model from GGUF and prepares the matrices that scoring uses. load validates the
 * hyperparameters, checks the tensors against them, places and fills the weights, then derives new
 * ones; each stage relies on the one before. The convolutions are unrolled into dense matrices for
 * a fixed number of time steps, so the encoder becomes a chain of matrix products, while the
 * recurrent and head weights are copied to host memory for decode_frame. The legacy reader shares
 * the stages from load_tensors on.
 */
#include "arch/silero_vad/model.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/log.h"
#include "ggml-cpu.h"
#include "gguf/readers.h"

namespace sonaro::silero_vad {

namespace {

constexpr int64_t kMax32 = INT32_MAX;

int invalid(const char *reason) {
  engine_log(SONARO_LOG_ERROR, "%s: invalid hparams: %s", kOwner, reason);
  return 4;
}

// Copies exactly count values to out, which must have room for them. An array of another length is
// an error, not truncated or padded.
int read_i32_array(const gguf_context *gguf, const char *key, size_t count, int32_t *out) {
  std::vector<int32_t> v;
  if (gguf_read_i32_array(gguf, key, v) != kGgufFound || v.size() != count) {
    engine_log(SONARO_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", kOwner, key, count);
    return 4;
  }
  std::memcpy(out, v.data(), count * sizeof(int32_t));
  return 0;
}

// Input width of a layer once its time steps are laid end to end. With the defaults, layer 0 has 4
// * 136 = 544 columns, using the padded bin count, and layer 1 has 4 * 128 = 512.
int64_t dense_cols(const Hparams &hp, int i) {
  return int64_t{hp.steps[i]} * (i == 0 ? hp.n_freq_pad : hp.encoder_channels[i]);
}
// Output width, likewise flattened: 4 * 128 = 512 rows for layer 0, which equals the columns of
// layer 1.
int64_t dense_rows(const Hparams &hp, int i) { return int64_t{hp.steps[i + 1]} * hp.encoder_channels[i + 1]; }

// Expects a float32 tensor that already has its data; load_tensors admits no other type.
std::vector<float> read_tensor_host(const ggml_tensor *t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

void upload(ggml_tensor *t, const std::vector<float> &v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float)); }

}  // namespace

Model::Model() {
  arch = &kArchOps;
  caps.sample_rate = 16000;
}

// The plan is cleared last because derived_buffer was allocated on its primary backend. The null
// checks let a model whose load stopped halfway be destroyed.
Model::~Model() {
  if (weights != nullptr) ggml_free(weights);
  weights = nullptr;
  load_common::free_weight_storage(storage);
  if (derived_buffer != nullptr) ggml_backend_buffer_free(derived_buffer);
  if (derived_ctx != nullptr) ggml_free(derived_ctx);
  plan.clear();
}

// Fills hp from the file and computes the derived fields, returning 0 or an error code. The checks
// are interleaved with the derivations because later values divide by or index with earlier ones.
int load_hparams(const gguf_context *g, Hparams &hp) {
  const std::pair<const char *, int32_t *> scalars[] = {
      {"stt.frontend.sample_rate", &hp.sample_rate},
      {"stt.frontend.n_fft", &hp.n_fft},
      {"stt.frontend.hop_length", &hp.hop_length},
      {"stt.vad.frame_samples", &hp.frame_samples},
      {"stt.silero_vad.context_samples", &hp.context_samples},
      {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
      {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
  };
  for (const auto &[key, slot] : scalars)
    if (int st = gguf_require_u32(g, key, kOwner, *slot); st != 0) return st;
  if (int st = read_i32_array(g, "stt.silero_vad.encoder_channels", 5, hp.encoder_channels.data()); st != 0) return st;
  if (int st = read_i32_array(g, "stt.silero_vad.encoder_strides", 4, hp.encoder_strides.data()); st != 0) return st;

  if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
  if (hp.n_fft % 2 != 0 || hp.n_fft < 1 || hp.n_fft > 4096 || hp.hop_length < 1 || hp.hop_length > hp.n_fft)
    return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
  if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
      hp.context_samples > hp.frame_samples)
    return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
  hp.n_freq = hp.n_fft / 2 + 1;
  // Rounds the bin count up to a multiple of 8: n_fft 256 has 129 bins and gives 8 * (16 + 1) =
  // 136. The result is never below n_freq.
  hp.n_freq_pad = 8 * (hp.n_fft / 16 + 1);
  hp.window_samples = hp.context_samples + hp.frame_samples;
  // frame_windows mirrors from index window_samples - 2 - k, so the last k, reflect_pad - 1, must
  // not take it below 0.
  if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples) return invalid("reflect_pad must be in [0, context + frame)");
  hp.padded_samples = hp.window_samples + hp.reflect_pad;
  // Guarantees at least one full transform window, so steps[0] is 1 or more.
  if (hp.padded_samples < hp.n_fft) return invalid("padded frame shorter than n_fft");
  // decode_frame works in tiles of 32 gates, and 4 * lstm_hidden divides into them only when the
  // hidden size is a multiple of 8.
  if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0)
    return invalid("lstm_hidden must be a positive multiple of 8");
  if (hp.encoder_channels[0] != hp.n_freq) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
  // Whole windows that fit the padded frame: (640 - 256) / 128 + 1 = 4.
  hp.steps[0] = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
  for (int i = 0; i < 4; ++i) {
    if (hp.encoder_channels[i + 1] < 1 || hp.encoder_channels[i + 1] > 4096 || hp.encoder_strides[i] < 1)
      return invalid("encoder channels and strides must be positive");
    // Output length of a kernel of 3 with one zero step of padding on each side. The default
    // strides 1, 2, 2, 1 take 4 steps to 4, 2, 1 and 1.
    const int32_t q = (hp.steps[i] - 1) / hp.encoder_strides[i];
    if (q < 0) return invalid("encoder strides leave no time steps");
    hp.steps[i + 1] = q + 1;
  }
  // With one step left, the encoder output per frame is just encoder_channels[4] values, the input
  // width of weight_ih.
  if (hp.steps[4] != 1) return invalid("the encoder must end on a single time step");
  // Every matrix of a batch of 256 frames must be indexable with 32-bit counts.
  const int64_t batch = 256;
  // Computed in 64 bits so the test itself cannot wrap. 256 is also the largest chunk
  // process_frames sends; raise both together.
  bool overflow = batch * hp.steps[0] * hp.n_fft > kMax32 || batch * hp.steps[0] * 2 * hp.n_freq_pad > kMax32 ||
                  int64_t{4} * hp.lstm_hidden * batch > kMax32;
  for (int i = 0; i < 4 && !overflow; ++i)
    overflow = dense_cols(hp, i) * dense_rows(hp, i) > kMax32 || dense_rows(hp, i) * batch > kMax32;
  if (overflow) return invalid("layer sizes overflow 32 bits");
  return 0;
}

// Looks up the weights by name and checks type and shape, innermost dimension first. t only points
// into w, so w must outlive it.
int load_tensors(ggml_context *w, const Hparams &hp, Tensors &t) {
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const int64_t H = hp.lstm_hidden;
  const auto &ch = hp.encoder_channels;
  t.basis = check_weight_tensor(w, "frontend.stft_basis", f32, {hp.n_fft, 2 * int64_t{hp.n_freq}}, kOwner);
  if (t.basis == nullptr) return 4;
  for (int i = 0; i < 4; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "enc.%d.conv.weight", i);
    t.conv_w[i] = check_weight_tensor(w, name, f32, {3, ch[i], ch[i + 1]}, kOwner);
    std::snprintf(name, sizeof name, "enc.%d.conv.bias", i);
    t.conv_b[i] = check_weight_tensor(w, name, f32, {ch[i + 1]}, kOwner);
    if (t.conv_w[i] == nullptr || t.conv_b[i] == nullptr) return 4;
  }
  t.weight_ih = check_weight_tensor(w, "lstm.weight_ih", f32, {ch[4], 4 * H}, kOwner);
  t.weight_hh = check_weight_tensor(w, "lstm.weight_hh", f32, {H, 4 * H}, kOwner);
  t.bias_ih = check_weight_tensor(w, "lstm.bias_ih", f32, {4 * H}, kOwner);
  t.bias_hh = check_weight_tensor(w, "lstm.bias_hh", f32, {4 * H}, kOwner);
  t.head_w = check_weight_tensor(w, "head.weight", f32, {H}, kOwner);
  t.head_b = check_weight_tensor(w, "head.bias", f32, {1}, kOwner);
  if (!t.weight_ih || !t.weight_hh || !t.bias_ih || !t.bias_hh || !t.head_w || !t.head_b) return 4;
  return 0;
}

// Chooses the devices and gives the weights memory. It sets model.plan, which
// build_derived_weights needs for its own buffer.
int place_weights(Model &model, const sonaro_model_load_params *params, const ModelFile *file, gguf_context *gguf) {
  int32_t request = params != nullptr ? params->backend : 1;
  ggml_backend_dev_t device = params != nullptr ? to_ggml_device(params->device) : nullptr;
  // Request 0 without a named device is treated as 1, the same value used when params is null.
  if (request == 0 && device == nullptr) request = 1;
  if (int st = plan_model_devices(request, device, kOwner, model.plan); st != 0) return st;
  model.backend = model.plan.primary;
  model.backend_name = ggml_backend_name(model.plan.primary);
  if (gguf != nullptr && file != nullptr)
    return load_common::place_model_weights(gguf, model.weights, model.plan, *file, params, kOwner, model.storage);
  return load_common::alloc_weight_storage(model.weights, model.plan, kOwner, model.storage);
}

// Expands a kernel of 3 into a matrix that maps all input steps of a frame to all output steps.
// Output step t reads input steps t*s - 1 to t*s + 1; with stride 2 and 4 input steps, t = 1 reads
// 1, 2 and 3.
std::vector<float> unroll_conv(const Hparams &hp, int i, const std::vector<float> &conv) {
  const int64_t u = i == 0 ? hp.n_freq_pad : hp.encoder_channels[i];
  const int64_t cin = hp.encoder_channels[i], cout = hp.encoder_channels[i + 1];
  const int64_t tin = hp.steps[i], tout = hp.steps[i + 1], s = hp.encoder_strides[i];
  const int64_t cols = tin * u;
  std::vector<float> m(static_cast<size_t>(cols * tout * cout), 0.0f);
  for (int64_t t = 0; t < tout; ++t)
    for (int64_t k = 0; k < 3; ++k) {
      const int64_t j = t * s - 1 + k;
      // Steps outside the input are the zero padding, so their weights are dropped. At t = 0 the
      // first tap falls on -1.
      if (j < 0 || j >= tin) continue;
      for (int64_t o = 0; o < cout; ++o) {
        // Rows are grouped by output step, then channel. For layer 0, u is 136 but cin is 129, so
        // the last 7 columns of each step stay zero and ignore the padded bins.
        float *row = m.data() + (t * cout + o) * cols + j * u;
        for (int64_t c = 0; c < cin; ++c) row[c] = conv[static_cast<size_t>(k + 3 * (c + cin * o))];
      }
    }
  return m;
}

// Builds the matrices used by the session graph and the host copies for the recurrence. The source
// weights must already hold their data, as they are read back here.
int build_derived_weights(Model &m) {
  const Hparams &hp = m.hp;
  ggml_init_params ip{ggml_tensor_overhead() * 11, nullptr, true};
  m.derived_ctx = ggml_init(ip);
  if (m.derived_ctx == nullptr) return 7;
  const int64_t F = hp.n_freq, Fp = hp.n_freq_pad, H = hp.lstm_hidden;
  m.padded_basis = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, hp.n_fft, 2 * Fp);
  for (int i = 0; i < 4; ++i) {
    m.dense[i] = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, dense_cols(hp, i), dense_rows(hp, i));
    m.dense_bias[i] = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, dense_rows(hp, i));
  }
  m.lstm_bias = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, 4 * H);
  // Allocates the tensors present in the context at this point, so it comes after they are all
  // created.
  m.derived_buffer = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.plan.primary);
  if (m.derived_buffer == nullptr) return 7;
  ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  const std::vector<float> basis = read_tensor_host(m.t.basis);
  // The basis holds F real rows, then F imaginary ones. The imaginary block moves to start at row
  // Fp, so source row 129 lands on 136, and the rows between stay zero, giving zero magnitudes.
  std::vector<float> padded(static_cast<size_t>(hp.n_fft * 2 * Fp), 0.0f);
  const size_t row = static_cast<size_t>(hp.n_fft);
  for (int64_t r = 0; r < F; ++r) {
    std::memcpy(&padded[r * row], &basis[r * row], row * sizeof(float));
    std::memcpy(&padded[(Fp + r) * row], &basis[(F + r) * row], row * sizeof(float));
  }
  upload(m.padded_basis, padded);

  for (int i = 0; i < 4; ++i) {
    upload(m.dense[i], unroll_conv(hp, i, read_tensor_host(m.t.conv_w[i])));
    const std::vector<float> b = read_tensor_host(m.t.conv_b[i]);
    std::vector<float> expanded;
    expanded.reserve(static_cast<size_t>(dense_rows(hp, i)));
    // The bias has one value per channel, but the dense output has a copy of the channels per time
    // step, so it is repeated steps[i + 1] times.
    for (int32_t t = 0; t < hp.steps[i + 1]; ++t) expanded.insert(expanded.end(), b.begin(), b.end());
    upload(m.dense_bias[i], expanded);
  }

  std::vector<float> bias = read_tensor_host(m.t.bias_ih);
  const std::vector<float> bias_hh = read_tensor_host(m.t.bias_hh);
  // Both biases are added to the same gate sums, so one combined vector serves the graph and
  // decode_frame adds none.
  for (size_t k = 0; k < bias.size(); ++k) bias[k] += bias_hh[k];
  upload(m.lstm_bias, bias);

  const std::vector<float> whh = read_tensor_host(m.t.weight_hh);
  m.whh_t.assign(static_cast<size_t>(H * 4 * H), 0.0f);
  // Transposed so that the 4H weights of one hidden unit lie together, which lets decode_frame add
  // h[k] times a contiguous run.
  for (int64_t g = 0; g < 4 * H; ++g)
    for (int64_t k = 0; k < H; ++k) m.whh_t[static_cast<size_t>(k * 4 * H + g)] = whh[static_cast<size_t>(g * H + k)];
  m.head_w = read_tensor_host(m.t.head_w);
  m.head_b = read_tensor_host(m.t.head_b)[0];
  return 0;
}

// Returns 0 or an error code. Because *out is set at once, a failed load still hands back a partly
// built model for the caller to delete.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t start = ggml_time_us();
  auto *model = new Model;
  *out = model;  // the loader deletes it when this fails
  model->variant = file.variant.empty() ? "silero-vad-v6.2" : file.variant;
  if (int st = load_hparams(file.gguf, model->hp); st != 0) return st;
  model->weights = open_weight_context(file, kOwner);
  if (model->weights == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", kOwner, file.path.c_str());
    return 4;
  }
  if (int st = load_tensors(model->weights, model->hp, model->t); st != 0) return st;
  if (int st = place_weights(*model, &params, &file, file.gguf); st != 0) return st;
  // Fills the memory that place_weights has just assigned, and must finish before the derived
  // weights are computed from it.
  if (int st = load_common::read_tensor_data(file, file.gguf, model->weights, kOwner, model->storage); st != 0)
    return st;
  if (build_derived_weights(*model) != 0) {
    engine_log(SONARO_LOG_ERROR, "%s: derived weight allocation failed", kOwner);
    return 7;
  }
  model->features |= 8;
  model->roles = 8;
  model->load_us = ggml_time_us() - start;
  return 0;
}

}  // namespace sonaro::silero_vad
