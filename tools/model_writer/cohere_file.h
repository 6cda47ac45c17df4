#pragma once

// cohere_asr model files from a description: tiny models with seeded weights for tests
// and "scripted" models whose decoder weights force chosen token sequences.
//
// A scripted model emits, for each script, its pieces and then (unless `open_end`)
// end-of-text when the prompt names the script's language. The output head is the
// token embedding itself, so every token the decoder must be able to emit or read gets
// a code of its own in the embedding; the first layer's self-attention averages the
// prompt's language codes over the positions seen, and its feed-forward maps the
// language code to the code of the script's first piece and each piece's code to the
// code of its successor (the latter far stronger). A piece may therefore have only
// one successor across all scripts; cycles (a b a b ...) are fine.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct CohereScript {
  std::string language = "en";
  std::vector<std::string> pieces;  // vocabulary pieces, "▁" marking word starts
  bool open_end = false;            // the last piece leads back to `loop_to` or nowhere
  int loop_to = -1;                 // with open_end: index of the piece that follows the last
};

struct CohereDesc {
  // Encoder.
  int enc_layers = 2, enc_d = 32, enc_heads = 4, enc_ff = 64, conv_kernel = 9, sub_channels = 8;
  int pos_emb_max_len = 5000;
  // Decoder (dec_d 0: the encoder's width, or what a script needs).
  int dec_layers = 2, dec_d = 0, dec_heads = 4, dec_ff = 64, max_seq_len = 512;
  std::string activation = "relu";
  bool log_softmax = true;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  std::vector<std::string> languages = {"en", "ro", "de"};
  std::vector<std::string> extra_pieces;  // more vocabulary
  int vocab_size = 0;                     // 0: as many pieces as needed; else padded with "tok<i>"
  std::vector<CohereScript> scripts;      // empty: seeded decoder weights
};

FileDesc build_cohere(const CohereDesc &desc);

// Piece ids every cohere file has.
inline constexpr int kCohereUnkId = 0;
inline constexpr int kCohereEndOfTextId = 1;

}  // namespace parlivo::tools
