#pragma once

// The funasr_nano graphs: the SAN-M encoder and the audio adaptor of one utterance.
// The language model's graphs are the shared decoder-only ones (run/lm_graphs.h) over
// the model's decoder view.

#include <cstdint>

#include "arch/funasr_nano/model.h"
#include "blocks/sanm_encoder.h"
#include "ggml.h"
#include "run/lm_graphs.h"

namespace sonaro::funasr_nano {

struct EncoderGraph {
  ggml_tensor *features = nullptr, *pe = nullptr, *out = nullptr;
  ggml_tensor *embed = nullptr;
  SanmEncoderTaps taps;
  ggml_cgraph *graph = nullptr;
};

struct AdaptorGraph {
  ggml_tensor *input = nullptr, *out = nullptr;
  ggml_tensor *linear1 = nullptr, *linear2 = nullptr, *block0 = nullptr;
  ggml_cgraph *graph = nullptr;
};

// Encoder over T LFR frames: "frontend.in" [d_input, T] and "pe.in" [d_input, T] in,
// [d_model, T] out. Always fused attention, no masks.
EncoderGraph build_encoder_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int32_t T);
// Adaptor over T encoder rows: "adaptor.enc_in" [encoder_dim, T] in, [llm_dim, T] out.
AdaptorGraph build_adaptor_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int32_t T);

// Dumps of the encoder, adaptor and prefill points that exist.
void dump_encoder_points(const EncoderGraph &g);
void dump_adaptor_points(const AdaptorGraph &g);
void dump_prefill_points(const lm_decode::PrefillGraph &g);

}  // namespace sonaro::funasr_nano
