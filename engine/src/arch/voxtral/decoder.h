#pragma once

// The voxtral decoder graph of one chunk of a long prompt: the chunk's prefix rows,
// audio rows and suffix rows joined in order (the placeholders' embeddings are never
// used) and every layer writing its cache rows. The single-shot prefill, the step and
// the batched graphs are the shared decoder-only ones (run/lm_graphs.h).

#include <cstdint>

#include "arch/voxtral/model.h"
#include "blocks/causal_lm.h"
#include "ggml.h"

namespace sonaro::voxtral {

struct PrefillChunkGraph {
  ggml_tensor *input_ids = nullptr;  // absent when the chunk holds no text row
  ggml_tensor *audio = nullptr;      // absent when the chunk holds no audio row
  ggml_tensor *positions = nullptr, *kv_idx = nullptr, *attn_mask = nullptr;
  ggml_tensor *logits = nullptr;  // the last chunk's
  ggml_cgraph *graph = nullptr;
  int32_t T_chunk = 0, max_n_kv = 0;
};

// The rows of a prompt chunk starting at `start` (of a prompt with P prefix and A audio
// rows): how many are prefix, audio and suffix, and where its audio begins.
struct ChunkSegments {
  int32_t n_prefix = 0, n_audio = 0, n_suffix = 0, audio_start = 0;
};
ChunkSegments chunk_segments(int32_t start, int32_t T_chunk, int32_t P, int32_t A);

PrefillChunkGraph build_prefill_chunk_graph(ggml_context *ctx, const VoxtralWeights &w, const causal_lm::KvCache &cache,
                                            int T_chunk, int max_n_kv, int n_prefix, int n_audio, int n_suffix,
                                            bool use_flash, bool is_last);

}  // namespace sonaro::voxtral
