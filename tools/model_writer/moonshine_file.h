#pragma once

// moonshine model files from a description: tiny models with seeded weights for tests,
// a file of the public release's shapes for the benchmark, and "scripted" models whose
// decoder weights force one chosen token sequence.
//
// A scripted model emits its pieces after the decoder start token and then (unless
// `open_end`) end of text. The output head is the token embedding itself, so every
// token the decoder reads or emits gets a code of its own in the embedding (code k:
// +1 in dimension 2k, -1 in 2k + 1); the first decoder layer's gated feed-forward maps
// each token's code to its successor's, every other decoder weight is zero, so the
// audio does not matter. A piece may have only one successor; cycles are fine.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct MoonshineDesc {
  int enc_layers = 2, dec_layers = 2;
  int d = 96, heads = 8;  // heads of 12, padded to 16
  int enc_ff = 128, dec_ff = 64;
  int max_positions = 64;
  int pad_head_multiple = 8;
  float partial_rotary = 0.9f;
  std::vector<int32_t> stem_channels;  // empty: d, 2d, d
  std::vector<int32_t> stem_kernels = {127, 7, 3};
  std::vector<int32_t> stem_strides = {64, 3, 2};
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.3f;
  int vocab_size = 64;                    // padded with "tok<i>" (0: as many pieces as needed)
  std::vector<std::string> extra_pieces;  // more vocabulary
  // The scripted decoder (empty pieces and not open_end: seeded decoder weights).
  std::vector<std::string> script;  // vocabulary pieces, "▁" marking word starts
  bool scripted = false;            // end of text right after the start token when the script is empty
  bool open_end = false;            // the last piece leads back to `loop_to` or nowhere
  int loop_to = -1;
};

FileDesc build_moonshine(const MoonshineDesc &desc);

// The vocabulary both moonshine recognisers share (unknown, start, end, the word
// mark, then the extra and script pieces, padded to `vocab_size`) with its tokenizer
// keys and the language list.
void add_moonshine_vocabulary(FileDesc &f, const std::vector<std::string> &extra, const std::vector<std::string> &script,
                              int vocab_size);

// The decoder both moonshine recognisers share: token embedding, final norm, an output
// head of its own when `lm_head`, and the layers; seeded, or scripted as above (the
// output head then equal to the embedding). The vocabulary must be complete.
struct MoonshineDecoderShape {
  int layers = 2;
  int64_t d = 96, ff = 64;
  ggml_type matrix_type = GGML_TYPE_F32;
  std::vector<std::string> script;
  bool scripted = false, open_end = false;
  int loop_to = -1;
  bool lm_head = false;
};
void add_moonshine_decoder(FileDesc &f, const TensorAdder &T, const MoonshineDecoderShape &shape);

// The public release's shapes (width 288, 8 heads, 6 + 6 layers, vocabulary 32768),
// Q8_0 matrices and an F16 stem, scripted to end after `tokens` pieces.
MoonshineDesc moonshine_release_desc(int tokens);
// The smallest shapes a moonshine file loads with (fuzz seeds).
MoonshineDesc moonshine_smallest_desc();

// Piece ids every moonshine file has.
inline constexpr int kMoonshineUnkId = 0;
inline constexpr int kMoonshineBosId = 1;
inline constexpr int kMoonshineEosId = 2;

}  // namespace parlivo::tools
