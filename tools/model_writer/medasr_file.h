#pragma once

// medasr model files from a description: tiny models with seeded weights, scripted
// models for exact texts, and files of the release's shapes for the benchmark.
//
// A scripted model reads tones like the scripted gigaam: its filterbank splits the
// spectrum into num_mels equal bands, id j (the j-th of `labels`, 1-based; id 0 is the
// blank) lights when the loudest band is band j - 1, and silence gives the blank. The
// subsampling passes band levels on, every block adds nothing to its input, and the
// head compares each band with the bands' mean, the blank winning a tie.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct MedAsrDesc {
  int layers = 2, hidden = 16, heads = 2, intermediate = 32, conv_kernel = 4;
  int sub_kernel = 3, sub_channels = 12, num_mels = 8;
  int n_fft = 512, win_length = 400, hop_length = 160, max_pos_emb = 5000;
  float rope_theta = 10000.0f;
  float ff_w0 = 1.0f, ff_w1 = 0.5f, conv_w0 = 1.0f, conv_w1 = 1.0f;
  int vocab_size = 12;  // seeded: "<blank>", "<s>", "</s>", "<unk>", then "▁w<i>"
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.5f;
  std::string variant;              // empty: no stt.variant key
  std::vector<std::string> labels;  // scripted: the pieces of ids 1 ..
};

FileDesc build_medasr(const MedAsrDesc &desc);

// About 105 M parameters: 17 layers of width 512, Q8_0 matrices, F16 convolutions.
MedAsrDesc medasr_release_desc();

// The centre frequency of band `band` of the scripted filterbank, in Hz.
double medasr_band_hz(const MedAsrDesc &desc, int band);

}  // namespace parlivo::tools
