#pragma once

// granite_speech5_ctc model files from a description: tiny models with seeded weights
// for tests, the release shapes for the benchmark, and "scripted" models whose CTC
// labels follow the audio.
//
// A scripted model reads tones: its filterbank splits the spectrum into num_mels
// equal bands, label k (id k, 1-based; id 0 is the blank) lights when the loudest band
// is band k - 1, and silence gives the blank. Every block adds nothing to its input
// (zero weights), so each block is its output norm alone; the CTC projection maps
// hidden unit j (band j's level in both stacked frames) to label j + 1 and gives the
// blank a small constant lead that any tone overcomes.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct Granite5Desc {
  int layers = 2, hidden = 16, heads = 2, head_dim = 8, intermediate = 32;
  int conv_kernel = 3, conv_expansion = 2, context = 4, max_pos_emb = 6;
  int self_cond_layer = 1;
  std::vector<int32_t> subsample_layers = {0};
  int num_mels = 8, n_fft = 512, win_length = 400, hop_length = 160;
  bool deltas = true;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.5f;
  int vocab_size = 12;  // seeded models: "<blank>" then "▁w<i>" pieces
  std::string variant;  // empty: no stt.variant key
  // Scripted: the piece of each label, at most num_mels of them (ids 1 ..).
  std::vector<std::string> labels;
};

FileDesc build_granite5(const Granite5Desc &desc);

// The release shapes of granite-speech-5.0-470m-turboctc, Q8_0.
Granite5Desc granite5_release_desc();

// The centre frequency of band `band` of a file's rectangular filterbank, in Hz.
double granite5_band_hz(const Granite5Desc &desc, int band);

// The scripted files' front-end tables: num_mels equal rectangular bands over bins
// 1 .. n_fft / 2 ([bins, num_mels], band-major), the centre of one band in Hz at
// 16 kHz, and the periodic Hann window.
std::vector<float> rectangular_filterbank(int n_fft, int num_mels);
double band_hz(int n_fft, int num_mels, int band);
std::vector<float> periodic_hann(int n);

}  // namespace parlivo::tools
