#pragma once

// The silero_vad voice-activity model: a Fourier-magnitude front-end computed as one
// matrix product, four strided convolutions of kernel 3, one LSTM layer and a sigmoid
// head giving a speech probability per frame. Read from GGUF files and from the older
// "silero-16k" binary format. The model serves only the voice-activity role.

#include <array>
#include <cstdint>
#include <vector>

#include "backend/backends.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "sonaro.h"
#include "weights/weights.h"

namespace sonaro::silero_vad {

inline constexpr const char *kOwner = "silero_vad";

struct Hparams {
  int32_t sample_rate = 16000;
  int32_t n_fft = 256;
  int32_t hop_length = 128;
  int32_t frame_samples = 512;
  int32_t context_samples = 64;
  int32_t reflect_pad = 64;
  std::array<int32_t, 5> encoder_channels{129, 128, 64, 64, 128};
  std::array<int32_t, 4> encoder_strides{1, 2, 2, 1};
  int32_t lstm_hidden = 128;
  // Derived.
  int32_t n_freq = 129;
  int32_t n_freq_pad = 136;
  int32_t window_samples = 576;
  int32_t padded_samples = 640;
  std::array<int32_t, 5> steps{4, 4, 2, 1, 1};
};

// The fifteen weights of the file, in this order.
struct Tensors {
  ggml_tensor *basis = nullptr;
  std::array<ggml_tensor *, 4> conv_w{};
  std::array<ggml_tensor *, 4> conv_b{};
  ggml_tensor *weight_ih = nullptr;
  ggml_tensor *weight_hh = nullptr;
  ggml_tensor *bias_ih = nullptr;
  ggml_tensor *bias_hh = nullptr;
  ggml_tensor *head_w = nullptr;
  ggml_tensor *head_b = nullptr;
};

struct Model : sonaro_model {
  Model();
  ~Model() override;

  Hparams hp;
  Tensors t;
  // Derived at load.
  ggml_tensor *padded_basis = nullptr;
  std::array<ggml_tensor *, 4> dense{};
  std::array<ggml_tensor *, 4> dense_bias{};
  ggml_tensor *lstm_bias = nullptr;

  ggml_context *weights = nullptr;
  load_common::WeightStorage storage;
  ggml_context *derived_ctx = nullptr;
  ggml_backend_buffer_t derived_buffer = nullptr;
  DevicePlan plan;
  // Host copies for the recurrence: weight_hh transposed (H rows of 4H), head weights, head bias.
  std::vector<float> whh_t;
  std::vector<float> head_w;
  float head_b = 0.0f;
};

// The descriptor "silero_vad": a load hook and the voice-activity role table.
extern const ArchOps kArchOps;

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
sonaro_status read_silero_legacy(const char *path, const sonaro_model_load_params &params, sonaro_model **out);

int load_hparams(const gguf_context *gguf, Hparams &hp);
int load_tensors(ggml_context *weights, const Hparams &hp, Tensors &t);
// `file` and `gguf` are null for the older format (one buffer, filled by the caller).
int place_weights(Model &model, const sonaro_model_load_params *params, const ModelFile *file, gguf_context *gguf);
int build_derived_weights(Model &model);

// Dense matrix (rows T[i+1]*Ch[i+1], columns T[i]*u[i], row-major) of convolution layer i.
std::vector<float> unroll_conv(const Hparams &hp, int layer, const std::vector<float> &conv_w);

}  // namespace sonaro::silero_vad
