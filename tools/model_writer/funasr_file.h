#pragma once

// funasr_nano model files from a description: tiny models with seeded weights for
// tests, the smallest shapes for fuzz seeds, a release-shaped file for the benchmark,
// and "scripted" models whose decoder writes a chosen token sequence after any prompt.
//
// A scripted decoder gives each token it needs a code (dimensions 2k and 2k + 1 of the
// embedding hold +1 and -1); its attention is silent (zero values) and the first
// layer's feed-forward maps the line feed that closes the prompt to the first piece of
// the script and each piece to its successor (or to the end of text, or back into a
// cycle). The output head is the token embedding. The encoder and the adaptor are
// seeded as usual, so the audio rows still pass every graph.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct FunAsrDesc {
  // Front-end.
  int num_mels = 8, lfr_m = 7, lfr_n = 6, win_length = 400, hop_length = 160;
  // Encoder.
  int n_blocks = 3, tp_blocks = 2, d_model = 16, n_heads = 2, d_ff = 24, kernel_size = 5;
  // Adaptor (llm_dim = heads x d_head = the decoder's hidden size).
  int adaptor_blocks = 2, adaptor_heads = 2, pre_ffn = 24, block_ffn = 24;
  bool low_frame_rate = true;
  // Decoder (hidden 0: 32 seeded, or what the script needs).
  int dec_layers = 2, hidden = 0, inter = 48, heads = 4, kv_heads = 2, head_dim = 8, max_pos = 4096;
  float rope_theta = 10000.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type fsmn_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.3f;
  int vocab_size = 0;   // 0: as many pieces as needed
  std::string variant;  // stt.variant, none when empty
  std::vector<std::string> extra_pieces;  // more text pieces (plain text, with merges)
  // Scripted decoder: the pieces (plain text) written after the prompt; then the end of
  // text (loop_to -1) or a cycle back to piece loop_to.
  bool scripted = false;
  std::vector<std::string> script;
  int loop_to = -1;
};

FileDesc build_funasr(const FunAsrDesc &desc);

// The smallest shapes every check accepts (fuzz seeds).
FunAsrDesc funasr_smallest_desc(uint32_t seed);
// fun-asr-nano-2512's shapes, Q8_0 (benchmark).
FunAsrDesc funasr_release_desc();

}  // namespace parlivo::tools
