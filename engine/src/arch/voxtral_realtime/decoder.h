#pragma once

// The decoder graphs and their time conditioning. The input at position p is the
// embedding of its token plus audio row p; every layer is the shared causal layer whose
// feed-forward norm is that layer's row of the session's ada scale, norm_ffn x (1 +
// u(delay)), computed once per delay count. Three forms: the prefill of positions
// 0 .. T - 1, the one-position step and the multi-position verification.

#include <cstdint>

#include "arch/voxtral_realtime/model.h"
#include "blocks/causal_lm.h"
#include "core/handles.h"

namespace sonaro::voxtral_realtime {

enum class DecForm { prefill, step, verify };

struct DecGraph {
  ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *before_head = nullptr;
  ggml_tensor *blocks[3] = {nullptr, nullptr, nullptr};  // layer 0, n_layers / 2, n_layers - 1
  ggml_cgraph *graph = nullptr;
  int32_t T = 0, max_n_kv = 0;
};

// The time conditioning of a delay count: one tensor F32 [hidden, n_layers] in a buffer
// of its own on the model's primary backend.
struct AdaScale {
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor *scale = nullptr;
  int32_t delay = -1;
  void release();
};

// Leaves `ada` valid for `delay` (no work when it already is): 0, 7 or 8.
sonaro_status compute_ada_scale(SessionCore &s, const Model &m, AdaScale &ada, int32_t delay);

// Prefill: T positions from 0 into cache rows 0 .. T - 1 under a [T, T] mask; logits
// of the last position (or of all with all_logits). Step: one position at kv_idx,
// attention over max_n_kv rows. Verify: T positions at kv_idx, over max_n_kv rows.
// A refused build leaves graph or outputs null after a log line.
DecGraph build_decoder_graph(ggml_context *ctx, const Model &m, const causal_lm::KvCache &cache,
                             ggml_tensor *ada_scale, DecForm form, int32_t T, int32_t max_n_kv, bool flash,
                             bool all_logits);

// The batched forms over a cache of n_seq sequences (flash attention only): the
// prefill of T positions from 0 of every sequence (ids [T, n_seq], audio [hidden, T x
// n_seq], kv_idx [T, n_seq], one [T, T] mask; the arg-max of each sequence's last row),
// or one step of every sequence (ids, audio, positions [n_seq], kv_idx [1, n_seq], mask
// [max_n_kv, 1, 1, n_seq]).
DecGraph build_batched_decoder_graph(ggml_context *ctx, const Model &m, const causal_lm::KvCache &cache,
                                     ggml_tensor *ada_scale, bool prefill, int32_t T, int32_t n_seq, int32_t max_n_kv,
                                     bool flash);

}  // namespace sonaro::voxtral_realtime
