#pragma once

// The gigaam encoder graph and one encoder pass over a mel matrix.

#include <cstdint>
#include <vector>

#include "arch/gigaam/model.h"

namespace sonaro::gigaam {

struct GigaamEncoderGraph {
  ggml_tensor *mel_in = nullptr;  // "mel.in" [T_mel, n_mels, B]
  ggml_tensor *mask_s1 = nullptr, *mask_s2 = nullptr;
  ggml_tensor *attn_pad_mask = nullptr, *conv_pad_mask = nullptr;
  ggml_tensor *positions = nullptr;
  ggml_tensor *subsample_out = nullptr;
  ggml_tensor *after_attn = nullptr, *after_conv = nullptr, *block0_out = nullptr;
  ggml_tensor *mid_out = nullptr, *last_out = nullptr;
  int mid_index = -1, last_index = -1;
  std::vector<ggml_tensor *> block_outs;
  ggml_tensor *encoded = nullptr;  // "rnnt.encoded" [d, T, B]
  ggml_tensor *final_node = nullptr;
  ggml_cgraph *graph = nullptr;
};

// The graph over T_mel frames of B utterances (masks for a ragged batch when `masks`);
// flash attention when the backend's name is known, has no "CPU" and no pad mask is
// used. Members stay null after a log line when a shape does not fit.
GigaamEncoderGraph build_encoder_graph(ggml_context *ctx, const GigaamTensors &t, const GigaamHParams &hp,
                                       int32_t T_mel, int32_t B, bool masks, const char *backend_name);

// The session's scheduler made once and the graph allocated on it, threads set: 0, 7 or 8.
sonaro_status alloc_encoder_graph(GigaamSession &session, const GigaamModel &model, ggml_cgraph *graph);

// One pass of one utterance: `mel` holds n_mels rows of T_mel values. The encoder
// rows go to `out` (T rows of d values): 0, 4, 7 or 8.
sonaro_status encode_mel(GigaamSession &session, const GigaamModel &model, const float *mel, int32_t T_mel, bool dump,
                         std::vector<float> &out, int32_t &T, int32_t &d);

// Window boundaries over T encoder frames (empty: one pass).
std::vector<int64_t> plan_windows(int64_t T);

}  // namespace sonaro::gigaam
