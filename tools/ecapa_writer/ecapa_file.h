#pragma once

// Writes ecapa_tdnn model files with seeded weights: tiny ones for tests and one of
// the shipped language identifier's shapes for the benchmark.
//
// Every weight value comes from a 64-bit linear congruential generator seeded by the
// tensor's name and the file's seed (tools/reference/ecapa_tdnn_ref.py makes the same
// values), so a reference can rebuild the weights without reading the file.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace parlivo::tools {

struct EcapaDesc {
  int32_t n_fft = 400, win_length = 400, hop_length = 160, num_mels = 12;
  std::array<int32_t, 5> channels{16, 16, 16, 16, 48};
  std::array<int32_t, 5> kernels{5, 3, 3, 3, 1};
  std::array<int32_t, 5> dilations{1, 2, 3, 4, 1};
  int32_t se_channels = 4, attention_channels = 8, embedding_dim = 8, classifier_hidden = 8;
  float asp_eps = 1e-12f, leaky_slope = 0.01f, log_clamp_min = 1e-10f, top_db = 80.0f;
  std::vector<std::string> codes{"en", "ro", "de", "fr", "es"};
  std::vector<std::string> names{"English", "Romanian", "German", "French", "Spanish"};
  std::vector<std::string> aliases{"eng=en", "ron=ro", "rum=ro"};
  std::string variant;  // empty: no "stt.variant" key
  ggml_type linear_type = GGML_TYPE_F32;  // F32, F16 or Q8_0
  ggml_type conv_type = GGML_TYPE_F32;    // F32 or F16
  uint64_t seed = 1;
};

// The tiny test file (the defaults above).
EcapaDesc ecapa_tiny_desc();
// The tiny file with the last block's dilation d: its padding is d frames, so input of
// half a second (51 frames) reaches the padding check from d = 51 on.
EcapaDesc ecapa_padding_desc(int32_t dilation);
// The shipped model's shapes (1024 channels, 107 labels, 60 mel bands), F16 linear weights.
EcapaDesc ecapa_voxlingua107_desc();

// The n seeded values of a tensor: uniform in [offset - scale, offset + scale).
struct EcapaValues {
  static std::vector<float> weight(const std::string &name, uint64_t seed, size_t n, float scale, float offset);
};

// A model file in memory; the caller may change keys or drop tensors before writing.
class EcapaFile {
 public:
  explicit EcapaFile(const EcapaDesc &d);
  ~EcapaFile();
  EcapaFile(const EcapaFile &) = delete;
  EcapaFile &operator=(const EcapaFile &) = delete;

  gguf_context *gguf() { return gguf_; }
  // The values of a tensor as stored (after F16 or Q8_0 rounding), row-major in ggml order.
  std::vector<float> stored(const std::string &name) const;
  // Leaves the tensor out of the written file.
  void drop(const std::string &name);
  // Writes the file; throws std::runtime_error when that fails.
  void write(const std::string &path);

 private:
  gguf_context *gguf_ = nullptr;
  ggml_context *data_ = nullptr;
};

}  // namespace parlivo::tools
