#include "arch/qwen3_asr/decoder.h"

#include <cstdio>

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::qwen3_asr {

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

// Final norm and the tied head.
ggml_tensor *head(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp, ggml_tensor *x,
                  ggml_tensor **normed) {
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  if (normed) *normed = x;
  return matmul(ctx, w.token_embd, x);
}

}  // namespace

causal_lm::LayerWeights layer_weights(const DecoderLayerWeights &l) {
  causal_lm::LayerWeights w;
  w.attn_norm = l.norm_attn;
  w.ffn_norm = l.norm_ffn;
  w.wq = l.q;
  w.wk = l.k;
  w.wv = l.v;
  w.wo = l.o;
  w.q_norm = l.q_norm;
  w.k_norm = l.k_norm;
  w.gate_up = l.gate_up;
  w.down = l.down;
  return w;
}

causal_lm::LayerParams layer_params(const QwenAsrHParams &hp) {
  causal_lm::LayerParams p;
  p.n_head = hp.n_heads;
  p.n_head_kv = hp.n_kv_heads;
  p.head_dim = hp.head_dim;
  p.n_ctx_orig = hp.max_position_embeddings;
  p.rms_norm_eps = hp.rms_norm_eps;
  p.rope_theta = hp.rope_theta;
  return p;
}

PrefillGraph build_prefill_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const causal_lm::KvCache &cache, int T_prompt, int T_enc, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_row_only, int seq_index, int seq_count) {
  PrefillGraph g;
  if (ctx == nullptr || T_enc <= 0 || T_prompt <= 0) {
    engine_log(3, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return g;
  }
  if (prefix_len < 0 || suffix_len < 0 || int64_t(prefix_len) + T_enc + suffix_len != T_prompt) {
    engine_log(3, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len, T_enc,
               suffix_len, T_prompt);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    engine_log(3, "qwen3_asr decoder: kv_cache not initialized");
    return g;
  }
  if (T_prompt > cache.n_ctx) {
    engine_log(3, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
    return g;
  }
  g.T_prompt = T_prompt;
  g.T_enc = T_enc;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  const int64_t H = hp.hidden_size;
  g.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", T_prompt);
  g.enc_out = input(ctx, GGML_TYPE_F32, "dec.enc_out", hp.output_dim, T_enc);
  g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", T_prompt);
  g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", T_prompt, T_prompt);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    engine_log(3, "qwen3_asr decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor *emb = name_tensor(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  g.dump_token_emb = emb;
  ggml_tensor *x = g.enc_out;
  if (prefix_len > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, emb, H, prefix_len, emb->nb[1], 0), x, 1);
  if (suffix_len > 0)
    x = ggml_concat(ctx, x,
                    ggml_view_2d(ctx, emb, H, suffix_len, emb->nb[1], size_t(prefix_len + T_enc) * emb->nb[1]), 1);
  if (x == g.enc_out) x = ggml_cont(ctx, x);
  x = name_tensor(x, "dec.audio_injected");
  g.dump_injected = x;
  const causal_lm::LayerParams p = layer_params(hp);
  const int32_t L = hp.n_layers;
  for (int32_t i = 0; i < L; ++i) {
    causal_lm::PrefillOptions o;
    o.flash = use_flash;
    o.last_row_only = last_row_only && i == L - 1;
    o.seq_index = seq_index;
    o.seqs_per_layer = seq_count;
    x = causal_lm::block_prefill(ctx, g.graph, x, layer_weights(w.layers[size_t(i)]), p, cache, i, T_prompt,
                                 g.attn_mask, g.positions, o);
    if (x == nullptr) {
      engine_log(3, "qwen3_asr decoder: block %d failed", i);
      g.graph = nullptr;
      return g;
    }
    if (i == 0) g.dump_block0 = name_tensor(x, "dec.block.0.out");
    if (i == L - 1 && i > 0) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%d.out", i);
      g.dump_block_last = name_tensor(x, name);
    }
  }
  ggml_tensor *normed = nullptr;
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  normed = name_tensor(x, "dec.out_before_head");
  g.dump_before_head = normed;
  if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, H, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
  g.logits = ggml_reshape_1d(ctx, matmul(ctx, w.token_embd, x), hp.vocab_size);
  g.logits = name_tensor(g.logits, "dec.logits_raw");
  g.dump_logits = g.logits;
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  for (ggml_tensor *t : {g.dump_token_emb, g.dump_injected, g.dump_block0, g.dump_block_last, g.dump_before_head}) {
    if (t == nullptr) continue;
    if (dump_enabled()) dump_mark_output(t);
    ggml_build_forward_expand(g.graph, t);
  }
  return g;
}

StepGraph build_step_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                           const causal_lm::KvCache &cache, int max_n_kv, bool use_flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv <= 0) {
    engine_log(3, "qwen3_asr step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    engine_log(3, "qwen3_asr step: kv_cache not initialized");
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    engine_log(3, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1);
  ggml_set_name(g.mask, "step.mask");
  ggml_set_input(g.mask);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "qwen3_asr step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_step(ctx, g.graph, x, layer_weights(w.layers[size_t(i)]), p, cache, i, max_n_kv, g.mask,
                              g.position, g.kv_idx, use_flash);
    if (x == nullptr) {
      engine_log(3, "qwen3_asr step: block %d build failed", i);
      g.graph = nullptr;
      return g;
    }
  }
  g.logits = name_tensor(ggml_reshape_1d(ctx, head(ctx, w, hp, x, nullptr), hp.vocab_size), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

void build_prefill_graph_batched(BatchedPrefillGraph &g, ggml_context *ctx, const QwenAsrWeights &w,
                                 const QwenAsrHParams &hp, const causal_lm::KvCache &cache, int P, int T, int n,
                                 bool flash) {
  g = BatchedPrefillGraph{};
  if (ctx == nullptr || P <= 0 || T <= 0 || n <= 0) {
    engine_log(3, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", P, T, n);
    return;
  }
  if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != n) {
    engine_log(3, "qwen3_asr prefill(batched): kv_cache mismatch");
    return;
  }
  if (!flash) {
    engine_log(3, "qwen3_asr prefill(batched): requires use_flash");
    return;
  }
  if (cache.n_ctx < P) {
    engine_log(3, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", P, cache.n_ctx);
    return;
  }
  g.P_max = P;
  g.T_max = T;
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
  if (graph == nullptr) {
    engine_log(3, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
    return;
  }
  ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows));
  x = ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.audio);
  x = ggml_reshape_3d(ctx, x, H, P, n);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, layer_weights(w.layers[size_t(i)]), p, cache, i, P, n, g.mask,
                                         g.positions, g.kv_idx, true);
    if (x == nullptr) {
      engine_log(3, "qwen3_asr prefill(batched): block %d failed", i);
      return;
    }
  }
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, n);
  g.logits = name_tensor(head(ctx, w, hp, x, nullptr), "prefill.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
}

void build_step_graph_batched(BatchedStepGraph &g, ggml_context *ctx, const QwenAsrWeights &w,
                              const QwenAsrHParams &hp, const causal_lm::KvCache &cache, int K, int n, bool flash) {
  g = BatchedStepGraph{};
  if (ctx == nullptr || n <= 0 || K <= 0) {
    engine_log(3, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", K, n);
    return;
  }
  if (cache.k == nullptr) {
    engine_log(3, "qwen3_asr step(batched): kv_cache not initialized");
    return;
  }
  if (cache.n_seq != n) {
    engine_log(3, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_seq, n);
    return;
  }
  if (K > cache.n_ctx) {
    engine_log(3, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", K, cache.n_ctx);
    return;
  }
  if (!flash) {
    engine_log(3, "qwen3_asr step(batched): requires use_flash");
    return;
  }
  g.max_n_kv = K;
  g.n = n;
  g.input_ids = input(ctx, GGML_TYPE_I32, "step.input_ids", n);
  g.positions = input(ctx, GGML_TYPE_I32, "step.position", n);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n);
  g.mask = input(ctx, GGML_TYPE_F16, "step.mask", K, 1, 1, n);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "qwen3_asr step(batched): ggml_new_graph_custom failed");
    return;
  }
  ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, layer_weights(w.layers[size_t(i)]), p, cache, i, K, n, g.mask,
                                      g.positions, g.kv_idx, true);
    if (x == nullptr) {
      engine_log(3, "qwen3_asr step(batched): block %d build failed", i);
      return;
    }
  }
  g.logits = name_tensor(head(ctx, w, hp, x, nullptr), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
}

}  // namespace sonaro::qwen3_asr
