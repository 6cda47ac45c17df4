#include "arch/funasr_nano/graph.h"

#include <cmath>
#include <cstdio>

#include "blocks/graph_ops.h"
#include "blocks/sanm.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::funasr_nano {

namespace {

using graph_detail::linear;
using graph_detail::matmul;

constexpr int kEncoderNodes = 8192;
constexpr int kAdaptorNodes = 2048;
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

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

ggml_tensor *point(ggml_tensor *t, const char *name) {
  name_tensor(t, name);
  dump_mark_output(t);
  return t;
}

ggml_tensor *adaptor_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
  x = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

causal_lm::LayerParams layer_params(const FunAsrNanoHParams &hp) {
  causal_lm::LayerParams p;
  p.n_head = hp.dec_heads;
  p.n_head_kv = hp.n_kv_heads;
  p.head_dim = hp.head_dim;
  p.n_ctx_orig = hp.max_position_embeddings;
  p.rms_norm_eps = hp.rms_norm_eps;
  p.rope_theta = hp.rope_theta;
  return p;
}

// Final norm and the tied head.
ggml_tensor *head(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp, ggml_tensor *x) {
  return matmul(ctx, w.token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm));
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int32_t T) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1) {
    engine_log(3, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void *>(ctx), T);
    return g;
  }
  g.features = input(ctx, GGML_TYPE_F32, "frontend.in", hp.d_input, T);
  point(g.features, "frontend.fbank.lfr.cmvn.out");
  g.pe = input(ctx, GGML_TYPE_F32, "pe.in", hp.d_input, T);
  ggml_tensor *x = ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.d_model)));
  g.embed = point(ggml_add(ctx, x, g.pe), "enc.embed.out");
  SanmAttentionParams p;
  p.n_head = hp.n_heads;
  p.d_model = hp.d_model;
  p.fsmn_kernel = hp.kernel_size;
  p.flash = true;
  ggml_tensor *y = build_sanm_encoder(ctx, g.embed, w.encoder, p, g.taps);
  if (y == nullptr) return EncoderGraph{};
  g.out = y;
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    engine_log(3, "funasr_nano encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

AdaptorGraph build_adaptor_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int32_t T) {
  AdaptorGraph g;
  if (ctx == nullptr || T < 1) {
    engine_log(3, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
    return g;
  }
  const int64_t L = hp.llm_dim, heads = hp.adaptor_heads, dh = hp.adaptor_d_head;
  g.input = input(ctx, GGML_TYPE_F32, "adaptor.enc_in", hp.encoder_dim, T);
  g.linear1 = point(linear(ctx, g.input, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
  ggml_tensor *h = point(linear(ctx, ggml_relu(ctx, g.linear1), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
  g.linear2 = h;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  auto split = [&](ggml_tensor *z) {  // [dh, T, heads]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, z, dh, heads, T), 0, 2, 1, 3));
  };
  for (size_t i = 0; i < w.adaptor.size(); ++i) {
    const AdaptorBlockWeights &b = w.adaptor[i];
    ggml_tensor *x = adaptor_norm(ctx, h, b.norm_attn_w, b.norm_attn_b, hp.adaptor_eps);
    ggml_tensor *q = split(linear(ctx, x, b.q_w, b.q_b));
    ggml_tensor *k = split(linear(ctx, x, b.k_w, b.k_b));
    ggml_tensor *v = split(linear(ctx, x, b.v_w, b.v_b));
    ggml_tensor *a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [dh, heads, T]
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), L, T);
    ggml_tensor *h1 = ggml_add(ctx, h, linear(ctx, a, b.out_w, b.out_b));
    ggml_tensor *x2 = adaptor_norm(ctx, h1, b.norm_ffn_w, b.norm_ffn_b, hp.adaptor_eps);
    h = ggml_add(ctx, h1, linear(ctx, ggml_relu(ctx, linear(ctx, x2, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b));
    if (i == 0) g.block0 = point(h, "adaptor.blocks.0.out");
  }
  if (h == g.linear2) h = ggml_cont(ctx, h);  // the output keeps its own name
  g.out = point(h, "adaptor.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kAdaptorNodes, false);
  if (g.graph == nullptr) {
    engine_log(3, "funasr_nano adaptor: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

PrefillGraph build_prefill_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 const causal_lm::KvCache &cache, int32_t T_prompt, int32_t T_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool flash, bool last_row_only) {
  PrefillGraph g;
  if (ctx == nullptr || T_audio < 0 || T_prompt < 1) {
    engine_log(3, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt, T_audio);
    return g;
  }
  if (prefix_len < 0 || suffix_len < 0 || int64_t(prefix_len) + T_audio + suffix_len != T_prompt) {
    engine_log(3, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
               T_audio, suffix_len, T_prompt);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    engine_log(3, "funasr_nano decoder: kv_cache not initialized");
    return g;
  }
  if (T_prompt > cache.n_ctx) {
    engine_log(3, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
    return g;
  }
  g.T_prompt = T_prompt;
  g.T_audio = T_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  const int64_t H = hp.hidden_size;
  g.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", T_prompt);
  if (T_audio > 0) g.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_in", H, T_audio);
  g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", T_prompt);
  g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", T_prompt, T_prompt);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    engine_log(3, "funasr_nano decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor *emb = name_tensor(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  g.token_emb = emb;
  ggml_tensor *x = emb;
  if (T_audio > 0) {
    x = g.audio_in;
    if (prefix_len > 0)
      x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, H, prefix_len, emb->nb[1], 0)), x, 1);
    if (suffix_len > 0)
      x = ggml_concat(ctx, x,
                      ggml_cont(ctx, ggml_view_2d(ctx, emb, H, suffix_len, emb->nb[1],
                                                  size_t(prefix_len + T_audio) * emb->nb[1])),
                      1);
    if (x == g.audio_in) x = ggml_cont(ctx, x);
  } else {
    x = ggml_cont(ctx, emb);
  }
  g.with_audio = name_tensor(x, "dec.inputs_embeds.with_audio");
  const causal_lm::LayerParams p = layer_params(hp);
  const int32_t L = hp.n_layers;
  for (int32_t i = 0; i < L; ++i) {
    causal_lm::PrefillOptions o;
    o.flash = flash;
    o.last_row_only = last_row_only && i == L - 1;
    x = causal_lm::block_prefill(ctx, graph, x, causal_lm::as_layer_weights(w.layers[size_t(i)]), p, cache, i, T_prompt,
                                 g.attn_mask, g.positions, o);
    if (x == nullptr) {
      engine_log(3, "funasr_nano decoder: block %d failed", i);
      return g;
    }
    if (i == 0) g.block0 = name_tensor(x, "dec.block.0.out");
    if (i == L - 1 && i > 0) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%d.out", i);
      g.block_last = name_tensor(x, name);
    }
  }
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  g.before_head = name_tensor(x, "dec.out_before_head");
  if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, H, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
  g.logits = name_tensor(ggml_reshape_1d(ctx, matmul(ctx, w.token_embd, x), hp.vocab_size), "dec.logits_raw.prefill");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  for (ggml_tensor *t : {g.token_emb, g.with_audio, g.block0, g.block_last, g.before_head}) {
    if (t == nullptr) continue;
    if (dump_enabled()) dump_mark_output(t);
    ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

StepGraph build_step_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                           const causal_lm::KvCache &cache, int32_t max_n_kv, bool flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv < 1) {
    engine_log(3, "funasr_nano step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    engine_log(3, "funasr_nano step: kv_cache not initialized");
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    engine_log(3, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1);
  ggml_set_name(g.mask, "step.mask");
  ggml_set_input(g.mask);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(3, "funasr_nano step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_step(ctx, graph, x, causal_lm::as_layer_weights(w.layers[size_t(i)]), p, cache, i, max_n_kv, g.mask,
                              g.position, g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(3, "funasr_nano step: block %d build failed", i);
      return g;
    }
  }
  g.logits = name_tensor(ggml_reshape_1d(ctx, head(ctx, w, hp, x), hp.vocab_size), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context *ctx, const FunAsrNanoWeights &w,
                                                const FunAsrNanoHParams &hp, const causal_lm::KvCache &cache,
                                                int32_t T, int32_t A, int32_t B, bool flash) {
  PrefillGraphBatched g;
  if (ctx == nullptr || T < 1 || A < 1 || B < 1 || !flash || cache.k == nullptr || cache.n_seq != B ||
      cache.n_ctx < T) {
    engine_log(3, "funasr_nano prefill(batched): invalid arg");
    return g;
  }
  g.T = T;
  g.A = A;
  g.B = B;
  const int64_t H = hp.hidden_size, rows = int64_t(T) * B;
  g.input_ids = input(ctx, GGML_TYPE_I32, "prefill.input_ids", T, B);
  g.audio = input(ctx, GGML_TYPE_F32, "prefill.audio", H, rows);
  g.gate = input(ctx, GGML_TYPE_F32, "prefill.row_gate", 1, rows);
  g.positions = input(ctx, GGML_TYPE_I32, "prefill.positions", T);
  g.mask = input(ctx, GGML_TYPE_F16, "prefill.mask", T, T);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "prefill.kv_idx", T, B);
  g.last_rows = input(ctx, GGML_TYPE_I32, "prefill.last_rows", 1, B);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) return g;
  ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows));
  x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, x, g.gate), g.audio), H, T, B);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, causal_lm::as_layer_weights(w.layers[size_t(i)]), p, cache, i, T, B, g.mask,
                                         g.positions, g.kv_idx, true);
    if (x == nullptr) {
      engine_log(3, "funasr_nano prefill(batched): block %d failed", i);
      return g;
    }
  }
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_rows), H, B);
  g.logits = name_tensor(head(ctx, w, hp, x), "prefill.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

StepGraphBatched build_step_graph_batched(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                          const causal_lm::KvCache &cache, int32_t K, int32_t B, bool flash) {
  StepGraphBatched g;
  if (ctx == nullptr || K < 1 || B < 1 || !flash || cache.k == nullptr || cache.n_seq != B || cache.n_ctx < K) {
    engine_log(3, "funasr_nano step(batched): invalid arg");
    return g;
  }
  g.max_n_kv = K;
  g.B = B;
  g.input_ids = input(ctx, GGML_TYPE_I32, "step.input_ids", B);
  g.positions = input(ctx, GGML_TYPE_I32, "step.positions", B);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, B);
  g.mask = input(ctx, GGML_TYPE_F16, "step.mask", K, 1, 1, B);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) return g;
  ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
  const causal_lm::LayerParams p = layer_params(hp);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, causal_lm::as_layer_weights(w.layers[size_t(i)]), p, cache, i, K, B, g.mask,
                                      g.positions, g.kv_idx, true);
    if (x == nullptr) {
      engine_log(3, "funasr_nano step(batched): block %d build failed", i);
      return g;
    }
  }
  g.logits = name_tensor(head(ctx, w, hp, x), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

void dump_encoder_points(const EncoderGraph &g) {
  if (g.embed != nullptr) dump_tensor("enc.embed.out", g.embed, "encoder.embed.pos_added");
  dump_sanm_encoder_taps(g.taps);
}

void dump_adaptor_points(const AdaptorGraph &g) {
  const struct {
    ggml_tensor *t;
    const char *name;
    const char *stage;
  } points[] = {{g.linear1, "adaptor.linear1.out", "adaptor.linear1"},
                {g.linear2, "adaptor.linear2.out", "adaptor.linear2"},
                {g.block0, "adaptor.blocks.0.out", "adaptor.blocks.0"},
                {g.out, "adaptor.out", "adaptor.out"}};
  for (const auto &p : points)
    if (p.t != nullptr) dump_tensor(p.name, p.t, p.stage);
}

void dump_prefill_points(const PrefillGraph &g) {
  const struct {
    ggml_tensor *t;
    const char *stage;
  } points[] = {{g.token_emb, "dec.token_emb"},     {g.with_audio, "dec.audio_injected"},
                {g.block0, "dec.block.0"},          {g.block_last, "dec.block.last"},
                {g.before_head, "dec.out_before_head"}, {g.logits, "decoder.logits.prefill"}};
  for (const auto &p : points)
    if (p.t != nullptr) dump_tensor(p.t->name, p.t, p.stage);
}

}  // namespace sonaro::funasr_nano
