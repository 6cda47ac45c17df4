/*
 * Builds three ggml graphs for a token decoder: a batched prefill over whole prompts, and a step
 * of one token for a single sequence or for n at once. Each builder clears its result struct,
 * creates the named inputs to be filled before computing, passes x through the layers in order,
 * and ends with the final norm, the output head and an argmax. g.graph is assigned last, so a null
 * graph after the call means that the build failed, even though the inputs are already set.
 */
#include "blocks/lm_graphs.h"

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::lm_graphs {

using graph_detail::matmul;

// Trailing extents of 1 are dropped from the dim count: (K, 1, 1, n) with n = 4 stays
// four-dimensional, (P, 1, 1, 1) becomes one-dimensional. ne reads the same either way, since ggml
// sets unused extents to 1.
ggml_tensor *input(ggml_context *ctx, ggml_type type, const char *name, int64_t a, int64_t b, int64_t c, int64_t d) {
  const int64_t ne[4] = {a, b, c, d};
  int dims = 4;
  while (dims > 1 && ne[dims - 1] == 1) --dims;
  ggml_tensor *t = ggml_new_tensor(ctx, type, dims, ne);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The RMS norm divides each row by its root mean square without subtracting a mean, and only a
// scale follows, no bias.
ggml_tensor *final_norm(ggml_context *ctx, const Decoder &d, ggml_tensor *x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, d.params.rms_norm_eps), d.output_norm);
}

// The embedding table doubles as the output matrix: [hidden, vocab] times x [hidden, n] gives one
// score per token, [vocab, n].
ggml_tensor *head(ggml_context *ctx, const Decoder &d, ggml_tensor *x) { return matmul(ctx, d.token_embd, x); }

// `keep` scales the embeddings: 1 leaves a token's row, 0 clears it so that the audio row takes
// its place. Rows that keep their token need zeros in `audio`, as it is added everywhere.
// `embedded` receives the embeddings before masking.
ggml_tensor *inject(ggml_context *ctx, const Decoder &d, ggml_tensor *ids, ggml_tensor *keep, ggml_tensor *audio,
                    ggml_tensor **embedded) {
  ggml_tensor *e = ggml_get_rows(ctx, d.token_embd, ids);
  if (embedded) *embedded = e;
  return ggml_add(ctx, ggml_mul(ctx, e, keep), audio);
}

void build_step(StepGraph &g, ggml_context *ctx, const Decoder &d, const causal_lm::KvCache &cache, int max_n_kv,
                bool flash, const char *owner) {
  g = StepGraph{};
  g.max_n_kv = max_n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1);
  ggml_set_name(g.mask, "step.mask");
  ggml_set_input(g.mask);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "%s: ggml_new_graph_custom failed", owner);
    return;
  }
  ggml_tensor *x = ggml_get_rows(ctx, d.token_embd, g.input_id);
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm::block_step(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), max_n_kv, g.mask,
                              g.position, g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(3, "%s: block %d build failed", owner, static_cast<int>(i));
      return;
    }
  }
  g.logits = name_tensor(ggml_reshape_1d(ctx, head(ctx, d, final_norm(ctx, d, x)), d.vocab), "step.logits");
  dump_mark_output(g.logits);
  g.argmax = name_tensor(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, d.vocab, 1)), "step.argmax");
  // The output flag keeps the allocator from reusing this memory, so that the chosen token can be
  // read after the run.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
}

void build_prefill_batched(BatchedPrefill &g, ggml_context *ctx, const Decoder &d, const causal_lm::KvCache &cache,
                           int P, int n, const char *owner) {
  g = BatchedPrefill{};
  g.P_max = P;
  g.n = n;
  const int64_t H = d.hidden, rows = int64_t(P) * n;
  g.input_ids = input(ctx, GGML_TYPE_I32, "prefill.input_ids", P, n);
  g.audio = input(ctx, GGML_TYPE_F32, "prefill.audio_dense", H, rows);
  g.keep = input(ctx, GGML_TYPE_F32, "prefill.keep_mask", 1, rows);
  // Positions and mask have no sequence dim, so all n sequences share them; kv_idx has P entries
  // for each sequence.
  g.positions = input(ctx, GGML_TYPE_I32, "prefill.positions", P);
  g.mask = input(ctx, GGML_TYPE_F16, "prefill.mask", P, P);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "prefill.kv_idx", P, n);
  g.last_idx = input(ctx, GGML_TYPE_I32, "prefill.last_idx", 1, n);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    engine_log(3, "%s: ggml_new_graph_custom failed", owner);
    return;
  }
  // The ids are flattened to match the rows of keep and audio: P = 100 and n = 4 give 400 rows,
  // which the reshape then splits into [H, 100, 4], sequence by sequence.
  ggml_tensor *x = inject(ctx, d, ggml_reshape_1d(ctx, g.input_ids, rows), g.keep, g.audio);
  x = ggml_reshape_3d(ctx, x, H, P, n);
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), P, n,
                                         g.mask, g.positions, g.kv_idx, true);
    if (x == nullptr) {
      engine_log(3, "%s: block %d failed", owner, static_cast<int>(i));
      return;
    }
  }
  // last_idx picks one row per sequence, counted within that sequence from 0 to P - 1, giving [H,
  // 1, n]. Norm and head then run on n rows instead of P * n.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, n);
  g.logits = name_tensor(head(ctx, d, final_norm(ctx, d, x)), "prefill.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
}

void build_step_batched(BatchedStep &g, ggml_context *ctx, const Decoder &d, const causal_lm::KvCache &cache, int K,
                        int n, const char *owner) {
  g = BatchedStep{};
  g.max_n_kv = K;
  g.n = n;
  g.input_ids = input(ctx, GGML_TYPE_I32, "step.input_ids", n);
  g.positions = input(ctx, GGML_TYPE_I32, "step.position", n);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n);
  // Each sequence has its own mask over K entries, along dim 3, and its own position, unlike the
  // shared ones of the prefill.
  g.mask = input(ctx, GGML_TYPE_F16, "step.mask", K, 1, 1, n);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "%s: ggml_new_graph_custom failed", owner);
    return;
  }
  ggml_tensor *x = ggml_get_rows(ctx, d.token_embd, g.input_ids);
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), K, n, g.mask,
                                      g.positions, g.kv_idx, true);
    if (x == nullptr) {
      engine_log(3, "%s: block %d build failed", owner, static_cast<int>(i));
      return;
    }
  }
  g.logits = name_tensor(head(ctx, d, final_norm(ctx, d, x)), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  // Expanding the argmax also brings in the logits, which are its source, and the nodes they
  // depend on.
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
}

}  // namespace sonaro::lm_graphs
