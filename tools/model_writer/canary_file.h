#pragma once

// Canary model files from a description: tiny models with seeded weights for tests,
// "scripted" models whose decoder weights force chosen token sequences, and files of
// the shipped model's shapes for the benchmark.
//
// A scripted model emits, for each Script, its pieces and then (unless `open_end`)
// end-of-text, when the decoder prompt names the script's languages, task and
// punctuation style. The decoder is built so that the first generated token is
// chosen by the prompt's language, task and style tokens (a uniform self-attention
// over the prompt) and every later token by the token before it (the embedding of
// each text piece points at its successor in the head). A piece may therefore have
// only one successor across all scripts; cycles (a b a b ...) are fine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"
#include "model_writer/gguf_out.h"

namespace parlivo::tools {

struct Script {
  std::string source = "en";
  std::string target = "en";
  bool translate = false;
  bool pnc = true;
  std::vector<std::string> pieces;  // vocabulary pieces, "▁" marking word starts
  bool open_end = false;            // the last piece leads back to `loop_to` or nowhere
  int loop_to = -1;                 // with open_end: index of the piece that follows the last
};

struct CanaryDesc {
  // Encoder.
  int enc_layers = 2, enc_d = 32, enc_heads = 4, enc_ff = 64, conv_kernel = 9, sub_channels = 8;
  int pos_emb_max_len = 5000;
  // Decoder (dec_d 0: the encoder's width, or what a script needs).
  int dec_layers = 2, dec_d = 0, dec_heads = 4, dec_ff = 64, max_position = 512;
  bool enc_dec_proj = false;
  std::string activation = "relu";
  std::string prompt_format = "canary2";
  bool single_sp = false;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  std::vector<std::string> languages = {"en", "ro", "de"};
  std::vector<std::string> translation_pairs;  // "en>de"; empty: none written
  std::vector<std::string> extra_pieces;       // more vocabulary
  int vocab_size = 0;                          // 0: as many pieces as needed; else padded with "tok<i>"
  std::vector<Script> scripts;                 // empty: seeded decoder weights
  bool tokenizer_eos = true;                   // write tokenizer.ggml.eos_token_id
};

// A canary file before it is written.
using CanaryFile = FileDesc;

CanaryFile build_canary(const CanaryDesc &desc);

// The shapes of canary-1b-v2 with Q8_0 matrices (random weights).
CanaryDesc canary_1b_v2_desc();

// Names of the piece ids every file has.
inline constexpr int kUnkId = 0;
inline constexpr int kEndOfTextId = 1;

}  // namespace parlivo::tools
