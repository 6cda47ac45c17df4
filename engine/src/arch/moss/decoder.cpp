/*
 * Builds the compute graphs that run prompt tokens and audio rows through the decoder layers and
 * the key/value cache. One builder takes a whole prompt at once, the other a chunk of it against a
 * wider span of the cache. Both create named input tensors without filling them, inject the audio
 * into the token embeddings, chain the layers and take logits from the last row. The graph pointer
 * is assigned last, so a caller can tell a failed build by its absence after the initial reset.
 */
#include "arch/moss/decoder.h"

#include <cstdio>

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::moss {

namespace {

using lm_decode::graph_input;

// Views the final row without copying: for 5 rows the offset is 4 * nb[1]. A tensor already cut to
// one row is returned as it is, so callers need not know whether the last layer trimmed it.
ggml_tensor *last_row(ggml_context *ctx, ggml_tensor *x) {
  if (x->ne[1] <= 1) return x;
  return ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
}

// Logits of the last row of x, viewed as [vocabulary].
ggml_tensor *last_logits(ggml_context *ctx, const lm_decode::LmDecoder &d, ggml_tensor *normed) {
  return name_tensor(ggml_reshape_1d(ctx, lm_decode::tied_head(ctx, d, last_row(ctx, normed)), d.vocab), "dec.logits_raw");
}

}  // namespace

// Builds the single-pass prefill of T tokens, which must fit the cache's n_ctx. The caller has to
// fill the inputs once the graph is allocated; the mask is T by T because the prompt attends only
// to itself.
void build_prefill_graph(PrefillGraph &g, ggml_context *ctx, const MossWeights &w, const causal_lm::KvCache &cache,
                         int T, bool use_flash, bool last_row_only) {
  // Clears tensors of an earlier build, which may belong to a context that is gone.
  g = PrefillGraph{};
  const lm_decode::LmDecoder &d = w.decoder;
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
  g.T_prompt = T;
  g.input_ids = graph_input(ctx, GGML_TYPE_I32, "dec.input_ids", T);
  g.audio = graph_input(ctx, GGML_TYPE_F32, "dec.audio_dense", d.hidden, T);
  g.keep = graph_input(ctx, GGML_TYPE_F32, "dec.keep_mask", 1, T);
  g.positions = graph_input(ctx, GGML_TYPE_I32, "dec.positions", T);
  g.attn_mask = graph_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    engine_log(3, "moss decoder: ggml_new_graph_custom failed");
    return;
  }
  ggml_tensor *emb = nullptr;
  ggml_tensor *x = lm_decode::inject_audio(ctx, d, g.input_ids, g.keep, g.audio, &emb);
  g.dump_token_emb = name_tensor(emb, "dec.token_emb");
  g.dump_injected = name_tensor(x, "dec.audio_injected");
  const int32_t L = static_cast<int32_t>(d.layers.size());
  for (int32_t i = 0; i < L; ++i) {
    causal_lm::PrefillOptions o;
    o.flash = use_flash;
    // Only the last layer may drop rows, since each earlier one must pass every row on to the
    // next; the logits need just the final row.
    o.last_row_only = last_row_only && i == L - 1;
    x = causal_lm::block_prefill(ctx, graph, x, d.layers[size_t(i)], d.params, cache, i, T, g.attn_mask, g.positions,
                                 o);
    if (x == nullptr) {
      engine_log(3, "moss decoder: block %d failed", i);
      return;
    }
    if (i == 0) g.dump_block0 = name_tensor(x, "dec.block.0.out");
    // With a single layer, block 0 is also the last block and this field stays unset; with 24
    // layers the name is dec.block.23.out.
    if (i == L - 1 && i > 0) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%d.out", i);
      g.dump_block_last = name_tensor(x, name);
    }
  }
  x = name_tensor(lm_decode::final_norm(ctx, d, x), "dec.out_before_head");
  g.dump_before_head = x;
  g.logits = last_logits(ctx, d, x);
  // Marking the logits as an output keeps the allocator from reusing their memory before they are
  // read back.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Dump points are marked before allocation, as their buffers could otherwise be overwritten by
  // later nodes; unset ones are skipped.
  for (ggml_tensor *t : {g.dump_token_emb, g.dump_injected, g.dump_block0, g.dump_block_last, g.dump_before_head}) {
    if (t == nullptr) continue;
    dump_mark_output(t);
    ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
}

// Builds one step of a prefill split into chunks: Tc new tokens attending over n_kv cache
// positions, with Tc <= n_kv <= n_ctx. Unlike the single pass, it takes kv_idx, one cache index
// per token, so the chunk need not start at the front of the cache.
void build_prefill_chunk_graph(PrefillChunkGraph &g, ggml_context *ctx, const MossWeights &w,
                               const causal_lm::KvCache &cache, int Tc, int n_kv, bool use_flash, bool want_logits) {
  g = PrefillChunkGraph{};
  const lm_decode::LmDecoder &d = w.decoder;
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
  g.T_chunk = Tc;
  g.n_kv = n_kv;
  g.input_ids = graph_input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", Tc);
  g.audio = graph_input(ctx, GGML_TYPE_F32, "dec.chunk.audio_dense", d.hidden, Tc);
  g.keep = graph_input(ctx, GGML_TYPE_F32, "dec.chunk.keep_mask", 1, Tc);
  g.positions = graph_input(ctx, GGML_TYPE_I32, "dec.chunk.positions", Tc);
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", Tc);
  // One row per chunk token and one column per cache position: Tc = 512 with n_kv = 2048 gives 512
  // rows of 2048.
  g.attn_mask = graph_input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", n_kv, Tc);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    engine_log(3, "moss decoder: ggml_new_graph_custom failed");
    return;
  }
  ggml_tensor *x = lm_decode::inject_audio(ctx, d, g.input_ids, g.keep, g.audio);
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm::block_chunk(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), Tc, n_kv,
                               g.attn_mask, g.positions, g.kv_idx, use_flash);
    if (x == nullptr) {
      engine_log(3, "moss decoder: block %d failed", static_cast<int>(i));
      return;
    }
  }
  if (want_logits) {
    g.logits = last_logits(ctx, d, lm_decode::final_norm(ctx, d, x));
    dump_mark_output(g.logits);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  } else {
    // Without logits the last layer's output becomes the graph's end, so the layers still run,
    // while the norm and head are left out and g.logits stays unset.
    ggml_build_forward_expand(graph, x);
  }
  g.graph = graph;
}

}  // namespace sonaro::moss
