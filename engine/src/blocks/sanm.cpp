#include "blocks/sanm.h"

#include <cmath>

#include "blocks/graph_ops.h"
#include "blocks/support.h"

namespace sonaro {

using blocks::engine_log;
using graph_detail::add_bias;
using graph_detail::has_elements;
using graph_detail::is_matrix;
using graph_detail::linear;

namespace {

bool repeats_onto(const ggml_tensor* m, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
  return m && ne0 % m->ne[0] == 0 && ne1 % m->ne[1] == 0 && ne2 % m->ne[2] == 0 && ne3 % m->ne[3] == 0;
}

// Geometry of one layer for an input of the given width; logs the first problem.
bool layer_ok(const SanmLayerWeights& w, const SanmAttentionParams& p, int64_t in, const char* who) {
  const int64_t d = p.d_model;
  if (d < 1 || p.n_head < 1 || d % p.n_head != 0) {
    engine_log(3, "%s: SAN-M layer: d_model=%d is not a multiple of n_head=%d", who, p.d_model, p.n_head);
    return false;
  }
  if (p.fsmn_kernel < 1 || p.fsmn_kernel % 2 == 0) {
    engine_log(3, "%s: SAN-M layer: FSMN kernel width %d must be odd and positive", who, p.fsmn_kernel);
    return false;
  }
  const bool ok = has_elements(w.norm1_w, in, true) && has_elements(w.norm1_b, in, false) && is_matrix(w.qkv_w, in, 3 * d) &&
                  has_elements(w.qkv_b, 3 * d, true) && is_matrix(w.out_w, d, d) && has_elements(w.out_b, d, true) && w.fsmn_w &&
                  w.fsmn_w->ne[0] == p.fsmn_kernel && ggml_nelements(w.fsmn_w) == int64_t(p.fsmn_kernel) * d &&
                  (w.fsmn_w->type == GGML_TYPE_F32 || w.fsmn_w->type == GGML_TYPE_F16) &&
                  has_elements(w.norm2_w, d, true) && has_elements(w.norm2_b, d, false) && w.ff_w1 && is_matrix(w.ff_w1, d, w.ff_w1->ne[1]) &&
                  has_elements(w.ff_b1, w.ff_w1->ne[1], true) && is_matrix(w.ff_w2, w.ff_w1->ne[1], d) && has_elements(w.ff_b2, d, true);
  if (!ok)
    engine_log(3, "%s: SAN-M layer: a tensor does not match input width %lld, d_model=%d, kernel %d", who,
               (long long)in, p.d_model, p.fsmn_kernel);
  return ok;
}

}  // namespace

int sanm_check_layer(const SanmLayerWeights& w, const SanmAttentionParams& p, int64_t input_width, const char* owner) {
  return layer_ok(w, p, input_width, owner ? owner : "sanm") ? SONARO_OK : SONARO_ERR_GGUF_LOAD;
}

ggml_tensor* sanm_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  if (!ctx || !x || !graph_detail::norm_params_fit(x, weight, bias, "sanm_layer_norm")) return nullptr;
  ggml_tensor* y = ggml_norm(ctx, x, 1e-12f);
  if (weight) y = ggml_mul(ctx, y, weight);
  return add_bias(ctx, y, bias);
}

ggml_tensor* fsmn_memory_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int kernel_width,
                               ggml_tensor* mask) {
  if (!ctx || !x || !kernel) return nullptr;
  const int64_t d = x->ne[0], t = x->ne[1], batch = x->ne[2];
  if (kernel_width < 1 || kernel_width % 2 == 0 || kernel->ne[0] != kernel_width ||
      ggml_nelements(kernel) != int64_t(kernel_width) * d || x->ne[3] != 1 ||
      !(kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) ||
      (mask && !repeats_onto(mask, d, t, batch, 1))) {
    engine_log(3, "sanm fsmn: kernel of width %d does not fit [%lld, %lld, %lld]", kernel_width, (long long)d,
               (long long)t, (long long)batch);
    return nullptr;
  }
  ggml_tensor* m = mask ? ggml_mul(ctx, x, mask) : x;
  m = ggml_cont(ctx, ggml_permute(ctx, m, 1, 0, 2, 3));  // [T, D, B]
  const int pad = (kernel_width - 1) / 2;
  ggml_tensor* y;
  if (batch < 2) {
    y = depthwise_conv1d(ctx, ggml_reshape_3d(ctx, kernel, kernel_width, 1, d), m, 1, pad, 1);
    if (!y) return nullptr;
  } else {
    ggml_tensor* k = ggml_reshape_4d(ctx, kernel, kernel_width, 1, 1, d);
    y = ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, m, t, 1, d, batch), 1, 1, pad, 0, 1, 1);
    y = ggml_reshape_3d(ctx, y, t, d, batch);
  }
  y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [D, T, B]
  return ggml_add(ctx, y, x);
}

ggml_tensor* sanm_self_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmAttentionParams& p) {
  if (!ctx || !x) return nullptr;
  if (!layer_ok(w, p, x->ne[0], "sanm attention")) return nullptr;
  const int64_t d = p.d_model, heads = p.n_head, h = d / heads, t = x->ne[1], batch = x->ne[2];
  if (x->ne[3] != 1 || (p.attn_bias && !repeats_onto(p.attn_bias, t, t, heads, batch))) {
    engine_log(3, "sanm attention: attention bias does not fit [%lld keys, %lld queries, %lld heads, %lld]",
               (long long)t, (long long)t, (long long)heads, (long long)batch);
    return nullptr;
  }
  const float scale = 1.0f / std::sqrt(float(h));
  ggml_tensor* qkv = linear(ctx, x, w.qkv_w, w.qkv_b);  // [3D, T, B]
  auto part = [&](int i) {
    return ggml_cont(ctx, ggml_view_3d(ctx, qkv, d, t, batch, qkv->nb[1], qkv->nb[2],
                                       size_t(i) * size_t(d) * ggml_element_size(qkv)));
  };
  ggml_tensor* q = part(0);
  ggml_tensor* k = part(1);
  ggml_tensor* v = part(2);
  ggml_tensor* memory = fsmn_memory_block(ctx, v, w.fsmn_w, p.fsmn_kernel, p.fsmn_mask);
  if (!memory) return nullptr;
  auto split = [&](ggml_tensor* z) {  // [h, T, H, B]
    return ggml_permute(ctx, ggml_reshape_4d(ctx, z, h, heads, t, batch), 0, 2, 1, 3);
  };
  ggml_tensor* att;
  if (!p.flash || p.attn_bias) {
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, split(k)), split(q));  // [T_k, T_q, H, B]
    if (p.attn_bias) scores = ggml_add(ctx, scores, p.attn_bias);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, h, heads, t, batch), 1, 2, 0, 3));
    att = ggml_mul_mat(ctx, vt, probs);                         // [h, T, H, B]
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));  // [h, H, T, B]
  } else {
    att = ggml_flash_attn_ext(ctx, ggml_cont(ctx, split(q)), split(k), split(v), nullptr, scale, 0.0f, 0.0f);
  }
  att = ggml_reshape_3d(ctx, att, d, t, batch);
  return ggml_add(ctx, linear(ctx, att, w.out_w, w.out_b), memory);
}

ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w) {
  if (!ctx || !x || !w.ff_w1 || !w.ff_w2 || w.ff_w1->ne[0] != x->ne[0] || w.ff_w2->ne[0] != w.ff_w1->ne[1] ||
      !has_elements(w.ff_b1, w.ff_w1->ne[1], false) || !has_elements(w.ff_b2, w.ff_w2->ne[1], false)) {
    engine_log(3, "sanm feed_forward: weights do not fit the input");
    return nullptr;
  }
  return linear(ctx, ggml_relu(ctx, linear(ctx, x, w.ff_w1, w.ff_b1)), w.ff_w2, w.ff_b2);
}

namespace {

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                           const SanmAttentionParams& p, bool residual) {
  if (!ctx || !x) return nullptr;
  if (residual && x->ne[0] != p.d_model) {
    engine_log(3, "sanm layer: input width %lld differs from d_model=%d", (long long)x->ne[0], p.d_model);
    return nullptr;
  }
  ggml_tensor* a = sanm_self_attention(ctx, sanm_layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, p);
  if (!a) return nullptr;
  if (residual) a = ggml_add(ctx, x, a);
  ggml_tensor* f = sanm_feed_forward(ctx, sanm_layer_norm(ctx, a, w.norm2_w, w.norm2_b), w);
  return f ? ggml_add(ctx, a, f) : nullptr;
}

}  // namespace

ggml_tensor* sanm_encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                const SanmAttentionParams& p) {
  return encoder_layer(ctx, x, w, p, true);
}

ggml_tensor* sanm_encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                      const SanmAttentionParams& p) {
  return encoder_layer(ctx, x, w, p, false);
}

void sinusoidal_positions(std::vector<float>& table, int dim, int count) {
  table.assign(count > 0 && dim > 0 ? size_t(count) * size_t(dim) : 0, 0.0f);
  if (count <= 0 || dim <= 3) return;
  const int n = dim / 2;
  const double log_timescale = 9.210340371976184 / double(n - 1);
  for (int r = 0; r < count; ++r) {
    const double pos = double(r + 1);
    float* row = table.data() + size_t(r) * size_t(dim);
    for (int i = 0; i < n; ++i) {
      const double a = pos * std::exp(-double(i) * log_timescale);
      row[i] = float(std::sin(a));
      row[n + i] = float(std::cos(a));
    }
  }
}

}  // namespace sonaro
