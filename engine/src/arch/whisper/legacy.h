#pragma once

// The older single-file whisper format: a header of eleven integers, the mel
// filterbank, a vocabulary of raw byte strings, then tensor records under the
// original layer names until the end of the file. The reader checks every length
// against the bytes the file still holds, so nothing it allocates exceeds the file;
// the loader turns the result into the same model a GGUF file gives.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arch/whisper/model.h"
#include "ggml.h"
#include "sonaro.h"

namespace sonaro::whisper {

inline constexpr uint32_t kBinMagic = 0x67676D6Cu;  // "lmgg" in file order
// Widths above this are no whisper geometry (and would overflow the feed-forward size).
inline constexpr int32_t kBinMaxWidth = 16384;

struct BinHParams {
  int32_t n_vocab = 0;
  int32_t n_audio_positions = 0;
  int32_t n_audio_width = 0;
  int32_t n_audio_heads = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_positions = 0;
  int32_t n_text_width = 0;
  int32_t n_text_heads = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t weight_type = 0;
};

struct BinTensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  int32_t n_dims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;  // of the payload in the file
  uint64_t nbytes = 0;
};

struct BinModel {
  std::string path;
  BinHParams hp;
  bool multilingual = false;
  int32_t n_languages = 0;
  int32_t n_mel = 0;
  int32_t filter_n_fft = 0;
  std::vector<float> filterbank;         // n_mel rows of 201
  std::vector<std::string> vocabulary;   // raw bytes, id = index
  std::vector<BinTensor> tensors;
};

struct StreamSlot {
  ggml_tensor *dst = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

// One row of the legacy-to-catalogue name map; block rows hold "%d".
struct TensorNameRow {
  const char *legacy;
  const char *gguf;
  bool flatten;
};

// The special ids of a legacy vocabulary (every one derives from n_vocab).
struct BinTokenIds {
  int32_t eot, sot, first_language, translate, transcribe, after_transcribe, startofprev, nospeech, notimestamps,
      timestamp_begin;
};
BinTokenIds bin_token_ids(bool multilingual, int32_t n_vocab);

// Parses and checks the file: 0; 1 null path; 3 no such file; 4 open or format error;
// 5 a header outside the known whisper geometries. `out` is cleared first.
int read_whisper_bin(const char *path, BinModel &out);

// The variant name of a header ("whisper-small", "whisper-base.en", ...).
std::string bin_variant(const BinHParams &hp, bool multilingual);
void hparams_from_bin(const BinModel &bin, WhisperHParams &hp);
// The base list of the vocabulary, then its six special ids.
std::vector<int32_t> legacy_suppress_tokens(bool multilingual, int32_t n_vocab);

// Creates the catalogue tensor of one row (its name formatted with `layer` when it is
// a block row) from the file's tensor and queues its payload: 0 or 4.
int map_bin_tensor(ggml_context *weights, const BinModel &bin, const std::unordered_map<std::string, size_t> &index,
                   const TensorNameRow &row, int layer, std::vector<StreamSlot> &slots,
                   std::unordered_set<std::string> &consumed);
// Copies every slot's payload into its tensor (host memory directly, by a few readers
// at once; other memory through one staging buffer): 0 or 4.
int stream_tensor_data(const BinModel &bin, const std::vector<StreamSlot> &slots, const char *owner);

// The legacy reader of the model-file sniffing: 0 with a new model, 1 for a null
// argument, else the failing step's status.
sonaro_status load_whisper_bin(const char *path, const sonaro_model_load_params &params, sonaro_model **out);

}  // namespace sonaro::whisper
