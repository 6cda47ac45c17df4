#pragma once

// The tiny whisper model of tools/reference/whisper_legacy_batch_indep_ref.py in the
// older single-file binary format, written here byte by byte: header, filterbank,
// vocabulary and tensor records under their legacy names. The weights are drawn from
// the generator the reference shares (splitmix64 seeded by the tensor's name), so the
// fixture holds only the reference's results. Every field and record can be changed
// for a refusal.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/indep_model.h"

namespace whisper_legacy_indep {

using parlivo::test::Fixture;

const Fixture &fixture();
std::vector<float> values(const std::string &name);
std::string text(const std::string &name);  // an array of byte values as text

constexpr uint64_t kSeed = 6630;
// values in [-1, 1) of the shared generator for `name`
std::vector<double> draw(const std::string &name, size_t count);

// The recordings of the reference.
std::vector<float> recording(const std::string &name, size_t n);
std::vector<float> long_recording(const std::vector<float> &base, size_t n);

struct Tensor {
  std::string name;
  int32_t ttype = 0;  // ggml type id
  std::vector<int32_t> ne;
  std::vector<uint8_t> payload;
};

struct LegacyFile {
  uint32_t magic = 0x67676D6C;
  // n_vocab, n_audio_positions, n_audio_width, n_audio_heads, n_audio_layer,
  // n_text_positions, n_text_width, n_text_heads, n_text_layer, n_mels, weight_type
  std::vector<int32_t> hparams;
  int32_t n_mel = 80;
  int32_t filter_n_fft = 201;
  std::vector<float> filterbank;
  int32_t n_tokens = -1;  // -1: the vocabulary's size
  std::vector<std::string> vocab;
  std::vector<Tensor> tensors;
  size_t keep_bytes = std::numeric_limits<size_t>::max();  // cut the file after this many bytes

  std::vector<uint8_t> bytes() const;
  Tensor *find(const std::string &name);
  size_t header_bytes() const;  // bytes before the first tensor record
};

struct Options {
  int32_t n_vocab = 51865;
  int32_t n_audio_layer = 2;
  int32_t n_text_layer = 2;
  int32_t n_mels = 80;
  std::string script;          // a scripted model of the fixture ("silent", "fallback", "stamps")
  bool f16_matrices = false;   // square and feed-forward matrices stored as F16
};

LegacyFile standard_file(const Options &o = {});
std::filesystem::path write_file(const std::filesystem::path &dir, const LegacyFile &f,
                                 const std::string &name = "whisper_indep.bin");

// A tensor record of F32 values.
Tensor f32_tensor(const std::string &name, std::vector<int32_t> ne, const std::vector<float> &v);

}  // namespace whisper_legacy_indep
