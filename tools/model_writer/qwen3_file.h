#pragma once

// qwen3_asr model files from a description: tiny models with seeded weights for tests,
// a release-shaped file for the benchmark, and "scripted" models whose weights force
// chosen outputs.
//
// A scripted model's encoder ends in a projection whose weights are zero and whose bias
// is the code of "audio", so every audio row carries that code. The first decoder layer
// averages the codes of the selector tokens seen so far (audio and the selector words
// of kQwen3Selectors) into context dimensions of their own; its feed-forward maps the
// chat newline that closes the prompt, together with the selector in context, to the
// first piece of that selector's script, and each emitted piece to its successor. The
// output head is the token embedding. Without a selector word the audio picks the
// default script, so the first token depends on the audio having reached the decoder.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct Qwen3Desc {
  // Encoder.
  int enc_layers = 2, enc_d = 16, enc_heads = 2, enc_ff = 32, mel_bins = 16, stem = 4, n_window = 8;
  int frontend_mels = 0;  // 0: mel_bins
  // Decoder (hidden 0: 48 seeded, or what the scripts need).
  int dec_layers = 2, hidden = 0, inter = 64, heads = 4, kv_heads = 2, head_dim = 8, max_pos = 4096;
  float rope_theta = 10000.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  bool scripted = false;
  std::vector<std::string> extra_pieces;  // more vocabulary (with merges)
  int vocab_size = 0;                     // 0: as many pieces as needed
};

// The words that choose a scripted model's output when they are in the prompt.
//   (none)   "language English<asr_text>Hello world."
//   klingon  "language Klingon<asr_text>Hello world."
//   bare     "Just text" (no marker)
//   silent   end of text at once
//   count    c0 ... c64 for ever (a 65-token cycle)
//   loop     " La da" for ever
extern const char *const kQwen3Selectors[5];

FileDesc build_qwen3(const Qwen3Desc &desc);

// The public release's shapes (encoder 24 x 1024, decoder 28 x 2048, vocabulary
// 151,936), Q8_0 weights, seeded.
Qwen3Desc qwen3_release_desc();

}  // namespace parlivo::tools
