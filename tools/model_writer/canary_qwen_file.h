#pragma once

// canary_qwen model files from a description: tiny models with seeded weights for
// tests, a release-shaped file for the benchmark, and "scripted" models whose decoder
// writes a chosen sequence of pieces after the fixed prompt.
//
// A scripted decoder gives every token of its script (and the prompt's closing
// newline and end of text) an embedding along one dimension of its own. Its
// attention weights are zero, so each row sees only itself, and the first layer's
// feed-forward maps the newline to the first piece and each piece to its successor;
// the output head is the token embedding.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct CanaryQwenDesc {
  // Encoder (128 mel bins, subsampling by 8).
  int enc_layers = 2, enc_d = 16, enc_heads = 2, enc_ff = 32, conv_kernel = 3, sub_channels = 4;
  int pos_emb_max_len = 5000;
  // Decoder.
  int dec_layers = 2, hidden = 32, inter = 32, heads = 4, kv_heads = 2;  // head size hidden / heads
  int max_pos = 4096;
  float rope_theta = 10000.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  bool gate_up_apart = false;  // another tensor between each layer's gate and up
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  bool scripted = false;
  std::vector<std::string> script;  // text pieces written after the prompt
  int loop_to = -1;                 // -1: end of text after the last piece; else back to that piece
  int vocab_size = 0;               // 0: as many pieces as needed
};

// The piece of the placeholder rows.
extern const char *const kCanaryQwenLocator;

FileDesc build_canary_qwen(const CanaryQwenDesc &desc);

// canary-qwen-2.5b's shapes: encoder 32 x 1024, 8 heads, feed-forward 4096, kernel 9,
// 256 subsampling channels; decoder 28 x 2048, 6144, 16 / 8 heads of 128, vocabulary
// 151,936, context 40,960; Q8_0 matrices, F16 convolutions.
CanaryQwenDesc canary_qwen_release_desc();

}  // namespace parlivo::tools
