#pragma once

// Whisper files in the older single-file binary format, made from the same
// descriptions as the GGUF ones: the header, the 201-bin filterbank, the text
// vocabulary as raw bytes and every tensor under its original layer name (the two
// convolution biases stored with two dimensions, as the original files do). The
// file is held as a description that a test edits before writing, so that exactly
// one rule of the format can be broken.
//
// Only descriptions of the released token layout (text_pieces 0) with feed-forward
// widths of four times the model width have a legacy form (the format derives both).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model_writer/gguf_out.h"
#include "model_writer/whisper_file.h"

namespace parlivo::tools {

struct LegacyTensor {
  std::string name;
  int32_t ttype = 0;           // as stored; any value (tests write unknown ones)
  std::vector<int64_t> dims;   // n_dims is their count
  Filler fill;                 // values, encoded to ttype; none: zero bytes
  bool payload = true;         // false: a record that claims a payload it lacks
};

struct LegacyWhisperFile {
  // n_vocab, n_audio_positions, n_audio_width, n_audio_heads, n_audio_layer,
  // n_text_positions, n_text_width, n_text_heads, n_text_layer, n_mels, weight_type.
  int32_t header[11] = {};
  int32_t n_mel = 0, filter_n_fft = 201;
  std::vector<float> filterbank;
  std::vector<std::string> vocabulary;  // raw bytes
  std::vector<LegacyTensor> tensors;

  LegacyTensor *tensor(const std::string &name);
  uint64_t file_size() const;
  void write(const std::filesystem::path &path) const;
};

// Header field indexes.
enum LegacyField : int {
  kLegacyVocab = 0,
  kLegacyAudioPositions,
  kLegacyAudioWidth,
  kLegacyAudioHeads,
  kLegacyAudioLayers,
  kLegacyTextPositions,
  kLegacyTextWidth,
  kLegacyTextHeads,
  kLegacyTextLayers,
  kLegacyMels,
  kLegacyWeightType,
};

// The legacy twin of build_whisper(desc); throws std::invalid_argument for a
// description without one.
LegacyWhisperFile build_whisper_legacy(const WhisperDesc &desc);

// Bytes of a payload of `ttype` and these dimensions (0 when it has none: an unknown
// type, a zero dimension or a count that is not whole blocks).
uint64_t legacy_payload_bytes(int32_t ttype, const std::vector<int64_t> &dims);

// The raw bytes a GPT-2 byte-alphabet spelling stands for.
std::string byte_level_bytes(const std::string &spelling);

}  // namespace parlivo::tools
