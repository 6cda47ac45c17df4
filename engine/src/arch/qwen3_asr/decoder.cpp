#include "arch/qwen3_asr/decoder.h"

#include <cstdio>

#include "blocks/graph_ops.h"
#include "blocks/lm_graphs.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::qwen3_asr {

namespace {

using graph_detail::matmul;

using lm_graphs::input;

// The shared graphs' view of the decoder.
lm_graphs::Decoder decoder_of(const QwenAsrWeights &w, const QwenAsrHParams &hp) {
  lm_graphs::Decoder d;
  d.token_embd = w.token_embd;
  d.output_norm = w.output_norm;
  for (const DecoderLayerWeights &l : w.layers) d.layers.push_back(layer_weights(l));
  d.params = layer_params(hp);
  d.hidden = hp.hidden_size;
  d.vocab = hp.vocab_size;
  return d;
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
  lm_graphs::StepGraph sg;
  lm_graphs::build_step(sg, ctx, decoder_of(w, hp), cache, max_n_kv, use_flash, "qwen3_asr step");
  g.max_n_kv = max_n_kv;
  g.input_id = sg.input_id;
  g.position = sg.position;
  g.kv_idx = sg.kv_idx;
  g.mask = sg.mask;
  g.logits = sg.logits;
  g.argmax = sg.argmax;
  g.graph = sg.graph;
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
  lm_graphs::BatchedPrefill pg;
  lm_graphs::build_prefill_batched(pg, ctx, decoder_of(w, hp), cache, P, n, "qwen3_asr prefill(batched)");
  g.P_max = P;
  g.T_max = T;
  g.n = n;
  g.input_ids = pg.input_ids;
  g.audio = pg.audio;
  g.keep = pg.keep;
  g.positions = pg.positions;
  g.mask = pg.mask;
  g.kv_idx = pg.kv_idx;
  g.last_idx = pg.last_idx;
  g.logits = pg.logits;
  g.argmax = pg.argmax;
  g.graph = pg.graph;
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
  lm_graphs::BatchedStep sg;
  lm_graphs::build_step_batched(sg, ctx, decoder_of(w, hp), cache, K, n, "qwen3_asr step(batched)");
  g.max_n_kv = K;
  g.n = n;
  g.input_ids = sg.input_ids;
  g.positions = sg.positions;
  g.kv_idx = sg.kv_idx;
  g.mask = sg.mask;
  g.logits = sg.logits;
  g.argmax = sg.argmax;
  g.graph = sg.graph;
}

}  // namespace sonaro::qwen3_asr
