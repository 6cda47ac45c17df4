#pragma once

// The funasr_nano graphs: the SAN-M encoder and the audio adaptor of one utterance,
// and the language model's prefill (audio rows spliced over the prompt's
// placeholders), its one-token step with the arg-max inside the graph, and their
// batched forms, over the shared decoder-only layer builders.

#include <cstdint>

#include "arch/funasr_nano/model.h"
#include "blocks/causal_lm.h"
#include "blocks/sanm_encoder.h"
#include "ggml.h"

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

struct PrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *attn_mask = nullptr;
  ggml_tensor *logits = nullptr;
  ggml_tensor *token_emb = nullptr, *with_audio = nullptr, *block0 = nullptr, *block_last = nullptr;
  ggml_tensor *before_head = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t T_prompt = 0, T_audio = 0, prefix_len = 0, suffix_len = 0;
};

struct StepGraph {
  ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0;
};

struct PrefillGraphBatched {
  ggml_tensor *input_ids = nullptr, *audio = nullptr, *gate = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *kv_idx = nullptr, *last_rows = nullptr, *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t T = 0, A = 0, B = 0;
};

struct StepGraphBatched {
  ggml_tensor *input_ids = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0, B = 0;
};

// Encoder over T LFR frames: "frontend.in" [d_input, T] and "pe.in" [d_input, T] in,
// [d_model, T] out. Always fused attention, no masks.
EncoderGraph build_encoder_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int32_t T);
// Adaptor over T encoder rows: "adaptor.enc_in" [encoder_dim, T] in, [llm_dim, T] out.
AdaptorGraph build_adaptor_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int32_t T);

PrefillGraph build_prefill_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 const causal_lm::KvCache &cache, int32_t T_prompt, int32_t T_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool flash, bool last_row_only);
StepGraph build_step_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                           const causal_lm::KvCache &cache, int32_t max_n_kv, bool flash);
PrefillGraphBatched build_prefill_graph_batched(ggml_context *ctx, const FunAsrNanoWeights &w,
                                                const FunAsrNanoHParams &hp, const causal_lm::KvCache &cache,
                                                int32_t T, int32_t A, int32_t B, bool flash);
StepGraphBatched build_step_graph_batched(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                          const causal_lm::KvCache &cache, int32_t max_n_kv, int32_t B, bool flash);

// Dumps of the encoder, adaptor and prefill points that exist.
void dump_encoder_points(const EncoderGraph &g);
void dump_adaptor_points(const AdaptorGraph &g);
void dump_prefill_points(const PrefillGraph &g);

}  // namespace sonaro::funasr_nano
