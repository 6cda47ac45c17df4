#pragma once

// voxtral model files from a description: tiny models with seeded weights for tests, a
// release-shaped file for the benchmark, and "scripted" models whose weights force
// chosen outputs.
//
// Prompts: "<s>" "[INST]" "[BEGIN_AUDIO]", the "[AUDIO]" placeholders, then "[/INST]",
// an optional "lang:<code>" and "[TRANSCRIBE]" for a transcription, or the
// instruction's tokens and "[/INST]" for an instruction.
//
// A scripted model's encoder ends in a norm of weight 0 whose bias, through the
// projector, makes every audio row carry the code of "audio". The first decoder layer
// averages the codes of the selector words seen so far (audio and the selectors below,
// spelled alone, after a space or after a colon) into context dimensions of their own;
// its feed-forward maps the prompt's last token ("[TRANSCRIBE]" or "[/INST]") and the
// selector in context to the first piece of that script, and each emitted piece to its
// successor. Without a selector word the audio picks the default script, so the first
// token needs the audio rows.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct VoxtralDesc {
  // Encoder: a window of 2 x positions frames at a 10 ms hop (0.4 s by default).
  int enc_layers = 2, enc_d = 16, enc_heads = 2, enc_ff = 32, mel_bins = 16, max_source_positions = 20;
  int downsample = 4;
  int frontend_mels = 0;  // 0: mel_bins
  int chunk_length = 0;   // seconds; 0 leaves the key out
  std::string normalize = "per_utterance";
  // Decoder (hidden 0: 48 seeded, or what the scripts need).
  int dec_layers = 2, hidden = 0, inter = 64, heads = 4, kv_heads = 2, head_dim = 16, max_pos = 4352;
  float rope_theta = 1e6f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  bool scripted = false;
  int vocab_size = 0;  // 0: as many pieces as needed
};

// What a scripted model answers:
//   transcription, no selector        "hello world"
//   transcription, language "fr"      "bonjour le monde"
//   instruction, none (empty text)    "nothing asked"
//   instruction naming German         "hallo welt"
//   instruction naming English        "hi there"
//   instruction naming sv             "hej du"
//   instruction "Summarize ..."       "short summary"
//   "silent" (either prompt)          end of text at once
//   "count" (either prompt)           c0 ... c199, round and round
//   "loop" (either prompt)            " La da" for ever
FileDesc build_voxtral(const VoxtralDesc &desc);

// voxtral-mini-3b-2507's shapes (encoder 32 x 1280 over 30-s windows, downsample 4,
// decoder 30 x 3072, 32/8 heads of 128, vocabulary 131,072, untied head), Q8_0, seeded.
VoxtralDesc voxtral_release_desc();

}  // namespace parlivo::tools
