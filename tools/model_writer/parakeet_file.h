#pragma once

// Parakeet model files from a description: tiny models with seeded weights for each
// head and option (tests and fuzz seeds), "scripted" transducers whose predictor and
// joint force one token sequence with chosen durations whatever the audio, and files
// of tdt-0.6b-v2's shapes for the benchmark.
//
// A scripted transducer emits its pieces in order and then blank (transducer_script.h).

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"
#include "model_writer/transducer_script.h"

namespace parlivo::tools {


struct ParakeetDesc {
  std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
  int enc_layers = 2, enc_d = 32, enc_heads = 4, enc_ff = 64, conv_kernel = 9, sub_channels = 4, num_mels = 128;
  bool use_bias = true, xscaling = true;
  std::string att_style = "regular";
  int att_left = -1, att_right = -1;  // -1 both: the keys are left out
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

// The smallest shapes a parakeet file loads with (fuzz seeds).
ParakeetDesc parakeet_smallest_desc();

// The shapes of parakeet-tdt-0.6b-v2 with Q8_0 matrices and F16 convolutions.
ParakeetDesc parakeet_tdt_0_6b_v2_desc();

}  // namespace parlivo::tools
