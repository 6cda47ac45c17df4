/*
 * Describes the encoder and adaptor computations as ggml graphs and dumps their named intermediate
 * tensors. Building computes nothing: the caller allocates the graph, fills its input tensors,
 * runs it and reads the output. The encoder's output rows are the adaptor's input rows. On failure
 * a builder returns a struct whose graph is null, so that is the field to test.
 */
#include "arch/funasr_nano/graph.h"

#include <cmath>

#include "blocks/graph_ops.h"
#include "blocks/sanm.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::funasr_nano {

namespace {

using graph_detail::linear;
using lm_decode::graph_input;

// Node capacities are fixed when a graph is created and ggml aborts if they are exceeded. The
// layer limits enforced in load_hparams must therefore stay in step with these two numbers.
constexpr int kEncoderNodes = 8192;
constexpr int kAdaptorNodes = 2048;

// Returns its argument so that a tensor can be named and marked for dumping inside the expression
// that creates it.
ggml_tensor *point(ggml_tensor *t, const char *name) {
  name_tensor(t, name);
  dump_mark_output(t);
  return t;
}

// ggml_norm only normalises along the first dimension, so the learned weight and the optional bias
// are applied here.
ggml_tensor *adaptor_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
  x = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int32_t T) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1) {
    engine_log(3, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void *>(ctx), T);
    return g;
  }
  g.features = graph_input(ctx, GGML_TYPE_F32, "frontend.in", hp.d_input, T);
  point(g.features, "frontend.fbank.lfr.cmvn.out");
  // The positions are an input rather than a part of the graph, so the caller must fill them for
  // the same T. They have the features' width because they are added before the first block.
  g.pe = graph_input(ctx, GGML_TYPE_F32, "pe.in", hp.d_input, T);
  // The factor comes from d_model although the rows are still d_input wide: a d_model of 512 gives
  // about 22.6.
  ggml_tensor *x = ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.d_model)));
  g.embed = point(ggml_add(ctx, x, g.pe), "enc.embed.out");
  SanmAttentionParams p;
  p.n_head = hp.n_heads;
  p.d_model = hp.d_model;
  p.fsmn_kernel = hp.kernel_size;
  p.flash = true;
  ggml_tensor *y = build_sanm_encoder(ctx, g.embed, w.encoder, p, g.taps);
  // A fresh struct drops the fields already set, so no half-built graph is returned.
  if (y == nullptr) return EncoderGraph{};
  g.out = y;
  // Marking the tensor as an output keeps the allocator from reusing its memory before the caller
  // has read it.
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
  g.input = graph_input(ctx, GGML_TYPE_F32, "adaptor.enc_in", hp.encoder_dim, T);
  g.linear1 = point(linear(ctx, g.input, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
  ggml_tensor *h = point(linear(ctx, ggml_relu(ctx, g.linear1), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
  g.linear2 = h;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // Flash attention wants the rows of each head together. With L = 512, 8 heads and T = 100, [512,
  // 100] becomes [64, 8, 100] and then [64, 100, 8]; the copy makes the permuted view contiguous.
  // This relies on heads * dh being equal to L, which load_hparams checks.
  auto split = [&](ggml_tensor *z) {  // [dh, T, heads]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, z, dh, heads, T), 0, 2, 1, 3));
  };
  for (size_t i = 0; i < w.adaptor.size(); ++i) {
    const AdaptorBlockWeights &b = w.adaptor[i];
    ggml_tensor *x = adaptor_norm(ctx, h, b.norm_attn_w, b.norm_attn_b, hp.adaptor_eps);
    ggml_tensor *q = split(linear(ctx, x, b.q_w, b.q_b));
    ggml_tensor *k = split(linear(ctx, x, b.k_w, b.k_b));
    ggml_tensor *v = split(linear(ctx, x, b.v_w, b.v_b));
    // Without a mask every row attends to all T rows. Heads already sit next to each other in the
    // result, so a plain reshape joins them back to width L.
    ggml_tensor *a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [dh, heads, T]
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), L, T);
    // The residual adds the input from before the norm; the feed-forward half below follows the
    // same pattern.
    ggml_tensor *h1 = ggml_add(ctx, h, linear(ctx, a, b.out_w, b.out_b));
    ggml_tensor *x2 = adaptor_norm(ctx, h1, b.norm_ffn_w, b.norm_ffn_b, hp.adaptor_eps);
    h = ggml_add(ctx, h1, linear(ctx, ggml_relu(ctx, linear(ctx, x2, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b));
    if (i == 0) g.block0 = point(h, "adaptor.blocks.0.out");
  }
  // This happens only when the adaptor has no blocks, which load_hparams permits; naming h
  // directly would then rename linear2.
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

// Reads tensor contents, so it is meant to be called after the graph has been computed.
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
  // Points that were not built are null, such as block0 when the adaptor has no blocks.
  for (const auto &p : points)
    if (p.t != nullptr) dump_tensor(p.name, p.t, p.stage);
}

void dump_prefill_points(const lm_decode::PrefillGraph &g) {
  const struct {
    ggml_tensor *t;
    const char *stage;
  } points[] = {{g.dump_token_emb, "dec.token_emb"},         {g.dump_injected, "dec.audio_injected"},
                {g.dump_block0, "dec.block.0"},              {g.dump_block_last, "dec.block.last"},
                {g.dump_before_head, "dec.out_before_head"}, {g.logits, "decoder.logits.prefill"}};
  for (const auto &p : points)
    if (p.t != nullptr) dump_tensor(p.t->name, p.t, p.stage);
}

}  // namespace sonaro::funasr_nano
