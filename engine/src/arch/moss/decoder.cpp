#include "arch/moss/decoder.h"

#include <cstdio>

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::moss {

namespace {

using graph_detail::matmul;

ggml_tensor *input(ggml_context *ctx, ggml_type type, const char *name, int64_t a, int64_t b = 1, int64_t c = 1,
                   int64_t d = 1) {
  const int64_t ne[4] = {a, b, c, d};
  int dims = 4;
  while (dims > 1 && ne[dims - 1] == 1) --dims;
  ggml_tensor *t = ggml_new_tensor(ctx, type, dims, ne);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor *final_norm(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, ggml_tensor *x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// Embedded ids with the audio rows in place: text rows keep their embedding (keep 1),
// audio rows (keep 0) take the audio row.
ggml_tensor *inject(ggml_context *ctx, const MossWeights &w, ggml_tensor *ids, ggml_tensor *keep, ggml_tensor *audio,
                    ggml_tensor **embedded) {
  ggml_tensor *e = ggml_get_rows(ctx, w.token_embd, ids);
  if (embedded) *embedded = e;
  return ggml_add(ctx, ggml_mul(ctx, e, keep), audio);
}

ggml_tensor *last_row(ggml_context *ctx, ggml_tensor *x) {
  if (x->ne[1] <= 1) return x;
  return ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
}

}  // namespace

causal_lm::LayerParams layer_params(const MossHParams &hp) {
  causal_lm::LayerParams p;
  p.n_head = hp.n_heads;
  p.n_head_kv = hp.n_kv_heads;
  p.head_dim = hp.head_dim;
  p.n_ctx_orig = hp.max_position_embeddings;
  p.rms_norm_eps = hp.rms_norm_eps;
  p.rope_theta = hp.rope_theta;
  return p;
}

void build_prefill_graph(PrefillGraph &g, ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                         const causal_lm::KvCache &cache, int T, bool use_flash, bool last_row_only) {
  g = PrefillGraph{};
  if (ctx == nullptr || T <= 0) {
    engine_log(3, "moss decoder: invalid T_prompt=%d", T);
    return;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    engine_log(3, "moss decoder: kv_cache not initialized");
    return;
  }
  if (T > cache.n_ctx) {
    engine_log(3, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, cache.n_ctx);
    return;
  }
  const int64_t H = hp.hidden_size;
  g.T_prompt = T;
  g.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", T);
  g.audio = input(ctx, GGML_TYPE_F32, "dec.audio_dense", H, T);
  g.keep = input(ctx, GGML_TYPE_F32, "dec.keep_mask", 1, T);
  g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", T);
  g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    engine_log(3, "moss decoder: ggml_new_graph_custom failed");
    return;
  }
  ggml_tensor *emb = nullptr;
  ggml_tensor *x = inject(ctx, w, g.input_ids, g.keep, g.audio, &emb);
  g.dump_token_emb = name_tensor(emb, "dec.token_emb");
  g.dump_injected = name_tensor(x, "dec.audio_injected");
  const causal_lm::LayerParams p = layer_params(hp);
  const int32_t L = hp.n_layers;
  for (int32_t i = 0; i < L; ++i) {
    causal_lm::PrefillOptions o;
    o.flash = use_flash;
    o.last_row_only = last_row_only && i == L - 1;
    x = causal_lm::block_prefill(ctx, graph, x, w.layers[size_t(i)], p, cache, i, T, g.attn_mask, g.positions, o);
    if (x == nullptr) {
      engine_log(3, "moss decoder: block %d failed", i);
      return;
    }
    if (i == 0) g.dump_block0 = name_tensor(x, "dec.block.0.out");
    if (i == L - 1 && i > 0) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%d.out", i);
      g.dump_block_last = name_tensor(x, name);
    }
  }
  x = name_tensor(final_norm(ctx, w, hp, x), "dec.out_before_head");
  g.dump_before_head = x;
  g.logits = name_tensor(ggml_reshape_1d(ctx, matmul(ctx, w.token_embd, last_row(ctx, x)), hp.vocab_size),
                         "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  for (ggml_tensor *t : {g.dump_token_emb, g.dump_injected, g.dump_block0, g.dump_block_last, g.dump_before_head}) {
    if (t == nullptr) continue;
    dump_mark_output(t);
    ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
}

void build_prefill_chunk_graph(PrefillChunkGraph &g, ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                               const causal_lm::KvCache &cache, int Tc, int n_kv, bool use_flash, bool want_logits) {
  g = PrefillChunkGraph{};
  if (ctx == nullptr || Tc <= 0 || n_kv < Tc) {
    engine_log(3, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", Tc, n_kv);
    return;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    engine_log(3, "moss decoder: kv_cache not initialized");
    return;
  }
  if (n_kv > cache.n_ctx) {
    engine_log(3, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
    return;
  }
  const int64_t H = hp.hidden_size;
  g.T_chunk = Tc;
  g.n_kv = n_kv;
  g.input_ids = input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", Tc);
  g.audio = input(ctx, GGML_TYPE_F32, "dec.chunk.audio_dense", H, Tc);
  g.keep = input(ctx, GGML_TYPE_F32, "dec.chunk.keep_mask", 1, Tc);
  g.positions = input(ctx, GGML_TYPE_I32, "dec.chunk.positions", Tc);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", Tc);
  g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", n_kv, Tc);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    engine_log(3, "moss decoder: ggml_new_graph_custom failed");
    return;
  }
  ggml_tensor *x = inject(ctx, w, g.input_ids, g.keep, g.audio, nullptr);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_chunk(ctx, graph, x, w.layers[size_t(i)], p, cache, i, Tc, n_kv, g.attn_mask, g.positions,
                               g.kv_idx, use_flash);
    if (x == nullptr) {
      engine_log(3, "moss decoder: block %d failed", i);
      return;
    }
  }
  if (want_logits) {
    g.logits = name_tensor(
        ggml_reshape_1d(ctx, matmul(ctx, w.token_embd, last_row(ctx, final_norm(ctx, w, hp, x))), hp.vocab_size),
        "dec.logits_raw");
    dump_mark_output(g.logits);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  } else {
    ggml_build_forward_expand(graph, x);
  }
  g.graph = graph;
}

void build_step_graph(StepGraph &g, ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                      const causal_lm::KvCache &cache, int max_n_kv, bool use_flash) {
  g = StepGraph{};
  if (ctx == nullptr || max_n_kv <= 0 || cache.k == nullptr || max_n_kv > cache.n_ctx) {
    engine_log(3, "moss step: invalid arg (max_n_kv=%d)", max_n_kv);
    return;
  }
  g.max_n_kv = max_n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1);
  ggml_set_name(g.mask, "step.mask");
  ggml_set_input(g.mask);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) return;
  ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_step(ctx, graph, x, w.layers[size_t(i)], p, cache, i, max_n_kv, g.mask, g.position, g.kv_idx,
                              use_flash);
    if (x == nullptr) {
      engine_log(3, "moss step: block %d build failed", i);
      return;
    }
  }
  g.logits = name_tensor(ggml_reshape_1d(ctx, matmul(ctx, w.token_embd, final_norm(ctx, w, hp, x)), hp.vocab_size),
                         "step.logits");
  dump_mark_output(g.logits);
  g.argmax = name_tensor(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
}

void build_prefill_graph_batched(BatchedPrefillGraph &g, ggml_context *ctx, const MossWeights &w,
                                 const MossHParams &hp, const causal_lm::KvCache &cache, int P, int n, bool flash) {
  g = BatchedPrefillGraph{};
  if (ctx == nullptr || P <= 0 || n <= 0 || !flash) {
    engine_log(3, "moss prefill(batched): invalid arg (requires use_flash)");
    return;
  }
  if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != n || cache.n_ctx < P) {
    engine_log(3, "moss prefill(batched): kv_cache mismatch");
    return;
  }
  g.P_max = P;
  g.n = n;
  const int64_t H = hp.hidden_size, rows = int64_t(P) * n;
  g.input_ids = input(ctx, GGML_TYPE_I32, "prefill.input_ids", P, n);
  g.audio = input(ctx, GGML_TYPE_F32, "prefill.audio_dense", H, rows);
  g.keep = input(ctx, GGML_TYPE_F32, "prefill.keep_mask", 1, rows);
  g.positions = input(ctx, GGML_TYPE_I32, "prefill.positions", P);
  g.mask = input(ctx, GGML_TYPE_F16, "prefill.mask", P, P);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "prefill.kv_idx", P, n);
  g.last_idx = input(ctx, GGML_TYPE_I32, "prefill.last_idx", 1, n);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) return;
  ggml_tensor *x = inject(ctx, w, ggml_reshape_1d(ctx, g.input_ids, rows), g.keep, g.audio, nullptr);
  x = ggml_reshape_3d(ctx, x, H, P, n);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, w.layers[size_t(i)], p, cache, i, P, n, g.mask, g.positions,
                                         g.kv_idx, true);
    if (x == nullptr) return;
  }
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, n);
  g.logits = name_tensor(matmul(ctx, w.token_embd, final_norm(ctx, w, hp, x)), "prefill.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
}

void build_step_graph_batched(BatchedStepGraph &g, ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                              const causal_lm::KvCache &cache, int K, int n, bool flash) {
  g = BatchedStepGraph{};
  if (ctx == nullptr || K <= 0 || n <= 0 || !flash || cache.k == nullptr || cache.v == nullptr || cache.n_seq != n ||
      cache.n_ctx < K) {
    engine_log(3, "moss step(batched): invalid arg (requires use_flash)");
    return;
  }
  g.capacity = K;
  g.n = n;
  g.input_ids = input(ctx, GGML_TYPE_I32, "step.input_ids", n);
  g.positions = input(ctx, GGML_TYPE_I32, "step.position", n);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n);
  g.mask = input(ctx, GGML_TYPE_F16, "step.mask", K, 1, 1, n);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) return;
  ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, w.layers[size_t(i)], p, cache, i, K, n, g.mask, g.positions,
                                      g.kv_idx, true);
    if (x == nullptr) return;
  }
  g.logits = name_tensor(matmul(ctx, w.token_embd, final_norm(ctx, w, hp, x)), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
}

}  // namespace sonaro::moss
