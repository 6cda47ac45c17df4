#pragma once

// The sensevoice encoder graph: LFR features of one utterance or of a padded batch,
// four prefix rows ahead of them, the SAN-M stack and the CTC head's
// log-probabilities over T + 4 positions.

#include <cstdint>

#include "arch/sensevoice/model.h"
#include "ggml.h"

namespace sonaro::sensevoice {

inline constexpr int kGraphNodes = 8192;

struct EncoderGraph {
  // Inputs.
  ggml_tensor *features = nullptr;      // "frontend.in" [d_input, T, B]
  ggml_tensor *lid_idx = nullptr;       // "prefix.lid_idx" I32 [1]
  ggml_tensor *event_emo_idx = nullptr; // "prefix.event_emo_idx" I32 [2]
  ggml_tensor *textnorm_idx = nullptr;  // "prefix.textnorm_idx" I32 [1]
  ggml_tensor *pe = nullptr;            // "pe.in" [d_input, T + 4]
  ggml_tensor *attn_pad_mask = nullptr; // "batch.attn_pad_mask" [T + 4, 1, 1, B], masked batches only
  ggml_tensor *conv_pad_mask = nullptr; // "batch.conv_pad_mask" [1, T + 4, B], masked batches only
  // Output [n_vocab, T + 4, B].
  ggml_tensor *log_probs = nullptr;
  // Dump points.
  ggml_tensor *lid_emb = nullptr, *event_emo_emb = nullptr, *textnorm_emb = nullptr;
  ggml_tensor *with_prefix = nullptr, *embed_out = nullptr;
  SanmEncoderTaps encoder;
  ggml_tensor *logits = nullptr;
  ggml_cgraph *graph = nullptr;
  bool flash = true;
};

// The graph over T frames of B utterances in a metadata-only context. A masked batch
// (B > 1 and `masked`) gets both padding masks and explicit attention; otherwise
// attention is flash attention when `flash` is set. An empty record (logged) for bad
// arguments; no graph when ggml cannot make one.
EncoderGraph build_encoder_graph(ggml_context *ctx, const SenseVoiceWeights &w, const SenseVoiceHParams &hp, int32_t T,
                                 int32_t B, bool masked, bool flash = true);

// Dumps the graph's points after a compute, in order.
void dump_encoder_points(const EncoderGraph &g);

}  // namespace sonaro::sensevoice
