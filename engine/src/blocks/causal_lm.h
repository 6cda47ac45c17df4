// Decoder-only language-model helpers: key/value caches, the layer graph in its
// one-token, chunk, prefill and batched forms, gate/up fusion, the prefill chunk
// size and its causal mask, and the batched greedy decode loop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

namespace sonaro {
class SessionCore;
}

namespace sonaro::causal_lm {

// K and V of every layer, laid out [layer][sequence][position][head size x KV heads].
struct KvCache {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;   // kept by the caller; kv_grow copies this many rows
  int32_t n_past2 = 0;  // second counter, kept by the caller
  int32_t n_seq = 1;
};

struct LayerParams {
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;
  int32_t n_ctx_orig = 0;
  float rms_norm_eps = 1e-6f;
  float rope_theta = 10000.0f;
  float attn_scale = 0.0f;      // the scores' scale; 0 means 1 / sqrt(head_dim)
  float residual_scale = 1.0f;  // multiplies the attention and feed-forward outputs before their residual adds
};

struct LayerWeights {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* q_norm = nullptr;  // optional, per head
  ggml_tensor* k_norm = nullptr;  // optional
  ggml_tensor* gate_up = nullptr;  // [hidden, 2 x intermediate], gate rows first
  ggml_tensor* down = nullptr;
  ggml_tensor* ffn_in_scale = nullptr;  // optional
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor** slot = nullptr;
};

struct GateUpStorage {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  void release();
};

struct PrefillOptions {
  bool flash = false;
  bool last_row_only = false;
  int32_t seq_index = 0;
  int32_t seqs_per_layer = 1;
};

// Sets every byte of a cache buffer to zero. In host memory the whole pages are given
// back to the system instead of written: they read as zeros and become resident again
// only when a run writes them, so a cache costs memory for the positions in use.
void kv_clear(ggml_backend_buffer_t buffer);
// kv type 0 F32, 1 F16. The cache is cleared (kv_clear).
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_head_kv, int n_layers,
             int kv_type);
// As kv_init, but the rows are left as allocated, so none of the cache's memory is
// resident until it is used: for a cache that is cleared before its first use.
bool kv_reserve(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_head_kv, int n_layers,
                int kv_type);
// With clear false the rows are left as allocated (as kv_reserve does).
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_head_kv, int n_layers,
                     int n_seq, int kv_type, bool clear = true);
void kv_free(KvCache& cache);
bool kv_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, int head_dim, int n_head_kv, int n_layers);
int kv_capacity(int needed, int maximum);

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                        const LayerParams& p, const KvCache& cache, int layer, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* kv_index, bool flash);
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                         const LayerParams& p, const KvCache& cache, int layer, int n_tokens, int n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_index, bool flash);
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                           const LayerParams& p, const KvCache& cache, int layer, int n_tokens, ggml_tensor* mask,
                           ggml_tensor* positions, const PrefillOptions& options);
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                                const LayerParams& p, const KvCache& cache, int layer, int n_kv, int n_batch,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_index, bool flash);
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                                   const LayerParams& p, const KvCache& cache, int layer, int n_tokens, int n_batch,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_index, bool flash);

// The layer over a whole sequence without cache or mask: every position attends to
// every position (one bidirectional pass). x F32 [hidden, n], positions I32 [n];
// result [hidden, n], or null after a log line when the shapes do not fit.
ggml_tensor* block_full(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const LayerParams& p,
                        ggml_tensor* positions, bool flash);

// Fills each entry's slot with one fused [hidden, 2 x intermediate] tensor: 0, 4, 7 or 8.
int pack_gate_up(ggml_backend_t backend, int hidden, int intermediate, const std::vector<GateUpEntry>& entries,
                 GateUpStorage& storage, const char* owner);

int prefill_chunk_size();
void fill_prefill_mask(ggml_fp16_t* buffer, int max_n_kv, int t_chunk, int n_past);

// Batched greedy decoding.
struct BatchStepGraph {
  ggml_tensor* token_ids = nullptr;  // I32 [n_seq]
  ggml_tensor* positions = nullptr;  // I32 [n_seq]
  ggml_tensor* kv_index = nullptr;   // I64 [1, n_seq]
  ggml_tensor* mask = nullptr;       // F16 [max_n_kv, 1, 1, n_seq]
  ggml_tensor* argmax = nullptr;     // I32 [n_seq]
  ggml_cgraph* graph = nullptr;
};

struct BatchDecodeState {
  std::vector<uint8_t> active;
  std::vector<int32_t> last_token;
  std::vector<int32_t> position;
  std::vector<int32_t> budget;  // per sequence; empty: the call's budget for every one
  // Optional: writes the step graph's further inputs (an audio row per sequence, say)
  // before every step, from the positions about to be fed, one per sequence.
  std::function<void(const std::vector<int32_t>& fed_positions)> before_step;
  // The repetition guard and its trim of budget-stopped lists.
  bool repetition_guard = true;
};

struct BatchDecodeCounters {
  int32_t steps = 0;
  uint64_t elapsed_us = 0;
};

// 0 done, 13 aborted by the session's callback, 8 the step graph failed to compute.
int run_batched_decode(SessionCore& session, ggml_backend_sched_t sched, const BatchStepGraph& step, int n_seq,
                       int max_n_kv, int32_t eos_id, int budget, const BatchDecodeState& state,
                       std::vector<std::vector<int32_t>>& tokens, BatchDecodeCounters* counters,
                       std::vector<uint8_t>* stop_reasons);

}  // namespace sonaro::causal_lm
