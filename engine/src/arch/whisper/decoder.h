#pragma once

// The whisper decoder's key/value caches and graphs: cross keys and values from the
// encoder output (single and batched), the full decoder without cache (language
// detection), the cached decoder over a run of new tokens, the one-token step graph
// over a fixed cache window and its batched form. Every builder returns a record
// whose graph is null when the build failed (after a level-3 message, except the
// batched cross builder and the batched step's argument check).

#include <cstdint>
#include <vector>

#include "arch/whisper/model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro::whisper {

struct WhisperKvCache {
  ggml_tensor *kv_self_k = nullptr, *kv_self_v = nullptr, *kv_cross_k = nullptr, *kv_cross_v = nullptr;
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_seq = 1;
  int32_t n_past = 0;
  int32_t n_filled = 0;
  int32_t n_audio = 0;
  int32_t cross_capacity = 0;
  bool cross_ready = false;
};

// Frees the buffer and context; the record returns to its initial state.
void kv_cache_free(WhisperKvCache &cache);
// Single sequence: self rows (l * n_ctx + p) * D, cross rows (l * Cap + t) * D with Cap
// n_audio rounded up to 256. type 0 F32, 1 F16. The caller frees any previous cache.
bool kv_cache_init(WhisperKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio, int32_t D, int32_t L,
                   int32_t type);
// B sequences (below 2: the single layout): self ((l * B + b) * n_ctx + p) * D, cross
// ((l * B + b) * T + t) * D.
bool kv_cache_init_batched(WhisperKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D,
                           int32_t L, int32_t B, int32_t type);

// The cached decoder's attention window quantum: 32 on metal with flash, else 1.
int32_t kv_window_quantum(int32_t device_kind, bool flash);

struct CrossKvGraph {
  ggml_tensor *encoder_out = nullptr;
  ggml_cgraph *graph = nullptr;
};

struct DecoderGraph {
  ggml_tensor *token_ids = nullptr;
  ggml_tensor *pos_ids = nullptr;
  ggml_tensor *encoder_out = nullptr;
  ggml_tensor *causal_mask = nullptr;
  ggml_tensor *cross_mask = nullptr;
  ggml_tensor *output = nullptr;
  ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_sum = nullptr;
  std::vector<ggml_tensor *> block_outs;
  ggml_tensor *out_before_head = nullptr, *logits_raw = nullptr, *logits = nullptr;
  int32_t n_attended = 0;  // self positions attended (the cached form)
  ggml_cgraph *graph = nullptr;
};

struct StepGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *kv_idx = nullptr;
  ggml_tensor *self_mask = nullptr, *cross_mask = nullptr;
  ggml_tensor *logits = nullptr;
  int32_t n_kv = 0;
  int32_t n_batch = 1;
  ggml_cgraph *graph = nullptr;
};

CrossKvGraph build_cross_kv_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                                  const WhisperKvCache &cache, ggml_tensor *encoder_out, int T_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                                          const WhisperKvCache &cache, int T, int B);
DecoderGraph build_decoder_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp, int seq_len,
                                 int T_enc, bool flash);
DecoderGraph build_decoder_kv_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                                    const WhisperKvCache &cache, int n_tokens, int n_past, int T_enc, int quantum,
                                    bool raw_logits, bool flash);
StepGraph build_step_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                           const WhisperKvCache &cache, int max_n_kv, int T_enc, bool flash);
StepGraph build_step_graph_batched(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                                   const WhisperKvCache &cache, int n_kv, int T, int B, bool flash);

}  // namespace sonaro::whisper
