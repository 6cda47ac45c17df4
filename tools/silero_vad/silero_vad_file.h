#pragma once

// Writes silero_vad model files for tests and benchmarks: GGUF files and files in the
// older "silero-16k" binary format, holding the same deterministic weights.
//
// Weight element k of tensor number n (in the order of kTensorNames) is float(scale_n * u)
// with u in [-1, 1) from an integer hash of (n, k); tools/reference/silero_vad_ref.py
// rebuilds the same weights.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace parlivo::tools::silero_vad {

struct Layout {
  int32_t n_fft = 256;
  int32_t hop_length = 128;
  int32_t frame_samples = 512;
  int32_t context_samples = 64;
  int32_t reflect_pad = 64;
  std::array<int32_t, 5> channels{129, 128, 64, 64, 128};
  std::array<int32_t, 4> strides{1, 2, 2, 1};
  int32_t lstm_hidden = 128;
};

// Engine tensor names in weight order.
extern const std::array<const char *, 15> kTensorNames;

struct Tensor {
  std::string name;              // engine (GGUF) name
  std::vector<int64_t> shape;    // ggml order
  std::vector<float> values;
};

// The fifteen tensors of a layout with the deterministic weights.
std::vector<Tensor> make_weights(const Layout &layout);

struct GgufOptions {
  std::string variant;  // "stt.variant"; none when empty
};
void write_gguf(const std::filesystem::path &path, const Layout &layout, const std::vector<Tensor> &weights,
                const GgufOptions &options = {});

struct LegacyOptions {
  std::array<uint32_t, 3> version{5, 1, 2};
  bool f16 = false;               // store every tensor as IEEE half
  std::vector<int> order;         // record order by weight index; empty = the stored table's order
};
// The bytes of an older-format file for the fixed layout (the default Layout).
std::vector<uint8_t> legacy_bytes(const std::vector<Tensor> &weights, const LegacyOptions &options = {});
void write_legacy(const std::filesystem::path &path, const std::vector<Tensor> &weights,
                  const LegacyOptions &options = {});

// The stored name of weight n in the older format.
const char *legacy_name(int n);

}  // namespace parlivo::tools::silero_vad
