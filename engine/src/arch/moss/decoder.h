#pragma once

// The moss decoder graphs over the shared decoder-only layer builders: the prefill of
// one prompt (audio rows written over its placeholder rows through a keep mask), the
// prefill of one chunk of a long prompt, the one-token step with the arg-max inside
// the graph, and their batched forms.

#include <cstdint>

#include "arch/moss/model.h"
#include "blocks/causal_lm.h"
#include "ggml.h"

namespace sonaro::moss {

struct PrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *attn_mask = nullptr;
  ggml_tensor *logits = nullptr;
  ggml_tensor *dump_token_emb = nullptr, *dump_injected = nullptr, *dump_block0 = nullptr, *dump_block_last = nullptr;
  ggml_tensor *dump_before_head = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t T_prompt = 0;
};

struct PrefillChunkGraph {
  ggml_tensor *input_ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *kv_idx = nullptr;
  ggml_tensor *attn_mask = nullptr, *logits = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t T_chunk = 0, n_kv = 0;
};

struct StepGraph {
  ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *argmax = nullptr, *logits = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0;
};

struct BatchedPrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *kv_idx = nullptr, *last_idx = nullptr, *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t P_max = 0, n = 0;
};

struct BatchedStepGraph {
  ggml_tensor *input_ids = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t capacity = 0, n = 0;
};

causal_lm::LayerParams layer_params(const MossHParams &hp);

void build_prefill_graph(PrefillGraph &out, ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                         const causal_lm::KvCache &cache, int T_prompt, bool use_flash, bool last_row_only);
void build_prefill_chunk_graph(PrefillChunkGraph &out, ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                               const causal_lm::KvCache &cache, int T_chunk, int n_kv, bool use_flash,
                               bool want_logits);
void build_step_graph(StepGraph &out, ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                      const causal_lm::KvCache &cache, int max_n_kv, bool use_flash);
void build_prefill_graph_batched(BatchedPrefillGraph &out, ggml_context *ctx, const MossWeights &w,
                                 const MossHParams &hp, const causal_lm::KvCache &cache, int P_max, int n, bool flash);
void build_step_graph_batched(BatchedStepGraph &out, ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                              const causal_lm::KvCache &cache, int max_n_kv, int n, bool flash);

}  // namespace sonaro::moss
