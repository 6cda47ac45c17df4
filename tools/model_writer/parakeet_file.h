#pragma once

// Parakeet model files from a description: tiny models with seeded weights for each
// head and option (tests and fuzz seeds), "scripted" transducers whose predictor and
// joint force one token sequence with chosen durations whatever the audio, and files
// of tdt-0.6b-v2's shapes for the benchmark.
//
// A scripted transducer emits its pieces in order and then blank; its joint ignores
// the encoder, and each piece's predictor state points at the next piece (a piece may
// occur once, except that `loop_to` sends the last piece back to an earlier one).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct TransducerScript {
  std::vector<std::string> pieces;  // vocabulary pieces, "▁" marking word starts
  std::vector<int> durations;       // TDT: the duration value emitted with each piece
  int blank_duration = 1;           // TDT: the duration of the final blank
  int loop_to = -1;                 // the index of the piece that follows the last (-1: blank)
};

struct ParakeetDesc {
  std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
  int enc_layers = 2, enc_d = 32, enc_heads = 4, enc_ff = 64, conv_kernel = 9, sub_channels = 4, num_mels = 128;
  bool use_bias = true, xscaling = true;
  std::string att_style = "regular";
  int att_left = -1, att_right = -1;  // -1 both: the keys are left out
  // Streaming: the context menu (pairs; empty: left out), the buffered window menus,
  // the convolution contexts (-1: left out; causal is kernel - 1 and 0), the
  // streaming keys (-1: left out) and the front-end normalisation (empty: per_feature).
  std::vector<std::pair<int, int>> att_menu;
  std::vector<int32_t> chunk_left_menu, chunk_chunk_menu, chunk_right_menu;
  int conv_left = -1, conv_right = -1;
  int pre_encode_cache = -1, drop_extra = -1, sampling_first = -1;
  std::string normalize;
  std::string conv_norm = "batch_norm";
  int pred_hidden = 16, pred_layers = 2, joint_hidden = 16;
  std::vector<int> durations = {0, 1, 2, 3, 4};
  int max_symbols = 10;  // written for TDT heads
  std::string symbol_budget;  // empty: the key is left out
  std::string activation = "relu";
  int vocab_size = 0;  // pieces (the blank not counted); 0: as many as needed
  std::vector<std::string> extra_pieces;
  // Prompt adapter (num_prompts 0: none).
  int num_prompts = 0, prompt_hidden = 16, prompt_auto_id = -1;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  // Speaker kernels of layer 0.
  bool spk_kernel = false, bg_spk_kernel = false;
  // Voice-activity head and segmenter keys (vad_hidden 0: none). A scripted head
  // hears energy: the subsampling and the head are set so that a frame of a loud tone
  // has a speech probability near 1 and a frame of silence one near 0 (the front-end
  // then leaves its features unnormalised).
  int vad_hidden = 0, vad_kernel = 3;
  bool scripted_vad = false;
  float speech_threshold = 0.5f, min_speech_seconds = 0.1f, min_gap_seconds = 0.1f;
  float max_segment_seconds = 30.0f, min_segment_seconds = 1.0f, min_pause_seconds = 0.2f;
  float scan_block_seconds = 120.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  // Seeded transducers: added to the joint's blank logit and to its duration-0 logit, so
  // that random weights emit at a chosen rate and move on after each token.
  float blank_bias = 0.0f, zero_duration_bias = 0.0f;
  bool scripted = false;
  TransducerScript script;  // with `scripted`
};

FileDesc build_parakeet(const ParakeetDesc &desc);

// The smallest shapes a parakeet file loads with, voice-activity head included (fuzz
// seeds).
ParakeetDesc parakeet_smallest_desc();

// The shapes of parakeet-tdt-0.6b-v2 with Q8_0 matrices and F16 convolutions.
ParakeetDesc parakeet_tdt_0_6b_v2_desc();

// A streaming RNN-T model of the 17-layer, 512-wide shapes with Q8_0 matrices: style
// "chunked_limited" (causal, menu (70,13) (70,6) (70,1) (70,0)) or, with `buffered`,
// "chunked_limited_with_rc" (windows left {0, 70}, chunk {1, 2, 6, 13}, right {0, 13}).
ParakeetDesc parakeet_streaming_desc(bool buffered);
// The same with a voice-activity head of width 256, context kernel 9 and the default
// segmenter values; the head is scripted (it hears loudness).
ParakeetDesc parakeet_tdt_0_6b_v2_vad_desc();

}  // namespace parlivo::tools
