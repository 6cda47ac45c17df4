#pragma once

// moonshine_streaming model files from a description: tiny models with seeded weights
// for tests (windows that differ per layer, an adapter with or without projection), the
// smallest shapes for fuzz seeds, and a file of the release's shapes for the benchmark.
// The decoder is the moonshine writer's, with an output head of its own; a scripted
// decoder forces a chosen token sequence as in moonshine_file.h.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct MoonshineStreamingDesc {
  int enc_layers = 3, dec_layers = 2;
  int enc_d = 48, enc_heads = 4, enc_head_dim = 12;
  int enc_ff = 64;
  int dec_d = 48, dec_heads = 4;  // head width dec_d / dec_heads
  int dec_ff = 32;
  int frame_len = 16;
  int max_positions = 64;
  // Left and right window per layer; empty: (3, 2), (2, 0), (4, 3), ... cycling.
  std::vector<int32_t> windows;
  bool adapter_proj = false;  // required when enc_d != dec_d
  int pad_head_multiple = 8;
  float partial_rotary = 0.8f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.3f;
  int vocab_size = 64;
  std::vector<std::string> extra_pieces;
  std::vector<std::string> script;
  bool scripted = false;
  bool open_end = false;
  int loop_to = -1;
};

FileDesc build_moonshine_streaming(const MoonshineStreamingDesc &desc);

// The window list a description writes.
std::vector<int32_t> moonshine_streaming_windows(const MoonshineStreamingDesc &desc);

// The release's shapes (frame_len 80, P 448, 6 + 6 layers of 288, windows (16, 4) in
// the two first and two last layers and (16, 0) between, vocabulary 32768, no adapter
// projection), Q8_0 matrices and F16 convolutions, scripted to end after `tokens`.
MoonshineStreamingDesc moonshine_streaming_release_desc(int tokens);
// The smallest shapes a file loads with (fuzz seeds).
MoonshineStreamingDesc moonshine_streaming_smallest_desc();

}  // namespace parlivo::tools
