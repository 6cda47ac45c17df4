#pragma once

// The medasr encoder graph, ending in the CTC logits.

#include <cstdint>
#include <vector>

#include "arch/medasr/model.h"

namespace sonaro::medasr {

struct MedAsrEncoderGraph {
  ggml_tensor *mel_in = nullptr;  // "mel.in" [n_mels, T_mel, 1, B]
  ggml_tensor *dense0_out = nullptr, *conv0_out = nullptr, *conv1_out = nullptr;
  ggml_tensor *subsampling_out = nullptr;
  ggml_tensor *positions = nullptr;
  ggml_tensor *attn_pad_mask = nullptr, *conv_pad_mask = nullptr;
  ggml_tensor *post_ff1 = nullptr, *post_attn = nullptr, *post_conv = nullptr, *post_ff2 = nullptr;
  std::vector<ggml_tensor *> block_outs;
  ggml_tensor *out_norm = nullptr;     // "enc.out_norm.out" [h, T, B]
  ggml_tensor *logits_raw = nullptr;   // "enc.ctc_logits.raw" [V, T, B]
  ggml_tensor *logits = nullptr;       // "enc.ctc_logits" [T, V, B]
  ggml_cgraph *graph = nullptr;
};

// The graph over T_mel frames of B utterances (pad masks for a ragged batch when
// `masks`). The graph stays null after a log line when a shape does not fit or the
// audio gives no encoder frame.
MedAsrEncoderGraph build_encoder_graph(ggml_context *ctx, const MedAsrTensors &t, const MedAsrHParams &hp,
                                       int32_t T_mel, const char *backend_name, int32_t B, bool masks);

}  // namespace sonaro::medasr
