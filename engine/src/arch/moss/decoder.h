#pragma once

// The moss decoder graphs: the prefill of one prompt (audio rows written over its
// placeholder rows through a keep mask) and the prefill of one chunk of a long
// prompt, built from the shared decoder-only pieces (the step and the batched graphs
// are the shared ones). Each builder checks its arguments first (logged at level 3,
// leaving the record without a graph).

#include <cstdint>

#include "arch/moss/model.h"
#include "blocks/causal_lm.h"
#include "run/lm_graphs.h"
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

void build_prefill_graph(PrefillGraph &out, ggml_context *ctx, const MossWeights &w, const causal_lm::KvCache &cache,
                         int T_prompt, bool use_flash, bool last_row_only);
void build_prefill_chunk_graph(PrefillChunkGraph &out, ggml_context *ctx, const MossWeights &w,
                               const causal_lm::KvCache &cache, int T_chunk, int n_kv, bool use_flash,
                               bool want_logits);

}  // namespace sonaro::moss
