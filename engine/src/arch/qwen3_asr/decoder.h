#pragma once

// The qwen3_asr decoder graphs: the shared decoder-only graphs of lm_graphs over this
// model's weights, under its names and messages ("qwen3_asr decoder: ...").

#include <cstdint>

#include "arch/qwen3_asr/model.h"
#include "blocks/causal_lm.h"
#include "ggml.h"
#include "run/lm_graphs.h"

namespace sonaro::qwen3_asr {

using lm_decode::BatchedPrefillGraph;
using lm_decode::BatchedStepGraph;
using lm_decode::PrefillGraph;
using lm_decode::StepGraph;

// The attention settings and the shared builders' view of the whole decoder.
causal_lm::LayerParams layer_params(const QwenAsrHParams &hp);
lm_decode::LmDecoder decoder(const QwenAsrWeights &w, const QwenAsrHParams &hp);

PrefillGraph build_prefill_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const causal_lm::KvCache &cache, int T_prompt, int T_enc, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_row_only, int seq_index, int seq_count);
StepGraph build_step_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                           const causal_lm::KvCache &cache, int max_n_kv, bool use_flash);
void build_prefill_graph_batched(BatchedPrefillGraph &out, ggml_context *ctx, const QwenAsrWeights &w,
                                 const QwenAsrHParams &hp, const causal_lm::KvCache &cache, int P_max, int T_max,
                                 int n, bool flash);
void build_step_graph_batched(BatchedStepGraph &out, ggml_context *ctx, const QwenAsrWeights &w,
                              const QwenAsrHParams &hp, const causal_lm::KvCache &cache, int max_n_kv, int n,
                              bool flash);

}  // namespace sonaro::qwen3_asr
