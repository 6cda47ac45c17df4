#pragma once

// moss model files from a description: tiny models with seeded weights for tests, a
// release-shaped file for the benchmark, and "scripted" models whose weights force
// chosen outputs.
//
// Prompt: prefix "<|im_start|>" "user", the audio section, then the suffix, which is
// the instruction head "Ċ", the instruction's encoding and the tail "<|im_end|>"
// "assistant" (so that hotwords can rebuild it).
//
// A scripted model's adaptor ends in a norm whose weight is zero and whose bias is the
// code of "audio", so every audio row carries that code. The first decoder layer
// averages the codes of the selector words seen so far (audio and kMossSelectors) into
// context dimensions of their own; its feed-forward maps "assistant", which ends the
// prompt, together with the selector in context, to the first piece of that
// selector's script, and each emitted piece to its successor. Without a selector word
// the audio picks the default script, so the first token needs the audio rows; without
// them the model repeats "assistant". Selector words reach the prompt as hotwords.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct MossDesc {
  // Encoder (chunk of n_samples at 16 kHz with a 10 ms hop).
  int enc_layers = 2, enc_d = 16, enc_heads = 2, enc_ff = 32, mel_bins = 16, max_source_positions = 50;
  int n_samples = 16000, merge = 2;
  int frontend_mels = 0;  // 0: mel_bins
  std::string normalize = "per_utterance";
  // Decoder (hidden 0: 48 seeded, or what the scripts need).
  int dec_layers = 2, hidden = 0, inter = 64, heads = 4, kv_heads = 2, head_dim = 8, max_pos = 4096;
  float rope_theta = 1e6f;
  // Markers.
  float tokens_per_second = 25.0f;
  int marker_every = 1;
  bool markers = true;
  // Instruction: English, or Chinese; `rebuilds` false makes the suffix differ from
  // head + instruction + tail by one token.
  bool chinese = false;
  bool rebuilds = true;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  bool scripted = false;
  int vocab_size = 0;  // 0: as many pieces as needed
};

// The words that choose a scripted model's output when they are in the prompt.
//   (none)   "[0.00][S1]good morning[1.52][S2]hi there[2.80]"
//   plain    "Just text"
//   silent   end of text at once
//   count    c0 ... c215, then " La da" for ever
//   loop     " La da" for ever
extern const char *const kMossSelectors[4];

FileDesc build_moss(const MossDesc &desc);

// The public release's shapes (encoder 24 x 1024 over 30-s chunks, merge 4, decoder
// 28 x 1024, vocabulary 151,936), Q8_0 weights, seeded.
MossDesc moss_release_desc();

}  // namespace parlivo::tools
