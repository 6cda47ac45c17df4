// The projector: a small query transformer that turns each window of captured encoder
// frames into a few audio tokens in the decoder's embedding space.

#include <cmath>

#include "arch/granite_speech_nar/model.h"
#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::granite_nar {

namespace {

// Node capacity of the graph. ggml aborts when expansion runs past it, and the count grows with
// prj_n_layers and the number of captures.
constexpr int kGraphNodes = 4096;

// ggml_norm normalises along the first dimension and has no learned part, so the scale and bias
// are applied here and broadcast over the remaining dimensions.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor *as_f32(ggml_context *ctx, ggml_tensor *t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

// A failed check returns with a null graph, which the caller must test. With 15-frame blocks,
// downsampling by 5 and T = 32 there are 3 windows, 9 tokens and 13 padding frames.
ProjectorGraph build_projector_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                     int32_t T) {
  ProjectorGraph pg;
  // Both sizes are divisors further down, so they are checked before any arithmetic.
  if (ctx == nullptr || T < 1 || hp.prj_block_size < 1 || hp.prj_downsample_rate < 1) return pg;
  if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
    engine_log(3, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden, hp.prj_n_heads);
    return pg;
  }
  const int64_t bs = hp.prj_block_size, ds = hp.prj_downsample_rate, qpb = hp.qpb(), H = hp.prj_hidden,
                heads = hp.prj_n_heads, d = H / heads, E = hp.prj_encoder_dim;
  const int64_t nb = (T + bs - 1) / bs;
  pg.nb = static_cast<int32_t>(nb);
  pg.n_tokens = static_cast<int32_t>(qpb * nb);
  pg.pad = static_cast<int32_t>(nb * bs - T);
  const float eps = hp.prj_layernorm_eps;
  using graph_detail::linear;

  const int64_t n_cap = hp.prj_num_encoder_layers;
  pg.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_cap * E, T);
  ggml_set_name(pg.enc_in, "proj.enc_in");
  ggml_set_input(pg.enc_in);
  ggml_tensor *normalised = nullptr;
  for (int64_t i = 0; i < n_cap; ++i) {
    // Each frame holds its captures end to end, so capture i starts i * E floats into every row
    // while the stride stays a whole row. ggml_cont packs that strided view.
    ggml_tensor *rows = ggml_cont(ctx, ggml_view_2d(ctx, pg.enc_in, E, T, pg.enc_in->nb[1],
                                                    static_cast<size_t>(i * E) * sizeof(float)));
    ggml_tensor *n = norm(ctx, rows, w.prj_layer_norm_w[static_cast<size_t>(i)],
                          w.prj_layer_norm_b[static_cast<size_t>(i)], eps);
    normalised = normalised ? ggml_concat(ctx, normalised, n, 0) : n;
  }
  // GELU in its exact (error-function) form.
  ggml_tensor *h = ggml_gelu_erf(ctx, linear(ctx, normalised, w.layer_projector_w, w.layer_projector_b));  // [H, T]
  // Padding is appended after the projection, in hidden space. The tensor exists only when T is
  // not a multiple of the block size, and the caller must fill it with zeros.
  if (pg.pad > 0) {
    pg.t_pad_zero = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, pg.pad);
    ggml_set_name(pg.t_pad_zero, "proj.t_pad_zero");
    ggml_set_input(pg.t_pad_zero);
    h = ggml_concat(ctx, h, pg.t_pad_zero, 1);
  }
  h = ggml_reshape_3d(ctx, h, H, bs, nb);
  // Positions are added only to the attention source; the pooling below reads h without them. kv
  // is built once and shared by all layers.
  ggml_tensor *kv = ggml_add(ctx, h, as_f32(ctx, w.window_positions));
  // Each query starts from the mean of its ds frames.
  ggml_tensor *frames = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, h, H, ds, qpb, nb), 1, 0, 2, 3));
  // ggml_mean averages along the first dimension, hence the permute that puts the ds frames there.
  // The reshape to [H, ds, qpb, nb] holds only if ds divides the block size.
  ggml_tensor *p = ggml_reshape_3d(ctx, ggml_mean(ctx, frames), H, qpb, nb);
  ggml_tensor *u = as_f32(ctx, w.query);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor *v = nullptr;
  // u is the pending residual: first the learned query, then each layer's feed-forward output. The
  // add at the top applies it, so the last turn only adds, and zero layers yield the mean plus the
  // query.
  for (int32_t j = 0;; ++j) {
    v = ggml_add(ctx, p, u);
    if (j == hp.prj_n_layers) break;
    const ProjectorBlockWeights &b = w.prj_blocks[static_cast<size_t>(j)];
    ggml_tensor *a = norm(ctx, v, b.norm_attn_w, b.norm_attn_b, eps);
    ggml_tensor *Q = ggml_reshape_4d(ctx, linear(ctx, a, b.q_w, b.q_b), d, heads, qpb, nb);
    ggml_tensor *K = ggml_reshape_4d(ctx, linear(ctx, kv, b.k_w, b.k_b), d, heads, bs, nb);
    ggml_tensor *V = ggml_reshape_4d(ctx, linear(ctx, kv, b.v_w, b.v_b), d, heads, bs, nb);
    Q = ggml_cont(ctx, ggml_permute(ctx, Q, 0, 2, 1, 3));          // [d, qpb, heads, nb]
    K = ggml_cont(ctx, ggml_permute(ctx, K, 0, 2, 1, 3));          // [d, bs, heads, nb]
    // V is laid out transposed because ggml_mul_mat contracts the first dimension of both
    // operands, here the bs frames.
    ggml_tensor *Vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 2, 0, 3));  // [bs, d, heads, nb]
    // Windows sit in the batch dimension, so a query sees only its own window. There is no mask,
    // so padding frames take part as well.
    ggml_tensor *scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, K, Q), nullptr, scale, 0.0f);  // [bs, qpb, heads, nb]
    ggml_tensor *out = ggml_mul_mat(ctx, Vt, scores);                                          // [d, qpb, heads, nb]
    out = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), H, qpb, nb);
    p = ggml_add(ctx, v, linear(ctx, out, b.o_w, b.o_b));
    ggml_tensor *f = norm(ctx, p, b.norm_ffn_w, b.norm_ffn_b, eps);
    u = linear(ctx, ggml_silu(ctx, linear(ctx, f, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
  }
  pg.qformer_out = v;
  ggml_set_name(v, "proj.qformer.out");
  dump_mark_output(v);
  // Flattening puts query q of window n at token n * qpb + q, which keeps the tokens in time
  // order.
  ggml_tensor *y = ggml_reshape_2d(ctx, norm(ctx, v, w.out_norm_w, w.out_norm_b, eps), H, qpb * nb);
  pg.out = linear(ctx, y, w.out_linear_w, w.out_linear_b);
  ggml_set_name(pg.out, "proj.out");
  // Marked as an output so that the allocator does not reuse its memory before the caller reads it
  // back.
  ggml_set_output(pg.out);
  dump_mark_output(pg.out);
  pg.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (pg.graph == nullptr) {
    engine_log(3, "granite_nar projector: ggml_new_graph_custom failed");
    return pg;
  }
  ggml_build_forward_expand(pg.graph, pg.out);
  ggml_build_forward_expand(pg.graph, pg.qformer_out);
  return pg;
}

}  // namespace sonaro::granite_nar
