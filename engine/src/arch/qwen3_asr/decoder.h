#pragma once

// The qwen3_asr decoder graphs over the shared decoder-only layer builders: the
// prefill of one prompt (audio rows written over its placeholder rows), the one-token
// step with the arg-max inside the graph, and their batched forms.

#include <cstdint>

#include "arch/qwen3_asr/model.h"
#include "blocks/causal_lm.h"
#include "ggml.h"

namespace sonaro::qwen3_asr {

struct PrefillGraph {
  ggml_tensor *input_ids = nullptr, *enc_out = nullptr, *positions = nullptr, *attn_mask = nullptr;
  ggml_tensor *logits = nullptr;
  ggml_cgraph *graph = nullptr;
  ggml_tensor *dump_token_emb = nullptr, *dump_injected = nullptr, *dump_block0 = nullptr, *dump_block_last = nullptr;
  ggml_tensor *dump_before_head = nullptr, *dump_logits = nullptr;
  int32_t T_prompt = 0, T_enc = 0, prefix_len = 0, suffix_len = 0;
};

struct StepGraph {
  ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0;
};

struct BatchedPrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *kv_idx = nullptr, *last_idx = nullptr, *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t P_max = 0, T_max = 0, n = 0;
};

struct BatchedStepGraph {
  ggml_tensor *input_ids = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0, n = 0;
};

// The shared builders' view of one decoder layer, and the attention settings.
causal_lm::LayerWeights layer_weights(const DecoderLayerWeights &l);
causal_lm::LayerParams layer_params(const QwenAsrHParams &hp);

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
