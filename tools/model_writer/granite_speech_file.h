#pragma once

// granite_speech model files from a description: tiny models with seeded weights for
// tests, the smallest shapes for the fuzz corpus and the release shapes for the
// benchmark. The vocabulary is byte-level (every text encodes) with the chat pieces.
//
// A scripted model (`scripted`) answers by script (see scripted_lm.h): its
// projector writes the default answer's code into every audio row, and a selector word
// in the prompt picks another answer (the last one listed below wins). Its answer
// begins after the chat prompt's "<|end_of_role|>" or the plain form's closing ":", and
// a transcript prefix "Hello" continues the default answer.
//   (audio alone)                       "Hello world."
//   the 2b variant's instruction        "Properly punctuated text."
//   the plus variant's system text      "Plus variant here."
//   translation to German               "Hallo Welt!"
//   translation to French               "Bonjour le monde!"
//   word timestamps                     "hello [T:45] there [T:990] again [T:10] end [T:123456789012]"
//   speaker attribution                 "[Speaker 1]: good morning [Speaker 2]: bye [Speaker 99999999999]:"
//   keyword "Parlivo"                   "Only Parlivo."
//   keyword "Sonaro"                    "Parlivo and Sonaro."
//   keyword "silent"                    end of text at once
//   keyword "count"                     " c0 c1 ... c64" round and round
//   keyword "loop"                      " La da" for ever

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct GraniteSpeechDesc {
  int enc_layers = 2, enc_hidden = 16, enc_heads = 2, enc_head_dim = 8, ff_mult = 2;
  int conv_kernel = 3, conv_expansion = 2, context = 4, max_pos_emb = 6, ctc_classes = 6;
  std::vector<int32_t> cat_hidden_layers;  // empty: no key
  int prj_layers = 1, prj_hidden = 16, prj_intermediate = 32, prj_heads = 2;
  int window = 6, downsample = 2;
  int dec_layers = 2, dec_hidden = 16, dec_intermediate = 24, dec_heads = 4, dec_kv_heads = 2, dec_head_dim = 4;
  int max_positions = 2048;
  int vocab_size = 300;  // bytes, the chat pieces, then "tok<i>" pieces
  bool tied = true;
  float embedding_multiplier = 2.0f, logits_scaling = 4.0f, attention_multiplier = 0.25f,
        residual_multiplier = 0.5f;
  int num_mels = 8, n_fft = 512, win_length = 400, hop_length = 160;
  bool chat = true;  // a chat template with the role pieces
  bool word_timestamps = true, diarization = true, vocabulary = true, transcript_prefix = true;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.5f;
  std::string variant;  // empty: no stt.variant key
  bool scripted = false;  // decoder shapes follow the scripts; multipliers 1
};

FileDesc build_granite_speech(const GraniteSpeechDesc &desc);

// The smallest shapes every check accepts (fuzz seeds).
GraniteSpeechDesc granite_speech_smallest_desc();

// The 2b release's shapes, Q8_0.
GraniteSpeechDesc granite_speech_release_desc();

}  // namespace parlivo::tools
