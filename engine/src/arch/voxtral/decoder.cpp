/*
 * Builds the ggml graph that runs one chunk of a long prompt through the decoder and into the KV
 * cache. chunk_segments works out how many of the chunk's rows are prefix, audio and suffix, and
 * the builder takes those counts, joins the matching embeddings and passes them through the
 * layers. The builder only describes the work: its input tensors have to be allocated and filled
 * before the graph is computed. A null graph in the returned struct means the chunk was refused.
 */
#include "arch/voxtral/decoder.h"

#include <algorithm>

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/lm_graphs.h"

namespace sonaro::voxtral {

using lm_decode::graph_input;

// Intersects the chunk [start, end) with the prompt's three ranges. With P = 10 and A = 20, a
// chunk of 10 rows at 8 gives 2 prefix and 8 audio rows from position 10, while one at 28 gives 0
// prefix, 2 audio and 8 suffix rows. The clamps to 0 cover chunks that miss a range entirely.
ChunkSegments chunk_segments(int32_t start, int32_t T_chunk, int32_t P, int32_t A) {
  ChunkSegments c;
  const int32_t end = start + T_chunk;
  c.n_prefix = std::max(0, std::min(P, end) - start);
  c.audio_start = std::max(P, start);
  c.n_audio = std::max(0, std::min(P + A, end) - c.audio_start);
  c.n_suffix = T_chunk - c.n_prefix - c.n_audio;
  return c;
}

PrefillChunkGraph build_prefill_chunk_graph(ggml_context *ctx, const VoxtralWeights &w, const causal_lm::KvCache &cache,
                                            int Tc, int n_kv, int n_prefix, int n_audio, int n_suffix, bool use_flash,
                                            bool is_last) {
  PrefillChunkGraph g;
  const lm_decode::LmDecoder &d = w.decoder;
  // The attention window n_kv has to hold at least the chunk's own rows.
  if (ctx == nullptr || Tc <= 0 || n_kv < Tc) {
    engine_log(3, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", Tc, n_kv);
    return g;
  }
  if (n_prefix < 0 || n_audio < 0 || n_suffix < 0 || int64_t(n_prefix) + n_audio + n_suffix != Tc) {
    engine_log(3, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", n_prefix, n_audio, n_suffix, Tc);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    engine_log(3, "voxtral decoder: kv_cache not initialized");
    return g;
  }
  if (n_kv > cache.n_ctx) {
    engine_log(3, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
    return g;
  }
  g.T_chunk = Tc;
  g.max_n_kv = n_kv;
  const bool text = n_prefix + n_suffix > 0;
  if (text) g.input_ids = graph_input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", Tc);
  if (n_audio > 0) g.audio = graph_input(ctx, GGML_TYPE_F32, "dec.chunk.enc_out", d.hidden, n_audio);
  g.positions = graph_input(ctx, GGML_TYPE_I32, "dec.chunk.positions", Tc);
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", Tc);
  g.attn_mask = graph_input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", n_kv, Tc);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    engine_log(3, "voxtral decoder: ggml_new_graph_custom failed");
    return PrefillChunkGraph{};
  }
  ggml_tensor *x = g.audio;
  if (text) {
    // The lookup covers the whole chunk, audio positions included, so that row offsets match chunk
    // positions. The ids at audio positions must therefore be valid vocabulary rows too.
    ggml_tensor *e = ggml_get_rows(ctx, d.token_embd, g.input_ids);
    auto rows = [&](int from, int count) {
      return ggml_cont(ctx, ggml_view_2d(ctx, e, d.hidden, count, e->nb[1], size_t(from) * e->nb[1]));
    };
    // x starts as the audio rows or null, so the prefix goes in front of it here and the suffix
    // behind it below, which keeps prompt order.
    if (n_prefix > 0) x = x != nullptr ? ggml_concat(ctx, rows(0, n_prefix), x, 1) : rows(0, n_prefix);
    if (n_suffix > 0) {
      ggml_tensor *s = rows(n_prefix + n_audio, n_suffix);
      x = x != nullptr ? ggml_concat(ctx, x, s, 1) : s;
    }
  }
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm::block_chunk(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), Tc, n_kv, g.attn_mask,
                               g.positions, g.kv_idx, use_flash);
    if (x == nullptr) {
      engine_log(3, "voxtral decoder: block %d failed", static_cast<int>(i));
      return PrefillChunkGraph{};
    }
  }
  if (is_last) {
    ggml_tensor *h = lm_decode::final_norm(ctx, d, x);
    // Only the last row predicts the next token, so the others are cut before the output head is
    // applied.
    if (Tc > 1) h = ggml_view_2d(ctx, h, d.hidden, 1, h->nb[1], size_t(Tc - 1) * h->nb[1]);
    g.logits = name_tensor(ggml_reshape_1d(ctx, lm_decode::tied_head(ctx, d, ggml_cont(ctx, h)), d.vocab),
                           "dec.logits_raw");
    dump_mark_output(g.logits);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  } else {
    // Earlier chunks need no logits, but their layers still have to be in the graph for the cache
    // rows to be written.
    ggml_build_forward_expand(graph, x);
  }
  g.graph = graph;
  return g;
}

}  // namespace sonaro::voxtral
