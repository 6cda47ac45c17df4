#pragma once

// granite_speech_nar model files from a description: tiny models with seeded weights
// for tests, the release shapes for the benchmark, and "scripted" models whose first
// hypothesis follows the audio and whose decoder rewrites it by a chosen mapping.
//
// A scripted model reads tones like the granite5 scripted files: num_mels equal bands,
// label k (1-based) lights when band k - 1 is the loudest. Every encoder block adds
// nothing (zero weights) and is its output norm alone. The character head gives the
// blank a lead of 30 that only a tone overcomes, so the frames of silence carry no
// mass and a window of them separates two bursts; the BPE head reads label k's unit
// as the label's token. The decoder's attention adds nothing; its token embeddings
// are one-hot and its feed-forward moves each mapped token onto its replacement
// (the filler, the end token, included), so the slot predictions are the mapping of
// the slots.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct GraniteNarDesc {
  int enc_layers = 2, enc_hidden = 16, enc_heads = 2, enc_head_dim = 8, ff_mult = 2;
  int conv_kernel = 3, conv_expansion = 2, context = 4, max_pos_emb = 6;
  int char_classes = 6;                  // enc_output_dim (class 0 the blank)
  int bpe_classes = -1;                  // -1: the vocabulary + 1 (blank 0); 0: no BPE head
  int bpe_blank = 0;
  int pool_window = 4;
  std::vector<int32_t> layer_indices;    // empty: no key (the list {-1})
  int prj_layers = 1, prj_hidden = 16, prj_mlp_ratio = 2, prj_heads = 2, block_size = 4, downsample = 2;
  int dec_layers = 1, dec_hidden = 16, dec_intermediate = 24, dec_heads = 4, dec_kv_heads = 1, dec_head_dim = 4;
  int max_positions = 4096;
  int vocab_size = 20;  // seeded: "<s>", "</s>", then "▁w<i>" pieces
  float embedding_multiplier = 4.0f, logits_scaling = 2.0f, attention_multiplier = 0.25f,
        residual_multiplier = 0.5f;
  int num_mels = 8, n_fft = 512, win_length = 400, hop_length = 160;
  bool frontend_tables = true;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;  // pointwise and depthwise kernels
  ggml_type embed_type = GGML_TYPE_F32;  // projector query and window tables
  uint32_t seed = 1;
  float weight_scale = 0.5f;
  std::string variant;  // empty: no stt.variant key
  // Scripted: the piece of each tone label (ids from 2, in order), and the decoder's
  // mapping of pieces ("</s>" is the filler).
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, std::string>> rewrite;
};

FileDesc build_granite_nar(const GraniteNarDesc &desc);

// The smallest shapes every check accepts (fuzz seeds).
GraniteNarDesc granite_nar_smallest_desc();

// The release shapes, Q8_0.
GraniteNarDesc granite_nar_release_desc();

}  // namespace parlivo::tools
