#include "blocks/conformer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "blocks/graph_ops.h"
#include "blocks/support.h"
#include "dump/dump.h"
#include "ggml-cpu.h"

#include "core/cpu_dispatch.h"
#if SONARO_AVX2_COPIES
#include <immintrin.h>
#endif

namespace sonaro::conformer {

using namespace sonaro::graph_detail;
using blocks::engine_log;

namespace {

void tap_stage(const LayerTap* tap, const char* stage, ggml_tensor* t) {
  if (tap && tap->callback) tap->callback(tap->user_data, stage, t);
}

// The last `rows` rows (along ne1) of joined, copied into out inside the cache graph.
void keep_tail_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* joined, ggml_tensor* out, int64_t rows) {
  ggml_tensor* tail = ggml_view_2d(ctx, joined, joined->ne[0], rows, joined->nb[1],
                                   size_t(joined->ne[1] - rows) * joined->nb[1]);
  ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, out));
}

// Whether `cache` [d, len] is the front of a contiguous F32 tensor with room for `rows`
// more rows after it and is its own output.
bool has_room(const ggml_tensor* cache, const ggml_tensor* out, int64_t rows) {
  const ggml_tensor* whole = cache->view_src;
  return whole && out == cache && cache->view_offs == 0 && cache->type == GGML_TYPE_F32 &&
         whole->type == GGML_TYPE_F32 && ggml_is_contiguous(whole) && whole->ne[0] == cache->ne[0] &&
         whole->ne[1] >= cache->ne[1] + rows && whole->ne[2] == 1 && whole->ne[3] == 1;
}

// After the attention has read them (src 2 comes after it), the last `len` of the
// len + t rows of each of the two tensors (src 0, 1) move to the front. Each worker
// moves its own columns of every row, front to back, so no worker writes what another
// still reads.
void shift_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const int64_t t = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  for (int s = 0; s < 2; ++s) {
    ggml_tensor* whole = dst->src[s];
    const int64_t d = whole->ne[0], len = whole->ne[1] - t;
    const int64_t c0 = d * ith / nth, c1 = d * (ith + 1) / nth;
    if (c0 >= c1) continue;
    char* base = static_cast<char*>(whole->data);
    for (int64_t r = 0; r < len; ++r)
      std::memmove(base + r * whole->nb[1] + c0 * sizeof(float), base + (r + t) * whole->nb[1] + c0 * sizeof(float),
                   size_t(c1 - c0) * sizeof(float));
  }
}

// The join of the convolution cache [left, d] (src 0) and the gated frames into dst
// [left + t, d], channel by channel; each channel's last `left` frames then go back
// into the cache (the worker of a channel reads and writes only that channel's rows).
// The gated frames are those of the first pointwise product (src 1, [2d, t]
// contiguous): a * sigmoid(gate), with ggml's sigmoid and product of the two halves.
void join_conv_cache(ggml_tensor* dst, int ith, int nth, void*) {
  ggml_tensor *cache = dst->src[0], *y = dst->src[1];
  const int64_t left = cache->ne[0], t = y->ne[1], d = dst->ne[1];
  const int64_t c0 = d * ith / nth, c1 = d * (ith + 1) / nth;
  const float* rows = static_cast<const float*>(y->data);
  for (int64_t c = c0; c < c1; ++c) {
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[1]);
    float* keep = reinterpret_cast<float*>(static_cast<char*>(cache->data) + c * cache->nb[1]);
    std::memcpy(out, keep, size_t(left) * sizeof(float));
    for (int64_t i = 0; i < t; ++i) {
      const float* row = rows + i * 2 * d;
      const float s = 1.f / (1.f + expf(-row[d + c]));
      out[left + i] = row[c] * s;
    }
    std::memcpy(keep, out + t, size_t(left) * sizeof(float));
  }
}

// Rows len .. len + t of a cache tensor whose rows lie `row_bytes` apart from `base`,
// columns [c0, c1): the new rows of a product (`rows`, [d, t] contiguous rows) plus their
// bias (`bias`, [d], or none).
void write_new_rows(char* base, size_t row_bytes, int64_t len, const ggml_tensor* rows, const ggml_tensor* bias,
                    int64_t c0, int64_t c1) {
  const float* b = bias ? static_cast<const float*>(bias->data) : nullptr;
  for (int64_t r = 0; r < rows->ne[1]; ++r) {
    const float* in = reinterpret_cast<const float*>(static_cast<const char*>(rows->data) + r * rows->nb[1]);
    float* out = reinterpret_cast<float*>(base + (len + r) * row_bytes);
    if (b) {
      for (int64_t c = c0; c < c1; ++c) out[c] = in[c] + b[c];
    } else {
      std::memcpy(out + c0, in + c0, size_t(c1 - c0) * sizeof(float));
    }
  }
}

// The new rows of a product (src 1, [d, t] contiguous) plus their bias (src 2, [d], or
// none) written as rows len .. len + t of the cache tensor that dst views (src 0). Each
// worker writes its own columns.
void store_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const int64_t len = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  const int64_t d = dst->src[1]->ne[0];
  write_new_rows(static_cast<char*>(dst->data), dst->nb[1], len, dst->src[1], dst->src[2], d * ith / nth,
                 d * (ith + 1) / nth);
}

// store_rows for the values (src 0 the cache tensor with room, [d, len + t]; src 1, 2
// the new rows and their bias), then all len + t rows transposed into dst [len + t, d]
// as the attention's product reads them: each worker stores and transposes its own
// columns, in blocks of rows.
void store_values_transposed(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *all = dst->src[0], *rows = dst->src[1];
  const int64_t d = rows->ne[0], t = rows->ne[1], n = all->ne[1];
  const int64_t c0 = d * ith / nth, c1 = d * (ith + 1) / nth;
  if (c0 >= c1) return;
  char* base = static_cast<char*>(all->data);
  write_new_rows(base, all->nb[1], n - t, rows, dst->src[2], c0, c1);
  transpose_columns(base, all->nb[1], n, c0, c1, static_cast<float*>(dst->data));
}

// Whether a bias can be added by store_rows: none, or d contiguous F32 values.
bool plain_bias(const ggml_tensor* b, int64_t d) {
  return !b || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == d);
}

}  // namespace

int check_layer(const LayerWeights& w, const LayerConfig& c, const char* owner) {
  const char* who = owner ? owner : "conformer";
  const int64_t d = c.d_model;
  if (d < 1 || c.n_heads < 1 || d % c.n_heads != 0) {
    engine_log(3, "%s: conformer layer: d_model=%d is not a multiple of n_heads=%d", who, c.d_model, c.n_heads);
    return SONARO_ERR_GGUF_LOAD;
  }
  if (c.conv_kernel < 1 || c.conv_kernel % 2 == 0) {
    engine_log(3, "%s: conformer layer: conv_kernel=%d must be odd and positive", who, c.conv_kernel);
    return SONARO_ERR_GGUF_LOAD;
  }
  auto ff_ok = [&](ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                   ggml_tensor* b2) {
    if (!w1 || !w2) return false;
    const int64_t f = w1->ne[1];
    return has_elements(nw, d, true) && has_elements(nb, d, false) && is_matrix(w1, d, f) && has_elements(b1, f, false) &&
           is_matrix(w2, f, d) && has_elements(b2, d, false);
  };
  const int64_t k = c.conv_kernel;
  const bool conv_norm_ok = c.conv_norm == 1 ? has_elements(w.conv_ln_w, d, true) && has_elements(w.conv_ln_b, d, false)
                                             : has_elements(w.bn_scale, d, true) && has_elements(w.bn_shift, d, true);
  const bool ok =
      ff_ok(w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2) &&
      ff_ok(w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2) && has_elements(w.att_norm_w, d, true) &&
      has_elements(w.att_norm_b, d, false) && is_matrix(w.q_w, d, d) && has_elements(w.q_b, d, false) && is_matrix(w.k_w, d, d) &&
      has_elements(w.k_b, d, false) && is_matrix(w.v_w, d, d) && has_elements(w.v_b, d, false) && is_matrix(w.out_w, d, d) &&
      has_elements(w.out_b, d, false) && (c.pos_proj || is_matrix(w.pos_w, d, d)) && has_elements(w.pos_bias_u, d, true) &&
      has_elements(w.pos_bias_v, d, true) && has_elements(w.conv_norm_w, d, true) && has_elements(w.conv_norm_b, d, false) &&
      w.pw1_w && ggml_nelements(w.pw1_w) == 2 * d * d && w.pw1_w->ne[0] * w.pw1_w->ne[1] == d &&
      has_elements(w.pw1_b, 2 * d, false) && w.dw_w && w.dw_w->ne[0] == k && w.dw_w->ne[1] * w.dw_w->ne[2] == d &&
      w.dw_w->ne[3] == 1 && ggml_nelements(w.dw_w) == k * d && has_elements(w.dw_b, d, false) && w.pw2_w &&
      ggml_nelements(w.pw2_w) == d * d && w.pw2_w->ne[0] * w.pw2_w->ne[1] == d && has_elements(w.pw2_b, d, false) &&
      conv_norm_ok && has_elements(w.out_norm_w, d, true) && has_elements(w.out_norm_b, d, false);
  if (!ok) {
    engine_log(3, "%s: conformer layer: a tensor does not match d_model=%d, conv_kernel=%d", who, c.d_model, c.conv_kernel);
    return SONARO_ERR_GGUF_LOAD;
  }
  return SONARO_OK;
}

ggml_tensor* feed_forward_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                               ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  if (!ctx || !x || !w1 || !w2) return nullptr;
  const int64_t d = x->ne[0];
  if (w1->ne[0] != d || w2->ne[0] != w1->ne[1] || w2->ne[1] != d || !has_elements(norm_w, d, false) ||
      !has_elements(norm_b, d, false) || !has_elements(b1, w1->ne[1], false) || !has_elements(b2, d, false)) {
    engine_log(3, "conformer feed_forward_half: weights [%lld, %lld] / [%lld, %lld] do not fit width %lld",
        (long long)w1->ne[0], (long long)w1->ne[1], (long long)w2->ne[0], (long long)w2->ne[1], (long long)d);
    return nullptr;
  }
  ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
  h = ggml_silu(ctx, linear(ctx, h, w1, b1));
  h = linear(ctx, h, w2, b2);
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

namespace {

// The module with every intermediate kept [D, T, B], channels innermost: both
// pointwise convolutions are plain products and the depthwise kernel reads the
// channels as vectors, so no transposed copy of the activations is made. Symmetric
// padding and no frame mask only.
ggml_tensor* conv_module_channels_first(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                                        const LayerConfig& c) {
  const int64_t d = c.d_model, t = x->ne[1], batch = x->ne[2], k = c.conv_kernel;
  ggml_tensor* y = linear(ctx, x, ggml_reshape_2d(ctx, w.pw1_w, d, 2 * d), w.pw1_b);  // [2D, T, B]
  ggml_tensor* a = ggml_view_3d(ctx, y, d, t, batch, y->nb[1], y->nb[2], 0);
  ggml_tensor* gate = ggml_view_3d(ctx, y, d, t, batch, y->nb[1], y->nb[2], size_t(d) * ggml_element_size(y));
  ggml_tensor* g = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));  // [D, T, B]
  g = depthwise_conv2d_channels_first(ctx, ggml_reshape_3d(ctx, w.dw_w, k, 1, d),
                                      ggml_reshape_4d(ctx, g, d, t, 1, batch), 1, 1, int((k - 1) / 2), 0);
  if (!g) return nullptr;
  g = ggml_reshape_3d(ctx, g, d, t, batch);
  auto per_channel = [&](ggml_tensor* v) { return ggml_reshape_1d(ctx, v, d); };
  if (w.dw_b) g = ggml_add(ctx, g, per_channel(w.dw_b));
  if (c.conv_norm == 1) {
    g = layer_norm(ctx, g, w.conv_ln_w, w.conv_ln_b);
    if (!g) return nullptr;
  } else {
    if ((w.bn_scale && count(w.bn_scale) != d) || (w.bn_shift && count(w.bn_shift) != d)) {
      engine_log(3, "channel_affine: scale/shift of %lld/%lld values for %lld channels", (long long)count(w.bn_scale),
          (long long)count(w.bn_shift), (long long)d);
      return nullptr;
    }
    if (w.bn_scale) g = ggml_mul(ctx, g, per_channel(w.bn_scale));
    if (w.bn_shift) g = ggml_add(ctx, g, per_channel(w.bn_shift));
  }
  g = ggml_silu(ctx, g);
  return linear(ctx, g, ggml_reshape_2d(ctx, w.pw2_w, d, d), w.pw2_b);
}

}  // namespace

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const LayerConfig& c) {
  if (!ctx || !x) return nullptr;
  const int64_t d = c.d_model, t = x->ne[1], batch = x->ne[2];
  const int64_t k = c.conv_kernel;
  if (x->ne[0] != d || x->ne[3] != 1 || k < 1 || !w.pw1_w || !w.pw2_w || !w.dw_w ||
      ggml_nelements(w.pw1_w) != 2 * d * d || ggml_nelements(w.pw2_w) != d * d || w.dw_w->ne[0] != k ||
      ggml_nelements(w.dw_w) != k * d) {
    engine_log(3, "conformer conv_module: weights do not fit d_model=%d conv_kernel=%d", c.d_model, c.conv_kernel);
    return nullptr;
  }
  // 1. Padding plan.
  int64_t left = (k - 1) / 2, right = (k - 1) / 2;
  if (c.conv_pad_left >= 0 && c.conv_pad_right >= 0) {
    left = c.conv_pad_left;
    right = c.conv_pad_right;
  }
  if (left + right != k - 1) {
    engine_log(3, "conformer conv_module: padding %lld + %lld does not keep the frame count for kernel width %lld",
        (long long)left, (long long)right, (long long)k);
    return nullptr;
  }
  const bool asymmetric = left != right;
  if (asymmetric && c.conv_cache && left > 0 &&
      (c.conv_cache->ne[0] != left || c.conv_cache->ne[1] != d || batch != 1 ||
       ggml_nelements(c.conv_cache) != left * d ||
       (c.conv_cache_out && ggml_nelements(c.conv_cache_out) != left * d))) {
    engine_log(3, "conformer conv_module: convolution cache must be [%lld, %lld] for one sequence", (long long)left,
        (long long)d);
    return nullptr;
  }
  if (const ggml_tensor* m = c.conv_valid_mask;
      m && (m->ne[0] != t || d % m->ne[1] != 0 || batch % m->ne[2] != 0 || m->ne[3] != 1)) {
    engine_log(3, "conformer conv_module: valid mask does not fit [%lld, %lld, %lld]", (long long)t, (long long)d,
        (long long)batch);
    return nullptr;
  }
  const bool direct_pw = c.switches.direct_pointwise;
  if (direct_pw && c.switches.direct_depthwise && !asymmetric && !c.conv_valid_mask)
    return conv_module_channels_first(ctx, x, w, c);
  // A cache that is its own output joins the gated frames in one node, read in place.
  // The join also takes the gated linear unit from the first pointwise product.
  const bool join_in_place = asymmetric && left > 0 && c.conv_cache && c.conv_cache_out == c.conv_cache &&
                             c.cache_graph && !c.conv_valid_mask && batch == 1 && direct_pw &&
                             c.conv_cache->type == GGML_TYPE_F32 && ggml_is_contiguous(c.conv_cache);
  // 2. Pointwise1 and the gated linear unit -> [T, D, B] (or the product alone when
  // the join gates it).
  ggml_tensor* g;
  bool gated_in_join = false;
  if (batch < 2 && !direct_pw) {
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, d, t)));  // [T, D]
    ggml_tensor* kernel = ggml_reshape_3d(ctx, w.pw1_w, 1, d, 2 * d);
    ggml_tensor* y = conv1d_im2col(ctx, kernel, xt, 1, 0, 1);  // [T, 2D, 1]
    if (!y) return nullptr;
    if (w.pw1_b) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, w.pw1_b, 1, 2 * d, 1));
    ggml_tensor* a = ggml_view_3d(ctx, y, t, d, 1, y->nb[1], y->nb[2], 0);
    ggml_tensor* gate = ggml_view_3d(ctx, y, t, d, 1, y->nb[1], y->nb[2], size_t(d) * y->nb[1]);
    g = ggml_cont(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, gate)));
  } else {
    ggml_tensor* y = linear(ctx, x, ggml_reshape_2d(ctx, w.pw1_w, d, 2 * d), w.pw1_b);  // [2D, T, B]
    if (join_in_place && y->type == GGML_TYPE_F32 && ggml_is_contiguous(y)) {
      g = y;
      gated_in_join = true;
    } else {
      ggml_tensor* a = ggml_view_3d(ctx, y, d, t, batch, y->nb[1], y->nb[2], 0);
      ggml_tensor* gate = ggml_view_3d(ctx, y, d, t, batch, y->nb[1], y->nb[2], size_t(d) * ggml_element_size(y));
      g = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));
      g = ggml_cont(ctx, ggml_permute(ctx, g, 1, 0, 2, 3));  // [T, D, B]
    }
  }
  // 3. Padded frames carry no signal.
  if (c.conv_valid_mask) g = ggml_mul(ctx, g, c.conv_valid_mask);
  // 4. Asymmetric padding by joining frames along time.
  int pad = int(left);
  if (asymmetric) {
    if (left > 0) {
      if (gated_in_join) {
        ggml_tensor* args[] = {c.conv_cache, g};
        g = ggml_custom_4d(ctx, GGML_TYPE_F32, left + t, d, 1, 1, args, 2, join_conv_cache, GGML_N_TASKS_MAX, nullptr);
      } else if (c.conv_cache) {
        g = ggml_concat(ctx, ggml_reshape_3d(ctx, c.conv_cache, left, d, 1), g, 0);
        if (c.conv_cache_out && c.cache_graph) {
          ggml_tensor* tail = ggml_view_3d(ctx, g, left, d, 1, g->nb[1], g->nb[2],
                                           size_t(g->ne[0] - left) * g->nb[0]);
          ggml_build_forward_expand(c.cache_graph,
                                    ggml_cpy(ctx, tail, ggml_reshape_3d(ctx, c.conv_cache_out, left, d, 1)));
        }
      } else {
        g = ggml_pad_ext(ctx, g, int(left), 0, 0, 0, 0, 0, 0, 0);
      }
    }
    if (right > 0) g = ggml_pad_ext(ctx, g, 0, int(right), 0, 0, 0, 0, 0, 0);
    pad = 0;
  }
  // 5. Depthwise convolution along time.
  ggml_tensor* y;
  if (c.switches.direct_depthwise) {
    ggml_tensor* kernel = w.dw_w->type == GGML_TYPE_F32 ? w.dw_w : ggml_cast(ctx, w.dw_w, GGML_TYPE_F32);
    kernel = ggml_reshape_4d(ctx, kernel, k, 1, 1, d);
    ggml_tensor* in = ggml_reshape_4d(ctx, g, g->ne[0], 1, d, batch);
    y = depthwise_conv_direct(ctx, kernel, in, 1, 1, pad, 0, 1, 1);
    if (y) y = ggml_reshape_3d(ctx, y, y->ne[0], d, batch);
  } else {
    y = depthwise_conv1d(ctx, ggml_reshape_3d(ctx, w.dw_w, k, 1, d), g, 1, pad, 1);
  }
  if (!y) return nullptr;
  // In a chunk's graph the per-channel operands' views go in first: nothing then lies
  // between the bias, the folded batch norm and the Swish.
  if (w.dw_b) {
    ggml_tensor* b = ggml_reshape_3d(ctx, w.dw_b, 1, d, 1);
    if (c.cache_graph) ggml_build_forward_expand(c.cache_graph, b);
    y = ggml_add(ctx, y, b);
  }
  // 6. Normalisation.
  if (c.conv_norm == 1) {
    ggml_tensor* yt = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [D, T, B]
    yt = layer_norm(ctx, yt, w.conv_ln_w, w.conv_ln_b);
    y = ggml_cont(ctx, ggml_permute(ctx, yt, 1, 0, 2, 3));
  } else {
    y = channel_affine(ctx, y, w.bn_scale, w.bn_shift, c.cache_graph);
    if (!y) return nullptr;
  }
  // 7. Swish.
  y = ggml_silu(ctx, y);
  // 8. Pointwise2 back to [D, T, B].
  if (batch < 2 && !direct_pw) {
    ggml_tensor* out = conv1d_im2col(ctx, ggml_reshape_3d(ctx, w.pw2_w, 1, d, d), y, 1, 0, 1);  // [T, D, 1]
    if (!out) return nullptr;
    if (w.pw2_b) out = ggml_add(ctx, out, ggml_reshape_3d(ctx, w.pw2_b, 1, d, 1));
    return ggml_cont(ctx, ggml_permute(ctx, out, 1, 0, 2, 3));
  }
  ggml_tensor* yt = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
  return linear(ctx, yt, ggml_reshape_2d(ctx, w.pw2_w, d, d), w.pw2_b);
}

ggml_tensor* build_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                         const LayerConfig& c, const LayerTap* tap) {
  if (!ctx || !x) return nullptr;
  if (check_layer(w, c, "conformer") != SONARO_OK) return nullptr;
  if (x->ne[0] != c.d_model || x->ne[3] != 1) {
    engine_log(3, "conformer layer: input [%lld, %lld, %lld] is not %d wide", (long long)x->ne[0], (long long)x->ne[1],
        (long long)x->ne[2], c.d_model);
    return nullptr;
  }
  const int64_t d = c.d_model, t = x->ne[1], batch = x->ne[2];
  ggml_tensor* y = feed_forward_half(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
  if (!y) return nullptr;
  tap_stage(tap, "after_ff1", y);
  ggml_tensor* a = layer_norm(ctx, y, w.att_norm_w, w.att_norm_b);
  ggml_tensor* att;
  bool summed = false;  // y already holds the attention's residual sum
  auto cache_ok = [&](const ggml_tensor* cache, const ggml_tensor* out) {
    return batch == 1 && cache->ne[0] == d && cache->ne[2] == 1 && cache->ne[3] == 1 &&
           (!out || ggml_nelements(out) == ggml_nelements(cache));
  };
  if (c.att_cache && c.k_cache && c.v_cache) {
    if (!cache_ok(c.k_cache, c.k_cache_out) || !cache_ok(c.v_cache, c.v_cache_out) ||
        c.k_cache->ne[1] != c.v_cache->ne[1]) {
      engine_log(3, "conformer layer: key/value caches must be [%lld, L] for one sequence", (long long)d);
      return nullptr;
    }
    const int64_t len = c.k_cache->ne[1];
    if (c.cache_graph && has_room(c.k_cache, c.k_cache_out, t) && has_room(c.v_cache, c.v_cache_out, t) &&
        plain_bias(w.k_b, d) && plain_bias(w.v_b, d)) {
      // The new rows go with their biases into the room after the cached ones, where
      // the attention reads all of them; the values' node also gives them transposed
      // for the attention's product where that reads them so (all rows, no padding to
      // whole blocks). Then the last len rows move to the front.
      auto all_rows = [&](ggml_tensor* cache) {
        return ggml_view_2d(ctx, cache->view_src, d, len + t, cache->view_src->nb[1], 0);
      };
      auto product = [&](ggml_tensor* m) { return ggml_reshape_2d(ctx, matmul(ctx, m, a), d, t); };
      ggml_tensor* k_args[] = {product(w.k_w), w.k_b};
      ggml_tensor* k_all = ggml_custom_inplace(ctx, all_rows(c.k_cache), k_args, w.k_b ? 2 : 1, store_rows,
                                               GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<intptr_t>(len)));
      ggml_tensor* v_room = all_rows(c.v_cache);
      ggml_tensor* v_rows = product(w.v_w);
      const bool padded = t >= whole_blocks(1) && whole_blocks(len + t) != len + t;
      ggml_tensor *v_all, *v_t = nullptr;
      if (!padded && d % c.n_heads == 0) {
        ggml_tensor* v_args[] = {v_room, v_rows, w.v_b};
        v_t = ggml_custom_4d(ctx, GGML_TYPE_F32, len + t, d / c.n_heads, c.n_heads, 1, v_args, w.v_b ? 3 : 2,
                             store_values_transposed, GGML_N_TASKS_MAX, nullptr);
        v_all = v_room;
      } else {
        ggml_tensor* v_args[] = {v_rows, w.v_b};
        v_all = ggml_custom_inplace(ctx, v_room, v_args, w.v_b ? 2 : 1, store_rows, GGML_N_TASKS_MAX,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(len)));
      }
      att = rel_pos_mhsa(ctx, a, pos_emb, w, c, nullptr, ggml_reshape_3d(ctx, k_all, d, len + t, 1),
                         ggml_reshape_3d(ctx, v_all, d, len + t, 1), v_t);
      if (!att) return nullptr;
      // The move waits for the residual sum (which follows the attention): the output
      // projection's bias and that sum stay next to each other, one run of rows.
      y = ggml_add(ctx, y, att);
      ggml_tensor* args[] = {k_all, v_all, y};
      ggml_tensor* shift = ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, args, 3, shift_rows, GGML_N_TASKS_MAX,
                                          reinterpret_cast<void*>(static_cast<intptr_t>(t)));
      ggml_build_forward_expand(c.cache_graph, shift);
      summed = true;
    } else {
      ggml_tensor* k_new = ggml_reshape_2d(ctx, linear(ctx, a, w.k_w, w.k_b), d, t);
      ggml_tensor* v_new = ggml_reshape_2d(ctx, linear(ctx, a, w.v_w, w.v_b), d, t);
      ggml_tensor* k_all = ggml_concat(ctx, c.k_cache, k_new, 1);
      ggml_tensor* v_all = ggml_concat(ctx, c.v_cache, v_new, 1);
      if (c.k_cache_out && c.v_cache_out && c.cache_graph) {
        keep_tail_rows(ctx, c.cache_graph, k_all, c.k_cache_out, len);
        keep_tail_rows(ctx, c.cache_graph, v_all, c.v_cache_out, len);
      }
      att = rel_pos_mhsa(ctx, a, pos_emb, w, c, nullptr, ggml_reshape_3d(ctx, k_all, d, len + t, 1),
                         ggml_reshape_3d(ctx, v_all, d, len + t, 1));
    }
  } else if (c.att_cache) {
    if (!cache_ok(c.att_cache, c.att_cache_out)) {
      engine_log(3, "conformer layer: attention cache must be [%lld, L] for one sequence", (long long)d);
      return nullptr;
    }
    const int64_t len = c.att_cache->ne[1];
    ggml_tensor* joined = ggml_concat(ctx, c.att_cache, ggml_reshape_2d(ctx, a, d, t), 1);
    if (c.att_cache_out && c.cache_graph) keep_tail_rows(ctx, c.cache_graph, joined, c.att_cache_out, len);
    att = rel_pos_mhsa(ctx, ggml_reshape_3d(ctx, joined, d, len + t, 1), pos_emb, w, c, a);
  } else {
    att = rel_pos_mhsa(ctx, a, pos_emb, w, c);
  }
  if (!att) return nullptr;
  if (!summed) y = ggml_add(ctx, y, att);
  tap_stage(tap, "after_attn", y);
  ggml_tensor* cin = layer_norm(ctx, y, w.conv_norm_w, w.conv_norm_b);
  ggml_tensor* conv = conv_module(ctx, cin, w, c);
  if (!conv) return nullptr;
  y = ggml_add(ctx, y, conv);
  tap_stage(tap, "after_conv", y);
  y = feed_forward_half(ctx, y, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
  if (!y) return nullptr;
  tap_stage(tap, "after_ff2", y);
  ggml_tensor* out = layer_norm(ctx, y, w.out_norm_w, w.out_norm_b);
  tap_stage(tap, "out", out);
  return out;
}

namespace {

struct StageNamer {
  const char* prefix;
  ggml_tensor* operator()(ggml_tensor* t, const char* stage) const {
    if (!prefix || !t) return t;
    std::string name = std::string(prefix) + "." + stage;
    return name_tensor(t, name.c_str());
  }
};

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  if (!bias) return x;
  return ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, ggml_nelements(bias), 1));
}

ggml_tensor* mask_input(ggml_context* ctx, const char* name, int64_t frames, int64_t batch) {
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, frames, 1, batch);
  ggml_set_name(m, name);
  ggml_set_input(m);
  return m;
}

// Causal padding: an output one larger than the expected extent has its extra
// row (or column) zeroed; the expected extents advance by e / 2 + 1.
ggml_tensor* causal_extents(ggml_context* ctx, ggml_tensor* x, int64_t& ef, int64_t& et) {
  ef = ef / 2 + 1;
  et = et / 2 + 1;
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t e = axis == 0 ? ef : et;
    if (x->ne[axis] != e + 1) continue;
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[axis] = e;
    ggml_tensor* kept = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    x = axis == 0 ? ggml_pad_ext(ctx, kept, 0, 1, 0, 0, 0, 0, 0, 0) : ggml_pad_ext(ctx, kept, 0, 0, 0, 1, 0, 0, 0, 0);
  }
  return x;
}

// ggml_conv_2d of input [W, H, C_in, N] by kernel [KW, KH, C_in, C_out]. For a single
// input the product's rows already lie as [W_out, H_out, C_out], so the result is a
// reshape of the product, without ggml_conv_2d's full-size copy beside it; a batch
// takes ggml_conv_2d as it is. Same operations, same values.
ggml_tensor* conv2d_single(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1) {
  if (input->ne[3] != 1) return ggml_conv_2d(ctx, kernel, input, s0, s1, p0, p1, 1, 1);
  ggml_tensor* cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, 1, 1, true,
                                  kernel->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16);  // [K, W', H', 1]
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]),
                                ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]));
  return ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], kernel->ne[3], 1);
}

bool kernel_ok(const ggml_tensor* k, int64_t kw, int64_t kh, int64_t ic, int64_t oc) {
  return k && k->ne[0] == kw && k->ne[1] == kh && k->ne[2] == ic && k->ne[3] == oc;
}

// One position of the first stage for every channel: the nine tap values `v` against
// the taps [9][C], plus the bias, through ReLU. ggml's F32 product of rows of sixteen
// on an AVX-512 build multiplies the sixteen pairs and adds them as
// _mm512_reduce_add_ps does (halves of eight, then of four, then pairs); with the nine
// taps padded by zeros that is the order below, so each sum keeps the product's bits.
// No fused multiply-add in either copy (an AVX2 one beside the plain one,
// core/cpu_dispatch.h).
SONARO_KERNEL_BODY void first_stage_channels_body(const float* __restrict taps, const float* __restrict v,
                                                  const float* __restrict bias, int64_t ch, float* __restrict out) {
  const float v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3], v4 = v[4], v5 = v[5], v6 = v[6], v7 = v[7], v8 = v[8];
  const float *k0 = taps, *k1 = taps + ch, *k2 = taps + 2 * ch, *k3 = taps + 3 * ch, *k4 = taps + 4 * ch,
              *k5 = taps + 5 * ch, *k6 = taps + 6 * ch, *k7 = taps + 7 * ch, *k8 = taps + 8 * ch;
  for (int64_t c = 0; c < ch; ++c) {
    const float p0 = k0[c] * v0, p1 = k1[c] * v1, p2 = k2[c] * v2, p3 = k3[c] * v3, p4 = k4[c] * v4,
                p5 = k5[c] * v5, p6 = k6[c] * v6, p7 = k7[c] * v7, p8 = k8[c] * v8;
    const float y = (((p4 + (p0 + p8)) + (p6 + p2)) + ((p5 + p1) + (p7 + p3))) + bias[c];
    out[c] = y > 0.0f ? y : 0.0f;
  }
}
SONARO_AVX2_DISPATCH(void, first_stage_channels,
                     (const float* __restrict taps, const float* __restrict v, const float* __restrict bias,
                      int64_t ch, float* __restrict out),
                     (taps, v, bias, ch, out))


// The first stage's taps [9][C] from the kernel [3, 3, 1, C] (F32 or F16), and its
// bias (zeros without one: an added +0 changes no sum that ReLU lets through).
struct FirstStageTaps {
  std::vector<float> taps, bias;
  FirstStageTaps(const ggml_tensor* kernel, const ggml_tensor* b, int64_t ch)
      : taps(static_cast<size_t>(9 * ch)), bias(static_cast<size_t>(ch), 0.0f) {
    for (int64_t c = 0; c < ch; ++c)
      for (int64_t i = 0; i < 9; ++i) taps[static_cast<size_t>(i * ch + c)] = value(kernel, c * 9 + i);
    if (b) std::copy_n(static_cast<const float*>(b->data), ch, bias.begin());
  }
  static float value(const ggml_tensor* t, int64_t at) {
    return t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[at])
                                    : static_cast<const float*>(t->data)[at];
  }
};

// First-stage frame t1 of input n of x [F, T, 1, B] (3 x 3 convolution, stride 2, zero
// padding 1, one input plane, bias, ReLU): f1 positions of C channels into `out`.
void first_stage_frame(const ggml_tensor* x, const FirstStageTaps& k, int64_t ch, int64_t f1, int64_t t1, int64_t n,
                       float* out) {
  const int64_t F = x->ne[0], T = x->ne[1];
  const char* plane = static_cast<const char*>(x->data) + n * x->nb[3];
  for (int64_t f = 0; f < f1; ++f) {
    float v[9];
    for (int64_t ky = 0; ky < 3; ++ky) {
      const int64_t ty = 2 * t1 - 1 + ky;
      const float* row = ty >= 0 && ty < T ? reinterpret_cast<const float*>(plane + ty * x->nb[1]) : nullptr;
      for (int64_t kx = 0; kx < 3; ++kx) {
        const int64_t fx = 2 * f - 1 + kx;
        v[ky * 3 + kx] = row && fx >= 0 && fx < F ? row[fx] : 0.0f;
      }
    }
    first_stage_channels(k.taps.data(), v, k.bias.data(), ch, out + f * ch);
  }
}

// The first stage for the output frames from `userdata` (an integer) on, of x
// [F, T, 1, B]: dst [C, F1, frames, B], channels innermost. Sources: 0 x (F32,
// contiguous), 1 the kernel [3, 3, 1, C] (F32 or F16), 2 the bias [C] (F32) or null.
void first_stage_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const int64_t ch = dst->ne[0], f1 = dst->ne[1], frames = dst->ne[2], batch = dst->ne[3];
  const int64_t from = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  const int64_t rows = frames * batch, first = rows * ith / nth, last = rows * (ith + 1) / nth;
  if (first >= last) return;
  const FirstStageTaps k(dst->src[1], dst->src[2], ch);
  for (int64_t r = first; r < last; ++r) {
    const int64_t t = r % frames, n = r / frames;
    first_stage_frame(x, k, ch, f1, from + t, n,
                      reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[2] + n * dst->nb[3]));
  }
}

// One output position of the depthwise convolution for every channel: the sum over
// `taps` tap pairs (kernel row, input row), one fused multiply-add a tap in tap order
// as ggml's depthwise kernel forms it, plus the bias. Only the fused first stages call
// it, on processors with AVX-512 (so with AVX2 and FMA too).
#if SONARO_AVX2_COPIES
__attribute__((target("avx2,fma"))) void depthwise_position(const float* const* k, const float* const* s, int taps,
                                                            const float* bias, int64_t ch, float* out) {
  int64_t c = 0;
  for (; c + 8 <= ch; c += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (int i = 0; i < taps; ++i) sum = _mm256_fmadd_ps(_mm256_loadu_ps(k[i] + c), _mm256_loadu_ps(s[i] + c), sum);
    _mm256_storeu_ps(out + c, bias ? _mm256_add_ps(sum, _mm256_loadu_ps(bias + c)) : sum);
  }
  for (; c < ch; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < taps; ++i) sum = std::fma(k[i][c], s[i][c], sum);
    out[c] = bias ? sum + bias[c] : sum;
  }
}
#else
void depthwise_position(const float* const* k, const float* const* s, int taps, const float* bias, int64_t ch,
                        float* out) {
  for (int64_t c = 0; c < ch; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < taps; ++i) sum = std::fma(k[i][c], s[i][c], sum);
    out[c] = bias ? sum + bias[c] : sum;
  }
}
#endif

// The tap pairs (kernel, input), in tap order, of output bin x of a 3 x 3 stride-2
// depthwise stage: input rows `rows` (three, null outside the stage), bins
// 2x - pad + kx within [0, in_w) of `ch` channels each, from channel c0 on. Their count.
int depthwise_taps(const float* const* rows, int64_t x, int64_t pad, int64_t in_w, const float* taps, int64_t ch,
                   int64_t c0, const float** kp, const float** sp) {
  int n = 0;
  for (int ky = 0; ky < 3; ++ky) {
    if (!rows[ky]) continue;
    for (int kx = 0; kx < 3; ++kx) {
      const int64_t fx = 2 * x - pad + kx;
      if (fx < 0 || fx >= in_w) continue;
      kp[n] = taps + (ky * 3 + kx) * ch + c0;
      sp[n++] = rows[ky] + fx * ch + c0;
    }
  }
  return n;
}

// The first stage and the second stage's depthwise convolution (3 x 3, stride 2, zero
// padding 1) with its bias, for the second stage's frames from `userdata` on: dst
// [C, F2, frames, B]. The first stage's frames are made as they are read and kept
// three at a time, never the whole. Each sum runs over the taps row by row, skipping
// those outside the first stage, one fused multiply-add a tap, as ggml's
// channels-innermost depthwise kernel forms it. Sources: 0 x, 1 and 2 as for
// first_stage_rows, 3 the depthwise kernel [3, 3, 1, C] (F32 or F16), 4 its bias [C]
// (F32) or null.
void first_depthwise_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor *x = dst->src[0], *dw = dst->src[3], *dw_b = dst->src[4];
  const int64_t ch = dst->ne[0], f2 = dst->ne[1], frames = dst->ne[2], batch = dst->ne[3];
  const int64_t f1 = conv_out_size(x->ne[0], 3, 2, 1, 1), t1 = conv_out_size(x->ne[1], 3, 2, 1, 1);
  const int64_t from = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  const int64_t rows = frames * batch, first = rows * ith / nth, last = rows * (ith + 1) / nth;
  if (first >= last) return;
  const FirstStageTaps k(dst->src[1], dst->src[2], ch);
  // The depthwise taps in the same [9][C] layout; its bias is added as given (or not at
  // all), below.
  const std::vector<float> dk = FirstStageTaps(dw, nullptr, ch).taps;
  // Three first-stage frames, each held with the frame index it has. The room stays
  // with the thread (a pool thread runs this node for every slice of every graph):
  // a fresh block of this size would come from the system, page by page, each time.
  const size_t frame_size = static_cast<size_t>(f1 * ch);
  thread_local std::vector<float> held;
  if (held.size() < 3 * frame_size) held.resize(3 * frame_size);
  int64_t held_at[3] = {-1, -1, -1}, held_n = -1;
  auto frame = [&](int64_t i, int64_t n) -> const float* {
    if (n != held_n) held_at[0] = held_at[1] = held_at[2] = -1, held_n = n;
    float* slot = held.data() + static_cast<size_t>(i % 3) * frame_size;
    if (held_at[i % 3] != i) {
      first_stage_frame(x, k, ch, f1, i, n, slot);
      held_at[i % 3] = i;
    }
    return slot;
  };
  const float* bias = dw_b ? static_cast<const float*>(dw_b->data) : nullptr;
  for (int64_t r = first; r < last; ++r) {
    const int64_t t = r % frames, n = r / frames, t2 = from + t;
    const float* in[3];
    for (int64_t ky = 0; ky < 3; ++ky) {
      const int64_t i = 2 * t2 - 1 + ky;
      in[ky] = i >= 0 && i < t1 ? frame(i, n) : nullptr;
    }
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[2] + n * dst->nb[3]);
    for (int64_t f = 0; f < f2; ++f) {
      const float *kp[9], *sp[9];
      const int taps = depthwise_taps(in, f, 1, f1, dk.data(), ch, 0, kp, sp);
      depthwise_position(kp, sp, taps, bias, ch, out + f * ch);
    }
  }
}

bool f32_or_f16(const ggml_tensor* t) {
  return (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && ggml_is_contiguous(t);
}
bool f32_vector(const ggml_tensor* t) { return !t || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)); }

// Whether the first stage can run as one node with the product's bits: ggml's F32
// product must be the AVX-512 tiled one whose order first_stage_channels follows,
// which takes output channels in multiples of 4 (others go to one-row dot products).
bool fused_first_stage(const PreEncodeWeights& w, ggml_tensor* x) {
  return ggml_cpu_has_avx512() && w.conv0_w->ne[3] % 4 == 0 && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) &&
         f32_or_f16(w.conv0_w) && f32_vector(w.conv0_b);
}

// Whether the second stage's depthwise convolution can join it: ggml's kernel takes
// every channel in vectors of sixteen (the rest one by one, in another order).
bool fused_first_depthwise(const PreEncodeWeights& w, ggml_tensor* x, const PreEncodeMasks* masks) {
  return fused_first_stage(w, x) && !masks && w.conv0_w->ne[3] % 16 == 0 && f32_or_f16(w.conv2_w) &&
         f32_vector(w.conv2_b);
}

// The subsampling with every activation kept [C, F, T, B], channels innermost:
// the first convolution is one product over its nine taps (padded to sixteen, so
// that the product runs blocked), or where that product's bits can be followed one
// node reading the input in place (joined by the second stage's depthwise part for a
// single input); the depthwise stages read the channels as vectors and the pointwise
// stages are plain products. Direct depthwise stages without
// causal padding or extent masks only; a batch may carry the stages' valid masks.
//
// The input runs in slices of output frames, so that only one slice of the
// full-resolution first stage is held at a time. Each slice computes the frames its
// outputs read (one more on each inner side per stage) and pads with zeros only where
// the whole input ends, as the unsliced graph does: the slices give the same values.
struct ChannelsFirst {
  ggml_context* ctx;
  const PreEncodeWeights& w;
  const StageNamer& named;
  int64_t ch;
  ggml_tensor* x;     // the input [F, T, 1, B]
  ggml_tensor* cols;  // its im2col columns [9, F1, T1, B], or null when the stage runs fused
  ggml_tensor* k16;   // the first kernel's nine taps padded to sixteen, [16, C], beside cols
  const PreEncodeMasks* masks;  // valid masks of the three stages, or null
  // The depthwise kernels in the channels-innermost layout, made once for all slices.
  mutable ggml_tensor* laid_out[2] = {nullptr, nullptr};
  mutable const ggml_tensor* laid_out_of[2] = {nullptr, nullptr};

  ggml_tensor** kernel_slot(const ggml_tensor* dw_w) const {
    for (int i = 0; i < 2; ++i)
      if (laid_out_of[i] == dw_w || laid_out_of[i] == nullptr) {
        laid_out_of[i] = dw_w;
        return &laid_out[i];
      }
    return nullptr;
  }

  ggml_tensor* bias(ggml_tensor* x, ggml_tensor* b) const { return b ? ggml_add(ctx, x, ggml_reshape_1d(ctx, b, ch)) : x; }

  // x [C, F, t, B] with the frames from `from` on that `mask` ([1, frames, 1, B])
  // closes zeroed; the mask is spread over the channels first, so that the product
  // runs along whole rows.
  ggml_tensor* keep(ggml_tensor* x, ggml_tensor* mask, int64_t from) const {
    if (!mask) return x;
    ggml_tensor* m = ggml_view_4d(ctx, mask, 1, 1, x->ne[2], x->ne[3], mask->nb[1], mask->nb[1], mask->nb[3],
                                  size_t(from) * mask->nb[1]);
    return ggml_mul(ctx, x, ggml_repeat_4d(ctx, m, ch, 1, x->ne[2], x->ne[3]));
  }

  // The first convolution's output frames [from, to): [C, F1, to - from, B], after ReLU.
  ggml_tensor* first(int64_t from, int64_t to, bool name) const {
    ggml_tensor* y;
    if (!cols) {
      ggml_tensor* args[] = {x, w.conv0_w, w.conv0_b};
      y = ggml_custom_4d(ctx, GGML_TYPE_F32, ch, conv_out_size(x->ne[0], 3, 2, 1, 1), to - from, x->ne[3], args, 3,
                         first_stage_rows, GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<intptr_t>(from)));
    } else {
      ggml_tensor* part = ggml_view_4d(ctx, cols, cols->ne[0], cols->ne[1], to - from, cols->ne[3], cols->nb[1],
                                       cols->nb[2], cols->nb[3], from * cols->nb[2]);
      const int64_t f1 = part->ne[1], t1 = part->ne[2], batch = part->ne[3];
      ggml_tensor* padded = ggml_pad(ctx, part, 7, 0, 0, 0);
      y = ggml_mul_mat(ctx, k16, ggml_reshape_2d(ctx, padded, 16, f1 * t1 * batch));  // [C, F1 T1 B]
      y = bias(ggml_reshape_4d(ctx, y, ch, f1, t1, batch), w.conv0_b);
      if (name) y = named(y, "conv0");
      y = ggml_relu(ctx, y);
    }
    y = keep(y, masks ? masks->valid_s1 : nullptr, from);
    return name ? named(y, "relu0") : y;
  }
  // The first two stages' depthwise part in one node, for the second stage's output
  // frames [from, to): [C, F2, to - from, B] with the depthwise bias.
  ggml_tensor* first_depthwise(int64_t from, int64_t to, bool name) const {
    const int64_t f2 = conv_out_size(conv_out_size(x->ne[0], 3, 2, 1, 1), 3, 2, 1, 1);
    ggml_tensor* args[] = {x, w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ch, f2, to - from, x->ne[3], args, 5, first_depthwise_rows,
                                    GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<intptr_t>(from)));
    return name ? named(y, "conv2") : y;
  }
  // One stride-2 stage (depthwise, pointwise, ReLU), its outputs from frame `from` on
  // kept by `mask`. `before` and `after` zero frames stand in for the time padding
  // (the unsliced graph pads one on each side).
  ggml_tensor* stage(ggml_tensor* in, ggml_tensor* dw_w, ggml_tensor* dw_b, ggml_tensor* pw_w, ggml_tensor* pw_b,
                     const char* dw_name, const char* pw_name, const char* relu_name, int before, int after,
                     ggml_tensor* mask, int64_t from, bool name) const {
    const bool sliced = before >= 0;
    int pad = sliced ? 0 : 1;
    int64_t frames = -1;
    if (sliced && before == 1 && in->ne[3] == 1) {
      // The kernel's own padding of one frame on each side gives the outputs of one
      // zero frame before, and at most one output more at the end, which is dropped:
      // no padded copy of the input.
      frames = conv_out_size(in->ne[2] + before + after, 3, 2, 0, 1);
      pad = 1;
    } else if (sliced && (before > 0 || after > 0)) {
      in = ggml_pad_ext(ctx, in, 0, 0, 0, 0, before, after, 0, 0);
    }
    ggml_tensor* y = depthwise_conv2d_channels_first(ctx, dw_w, in, 2, 2, 1, pad, kernel_slot(dw_w));
    if (!y) return nullptr;
    if (frames >= 0 && y->ne[2] > frames) y = ggml_view_4d(ctx, y, y->ne[0], y->ne[1], frames, 1, y->nb[1], y->nb[2], y->nb[3], 0);
    y = bias(y, dw_b);
    if (name) y = named(y, dw_name);
    return pointwise(y, pw_w, pw_b, pw_name, relu_name, mask, from, name);
  }
  ggml_tensor* pointwise(ggml_tensor* y, ggml_tensor* pw_w, ggml_tensor* pw_b, const char* pw_name,
                         const char* relu_name, ggml_tensor* mask, int64_t from, bool name) const {
    const int64_t f = y->ne[1], t = y->ne[2], batch = y->ne[3];
    y = matmul(ctx, ggml_reshape_2d(ctx, pw_w, ch, ch), ggml_reshape_2d(ctx, y, ch, f * t * batch));
    y = bias(ggml_reshape_4d(ctx, y, ch, f, t, batch), pw_b);
    if (name) y = named(y, pw_name);
    y = keep(ggml_relu(ctx, y), mask, from);
    return name ? named(y, relu_name) : y;
  }
  // [C, F', T', B] -> [F' C, T', B], frequency innermost, then channels, per frame.
  ggml_tensor* flatten(ggml_tensor* x, bool name) const {
    const int64_t fq = x->ne[1], tq = x->ne[2], batch = x->ne[3];
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [F', C, T', B]
    if (name) x = named(x, "flat_pre");
    return ggml_reshape_3d(ctx, x, fq * ch, tq, batch);
  }
};

// Output frames per slice for `frames` output frames whose largest activation holds
// `frame_bytes` per output frame: about 8 MB of it per slice and at most 16 slices;
// all of them in one when that is less.
int64_t auto_slice_frames(int64_t frames, int64_t frame_bytes) {
  constexpr int64_t kSliceBytes = 8ll << 20, kMaxSlices = 16;
  int64_t per = std::max<int64_t>(8, kSliceBytes / std::max<int64_t>(1, frame_bytes));
  per = std::max(per, (frames + kMaxSlices - 1) / kMaxSlices);
  return per;
}

// The flattened stages, or, when the input runs in slices, the joined slices already
// through the output projection (*projected set): each slice is projected on its own,
// so that only the narrow projected frames are joined. The caller has checked the
// projection's width. With `masks`, the stages' valid masks are made and applied.
ggml_tensor* pre_encode_channels_first(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                       const StageNamer& named, int32_t slice_frames, PreEncodeMasks* masks,
                                       bool* projected) {
  *projected = false;
  const int64_t ch = w.conv0_w->ne[3];
  ggml_tensor* x = named(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");  // [F, T, 1, B]
  const int64_t f1 = conv_out_size(x->ne[0], 3, 2, 1, 1), t1 = conv_out_size(x->ne[1], 3, 2, 1, 1), batch = x->ne[3];
  const int64_t t2 = conv_out_size(t1, 3, 2, 1, 1), t3 = conv_out_size(t2, 3, 2, 1, 1);
  if (masks) {
    masks->valid_s1 = mask_input(ctx, "pre_encode.valid_mask.s1", t1, batch);
    masks->valid_s2 = mask_input(ctx, "pre_encode.valid_mask.s2", t2, batch);
    masks->valid_s3 = mask_input(ctx, "pre_encode.valid_mask.s3", t3, batch);
  }
  ggml_tensor *cols = nullptr, *k16 = nullptr;
  if (!fused_first_stage(w, x)) {
    ggml_tensor* k0 = w.conv0_w->type == GGML_TYPE_F32 ? w.conv0_w : ggml_cast(ctx, w.conv0_w, GGML_TYPE_F32);
    cols = ggml_im2col(ctx, k0, x, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32);  // [9, F1, T1, B]
    k16 = ggml_pad(ctx, ggml_reshape_2d(ctx, k0, 9, ch), 7, 0, 0, 0);
  }
  const ChannelsFirst cf{ctx, w, named, ch, x, cols, k16, masks};
  const bool joined = fused_first_depthwise(w, x, masks);
  ggml_tensor* const s2 = masks ? masks->valid_s2 : nullptr;
  ggml_tensor* const s3 = masks ? masks->valid_s3 : nullptr;
  // With dumps on, the stages are kept whole so that each can be read under its name.
  // The largest activation of a slice: the first stage, four frames an output frame,
  // or with the joined stages the second, two frames of half the bins.
  const int64_t frame_bytes = (joined ? 2 * conv_out_size(f1, 3, 2, 1, 1) : 4 * f1) * ch * batch * int64_t(sizeof(float));
  const int64_t per = slice_frames > 0 ? slice_frames : dump_enabled() ? t3 : auto_slice_frames(t3, frame_bytes);
  if (per >= t3) {
    x = joined ? cf.pointwise(cf.first_depthwise(0, t2, true), w.conv3_w, w.conv3_b, "conv3", "relu3", s2, 0, true)
               : cf.stage(cf.first(0, t1, true), w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3",
                          -1, -1, s2, 0, true);
    if (!x) return nullptr;
    x = cf.stage(x, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6", -1, -1, s3, 0, true);
    if (!x) return nullptr;
    return cf.flatten(x, true);
  }
  // The last slice holds two frames: only it reads past the input's end, so only its
  // few frames are copied with zero padding. No slice of several frames leaves one
  // alone: products of a single column take another kernel, with other roundings.
  std::vector<std::pair<int64_t, int64_t>> slices;
  const int64_t body = t3 - 2;
  for (int64_t a = 0; a < body;) {
    const int64_t b = a + per >= body - 1 ? body : a + per;
    slices.emplace_back(a, b);
    a = b;
  }
  slices.emplace_back(body, t3);
  ggml_tensor* out = nullptr;
  for (const auto& [a, b] : slices) {
    // Frames of each stage the outputs [a, b) read: output t reads 2t - 1 .. 2t + 1.
    const int64_t lo2 = std::max<int64_t>(0, 2 * a - 1), hi2 = std::min(t2, 2 * b);
    const int64_t lo1 = std::max<int64_t>(0, 2 * lo2 - 1), hi1 = std::min(t1, 2 * hi2);
    ggml_tensor* y =
        joined ? cf.pointwise(cf.first_depthwise(lo2, hi2, false), w.conv3_w, w.conv3_b, nullptr, nullptr, s2, lo2, false)
               : cf.stage(cf.first(lo1, hi1, false), w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, nullptr, nullptr,
                          nullptr, lo2 == 0 ? 1 : 0, int(std::max<int64_t>(0, 2 * hi2 - hi1)), s2, lo2, false);
    if (!y) return nullptr;
    y = cf.stage(y, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, nullptr, nullptr, nullptr, a == 0 ? 1 : 0,
                 int(std::max<int64_t>(0, 2 * b - hi2)), s3, a, false);
    if (!y) return nullptr;
    y = add_bias(ctx, matmul(ctx, w.out_w, cf.flatten(y, false)), w.out_b);
    out = place_rows(ctx, out, y, a, t3);
  }
  *projected = true;
  return out;
}

// The causal subsampling of one input in five nodes. Each stride-2 stage pads two
// zero frames (and bins) before its input and keeps n / 2 + 1 outputs of an input of
// n; the plain graph computes one output more where the padding allows and zeroes it
// with a padded copy. Here each stage reads its input in place and treats everything
// outside the kept extents as zero: the first stage and the second stage's depthwise
// part are one node, the third stage's depthwise part reads the second pointwise
// product (its bias and ReLU applied as read) and the last node takes the third
// product's bias and ReLU into the flattened frames. The pointwise products are
// ggml's, on the same F16 columns the plain graph's im2col makes (with its extra
// position left zero), so every value keeps its bits: the first stage sums the nine
// F16-rounded products in double as ggml's F16 dot of nine does, the depthwise sums
// take one fused multiply-add a tap in tap order as ggml's depthwise kernel does.
struct CausalExtents {
  int64_t w, h;  // kept extents (bins, frames)
  CausalExtents next() const { return {w / 2 + 1, h / 2 + 1}; }
};

int64_t causal_conv_out(int64_t n) { return conv_out_size(n, 3, 2, 2, 1); }

float tensor_value(const ggml_tensor* t, int64_t at) {
  return t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[at])
                                  : static_cast<const float*>(t->data)[at];
}

// A 3 x 3 kernel [3, 3, 1, C] as taps [9][C] (tap ky * 3 + kx), F16-rounded when asked.
std::vector<float> causal_taps(const ggml_tensor* k, int64_t ch, bool round_f16) {
  std::vector<float> taps(static_cast<size_t>(9 * ch));
  for (int64_t c = 0; c < ch; ++c)
    for (int64_t i = 0; i < 9; ++i) {
      float v = tensor_value(k, c * 9 + i);
      if (round_f16) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
      taps[static_cast<size_t>(i * ch + c)] = v;
    }
  return taps;
}

std::vector<float> causal_bias(const ggml_tensor* b, int64_t ch) {
  std::vector<float> v(static_cast<size_t>(ch), 0.0f);
  if (b) std::copy_n(static_cast<const float*>(b->data), ch, v.begin());
  return v;
}

// One first-stage position for `ch` channels: sum in double of the nine products
// (each exact in float), rounded to float, plus the bias, through ReLU. The taps of
// tap i lie at taps + i * stride.
SONARO_KERNEL_BODY void causal_first_position_body(const float* __restrict taps, int64_t stride,
                                                   const float* __restrict v, const float* __restrict bias, int64_t ch,
                                                   double* __restrict acc, float* __restrict out) {
  for (int64_t c = 0; c < ch; ++c) acc[c] = 0.0;
  for (int i = 0; i < 9; ++i) {
    const float vi = v[i];
    const float* __restrict k = taps + i * stride;
    for (int64_t c = 0; c < ch; ++c) acc[c] += static_cast<double>(vi * k[c]);
  }
  for (int64_t c = 0; c < ch; ++c) {
    const float y = static_cast<float>(acc[c]) + bias[c];
    out[c] = y > 0.0f ? y : 0.0f;
  }
}
SONARO_AVX2_DISPATCH(void, causal_first_position,
                     (const float* __restrict taps, int64_t stride, const float* __restrict v,
                      const float* __restrict bias, int64_t ch, double* __restrict acc, float* __restrict out),
                     (taps, stride, v, bias, ch, acc, out))


// Depthwise outputs of row y of a stage whose input rows `rows` (three, null outside
// the kept frames) hold `in_w` kept bins of C channels each: `out_w` positions into
// `out` as F16 columns [C, out_w], the kept `keep_w` of them with the bias, the rest
// zero; channels [c0, c1) only (each channel's sum is its own).
void causal_depthwise_row(const float* const* rows, int64_t in_w, const std::vector<float>& taps,
                          const float* bias, int64_t ch, int64_t c0, int64_t c1, int64_t keep_w, int64_t out_w,
                          std::vector<float>& sum, ggml_fp16_t* out) {
  for (int64_t x = 0; x < out_w; ++x) {
    ggml_fp16_t* o = out + x * ch + c0;
    if (x >= keep_w) {
      std::fill_n(o, c1 - c0, ggml_fp32_to_fp16(0.0f));
      continue;
    }
    const float *kp[9], *sp[9];
    const int n = depthwise_taps(rows, x, 2, in_w, taps.data(), ch, c0, kp, sp);
    depthwise_position(kp, sp, n, bias ? bias + c0 : nullptr, c1 - c0, sum.data());
    ggml_cpu_fp32_to_fp16(sum.data(), o, c1 - c0);
  }
}

// Rows [first, last) of the output rows `frames`, for worker ith of nth.
void causal_share(int64_t frames, int ith, int nth, int64_t& first, int64_t& last) {
  first = frames * ith / nth;
  last = frames * (ith + 1) / nth;
}

// Channels [c0, c1) of `ch`, for worker ith of nth: whole groups of eight where there
// are enough. A stream chunk has a few output rows and many channels, and a share of
// the channels computes every first-stage row it needs once.
void causal_channels(int64_t ch, int ith, int nth, int64_t& c0, int64_t& c1) {
  const int64_t groups = ch / 8;
  if (groups >= nth) {
    c0 = groups * ith / nth * 8;
    c1 = ith + 1 == nth ? ch : groups * (ith + 1) / nth * 8;
  } else {
    c0 = ch * ith / nth;
    c1 = ch * (ith + 1) / nth;
  }
}

// Worker ith of nth's channels [c0, c1) of a causal stage's dst F16 [C, W, H] whose
// first `kept` rows hold values; worker 0 also zeroes the rows after those. False
// when the worker has nothing to compute.
bool causal_stage_share(ggml_tensor* dst, int64_t kept, int ith, int nth, int64_t& c0, int64_t& c1) {
  const int64_t ch = dst->ne[0], w = dst->ne[1], h = dst->ne[2];
  causal_channels(ch, ith, nth, c0, c1);
  if (ith == 0)
    for (int64_t y = kept; y < h; ++y)
      std::fill_n(static_cast<ggml_fp16_t*>(dst->data) + y * w * ch, w * ch, ggml_fp32_to_fp16(0.0f));
  return std::min(h, kept) > 0 && c0 < c1;
}

// dst F16 [C, W2, H2]: the second stage's depthwise part with its bias, from the mel
// frames [T, F] (src 0) through the first stage (src 1 kernel, src 2 bias or null);
// src 3 the depthwise kernel, src 4 its bias or null.
void causal_first_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* mel = dst->src[0];
  const int64_t ch = dst->ne[0], w2 = dst->ne[1], h2 = dst->ne[2];
  const int64_t T = mel->ne[0], F = mel->ne[1];
  const CausalExtents e1 = CausalExtents{F, T}.next(), e2 = e1.next();
  int64_t c0, c1;
  if (!causal_stage_share(dst, e2.h, ith, nth, c0, c1)) return;
  const int64_t last = std::min(h2, e2.h);
  const std::vector<float> k0 = causal_taps(dst->src[1], ch, true), b0 = causal_bias(dst->src[2], ch);
  const std::vector<float> k2 = causal_taps(dst->src[3], ch, false);
  const float* b2 = dst->src[4] ? static_cast<const float*>(dst->src[4]->data) : nullptr;
  const float* m = static_cast<const float*>(mel->data);
  auto mel_at = [&](int64_t t, int64_t f) {
    if (t < 0 || t >= T || f < 0 || f >= F) return 0.0f;
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(m[t + T * f]));
  };
  const size_t row_size = static_cast<size_t>(e1.w * ch);
  // The room stays with the thread, as in first_depthwise_rows.
  thread_local std::vector<float> held, sum;
  thread_local std::vector<double> acc;
  if (held.size() < 3 * row_size) held.resize(3 * row_size);
  if (sum.size() < static_cast<size_t>(ch)) sum.resize(static_cast<size_t>(ch));
  if (acc.size() < static_cast<size_t>(ch)) acc.resize(static_cast<size_t>(ch));
  int64_t held_at[3] = {-1, -1, -1};
  auto row = [&](int64_t y1) -> const float* {
    if (y1 < 0 || y1 >= e1.h) return nullptr;
    float* slot = held.data() + static_cast<size_t>(y1 % 3) * row_size;
    if (held_at[y1 % 3] != y1) {
      for (int64_t x1 = 0; x1 < e1.w; ++x1) {
        float v[9];
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) v[ky * 3 + kx] = mel_at(2 * y1 - 2 + ky, 2 * x1 - 2 + kx);
        causal_first_position(k0.data() + c0, ch, v, b0.data() + c0, c1 - c0, acc.data(), slot + x1 * ch + c0);
      }
      held_at[y1 % 3] = y1;
    }
    return slot;
  };
  for (int64_t y = 0; y < last; ++y) {
    const float* rows[3] = {row(2 * y - 2), row(2 * y - 1), row(2 * y)};
    causal_depthwise_row(rows, e1.w, k2, b2, ch, c0, c1, e2.w, w2,
                         sum, static_cast<ggml_fp16_t*>(dst->data) + y * w2 * ch);
  }
}

// The kept values of a pointwise product `p` [W * H, C] (W, H its positions), with
// the bias `b` and ReLU, of row y: `keep_w` positions of channels [c0, c1) of C into
// `out` ([keep_w, C]).
void causal_product_row(const ggml_tensor* p, int64_t w, int64_t h, int64_t y, int64_t keep_w,
                        const std::vector<float>& b, int64_t ch, int64_t c0, int64_t c1, float* out) {
  const float* src = static_cast<const float*>(p->data);
  for (int64_t c = c0; c < c1; ++c) {
    const float* col = src + c * w * h + y * w;
    for (int64_t x = 0; x < keep_w; ++x) {
      const float v = col[x] + b[static_cast<size_t>(c)];
      out[x * ch + c] = v > 0.0f ? v : 0.0f;
    }
  }
}

// dst F16 [C, W3, H3]: the third stage's depthwise part with its bias (src 3, 4) over
// the second pointwise product [W2 H2, C] (src 0) with its bias (src 1) and ReLU. The
// kept extents of the product come in op params via userdata (src 2: the mel frames,
// for the extents only).
void causal_third_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *p = dst->src[0], *mel = dst->src[2];
  const int64_t ch = dst->ne[0], w3 = dst->ne[1], h3 = dst->ne[2];
  const CausalExtents e2 = CausalExtents{mel->ne[1], mel->ne[0]}.next().next(), e3 = e2.next();
  const int64_t w2 = causal_conv_out(causal_conv_out(mel->ne[1])), h2 = causal_conv_out(causal_conv_out(mel->ne[0]));
  int64_t c0, c1;
  if (!causal_stage_share(dst, e3.h, ith, nth, c0, c1)) return;
  const int64_t last = std::min(h3, e3.h);
  const std::vector<float> b3 = causal_bias(dst->src[1], ch);
  const std::vector<float> k5 = causal_taps(dst->src[3], ch, false);
  const float* b5 = dst->src[4] ? static_cast<const float*>(dst->src[4]->data) : nullptr;
  const size_t row_size = static_cast<size_t>(e2.w * ch);
  thread_local std::vector<float> held, sum;
  if (held.size() < 3 * row_size) held.resize(3 * row_size);
  if (sum.size() < static_cast<size_t>(ch)) sum.resize(static_cast<size_t>(ch));
  int64_t held_at[3] = {-1, -1, -1};
  auto row = [&](int64_t y2) -> const float* {
    if (y2 < 0 || y2 >= e2.h) return nullptr;
    float* slot = held.data() + static_cast<size_t>(y2 % 3) * row_size;
    if (held_at[y2 % 3] != y2) {
      causal_product_row(p, w2, h2, y2, e2.w, b3, ch, c0, c1, slot);
      held_at[y2 % 3] = y2;
    }
    return slot;
  };
  for (int64_t y = 0; y < last; ++y) {
    const float* rows[3] = {row(2 * y - 2), row(2 * y - 1), row(2 * y)};
    causal_depthwise_row(rows, e2.w, k5, b5, ch, c0, c1, e3.w, w3, sum,
                         static_cast<ggml_fp16_t*>(dst->data) + y * w3 * ch);
  }
}

// dst F32 [W3' C, H3']: the third pointwise product [W3 H3, C] (src 0) with its bias
// (src 1) and ReLU, its kept bins innermost, then the channels, per frame (src 2: the
// mel frames, for the extents).
void causal_flatten_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *p = dst->src[0], *mel = dst->src[2];
  const CausalExtents e3 = CausalExtents{mel->ne[1], mel->ne[0]}.next().next().next();
  const int64_t w3 = causal_conv_out(causal_conv_out(causal_conv_out(mel->ne[1])));
  const int64_t h3 = causal_conv_out(causal_conv_out(causal_conv_out(mel->ne[0])));
  const int64_t ch = p->ne[1];
  int64_t first, last;
  causal_share(e3.h * ch, ith, nth, first, last);
  const float* src = static_cast<const float*>(p->data);
  const float* b = dst->src[1] ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  for (int64_t r = first; r < last; ++r) {
    const int64_t t = r / ch, c = r % ch;
    const float* in = src + c * w3 * h3 + t * w3;
    float* out = static_cast<float*>(dst->data) + t * e3.w * ch + c * e3.w;
    const float bc = b ? b[c] : 0.0f;
    for (int64_t f = 0; f < e3.w; ++f) {
      const float v = b ? in[f] + bc : in[f];
      out[f] = v > 0.0f ? v : 0.0f;
    }
  }
}

bool causal_kernel_ok(const ggml_tensor* k) {
  return k && (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16) && ggml_is_contiguous(k);
}

// Whether the five-node form applies: one contiguous F32 input, F32 or F16 kernels,
// F32 biases, direct depthwise stages, channels in vectors of eight.
bool causal_single_ok(const PreEncodeWeights& w, const ggml_tensor* mel, const PreEncodeConfig& sw,
                      const PreEncodeMasks* masks) {
  return sw.causal_padding && sw.subsampling_direct_depthwise && !sw.conv0_direct && !sw.extent_masks &&
         !sw.pointwise_im2col_f32 && !masks && mel->type == GGML_TYPE_F32 && ggml_is_contiguous(mel) &&
         mel->ne[2] == 1 && mel->ne[3] == 1 && causal_kernel_ok(w.conv0_w) && causal_kernel_ok(w.conv2_w) &&
         causal_kernel_ok(w.conv3_w) && causal_kernel_ok(w.conv5_w) && causal_kernel_ok(w.conv6_w) &&
         f32_vector(w.conv0_b) && f32_vector(w.conv2_b) && f32_vector(w.conv3_b) && f32_vector(w.conv5_b) &&
         f32_vector(w.conv6_b) && w.conv0_w->ne[3] % 8 == 0;
}

// The flattened frames [W3' C, H3'] of mel [T, F, 1, 1]; null when a stage's extents
// leave nothing.
ggml_tensor* pre_encode_causal_single(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                      const StageNamer& named) {
  const int64_t ch = w.conv0_w->ne[3], T = mel->ne[0], F = mel->ne[1];
  const int64_t w2 = causal_conv_out(causal_conv_out(F)), h2 = causal_conv_out(causal_conv_out(T));
  const int64_t w3 = causal_conv_out(w2), h3 = causal_conv_out(h2);
  const CausalExtents e3 = CausalExtents{F, T}.next().next().next();
  ggml_tensor* m2 = ggml_reshape_2d(ctx, mel, T, F);
  ggml_tensor* a1[] = {m2, w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b};
  ggml_tensor* cols = ggml_custom_4d(ctx, GGML_TYPE_F16, ch, w2, h2, 1, a1, 5, causal_first_rows, GGML_N_TASKS_MAX,
                                     nullptr);
  cols = named(cols, "conv2");
  ggml_tensor* p3 = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, ch, w2 * h2), ggml_reshape_2d(ctx, w.conv3_w, ch, ch));
  p3 = named(p3, "conv3");
  ggml_tensor* a3[] = {p3, w.conv3_b, m2, w.conv5_w, w.conv5_b};
  ggml_tensor* cols3 = ggml_custom_4d(ctx, GGML_TYPE_F16, ch, w3, h3, 1, a3, 5, causal_third_rows, GGML_N_TASKS_MAX,
                                      nullptr);
  cols3 = named(cols3, "conv5");
  ggml_tensor* p6 = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols3, ch, w3 * h3), ggml_reshape_2d(ctx, w.conv6_w, ch, ch));
  p6 = named(p6, "conv6");
  ggml_tensor* a6[] = {p6, w.conv6_b, m2};
  ggml_tensor* flat = ggml_custom_4d(ctx, GGML_TYPE_F32, e3.w * ch, e3.h, 1, 1, a6, 3, causal_flatten_rows,
                                     GGML_N_TASKS_MAX, nullptr);
  return named(flat, "flat");
}

}  // namespace

ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel, const PreEncodeConfig& sw,
                        const char* name_prefix, const char* label, PreEncodeMasks* masks) {
  const char* who = label ? label : "conformer";
  if (!ctx || !mel) return nullptr;
  const StageNamer named{name_prefix};
  const int64_t t = mel->ne[0], f = mel->ne[1], batch = mel->ne[3];
  const int64_t ch = w.conv0_w ? w.conv0_w->ne[3] : 0;
  const int p = sw.causal_padding ? 2 : 1;
  if (mel->ne[2] != 1 || t < 1 || f < 1 || ch < 1 || !kernel_ok(w.conv0_w, 3, 3, 1, ch) ||
      !kernel_ok(w.conv2_w, 3, 3, 1, ch) || !kernel_ok(w.conv3_w, 1, 1, ch, ch) || !kernel_ok(w.conv5_w, 3, 3, 1, ch) ||
      !kernel_ok(w.conv6_w, 1, 1, ch, ch) || !w.out_w || w.out_w->ne[2] != 1 || w.out_w->ne[3] != 1 ||
      !has_elements(w.conv0_b, ch, false) || !has_elements(w.conv2_b, ch, false) || !has_elements(w.conv3_b, ch, false) ||
      !has_elements(w.conv5_b, ch, false) || !has_elements(w.conv6_b, ch, false) || !has_elements(w.out_b, w.out_w->ne[1], false)) {
    engine_log(3, "%s encoder: pre_encode weights do not fit mel [%lld, %lld, %lld, %lld]", who, (long long)t, (long long)f,
        (long long)mel->ne[2], (long long)batch);
    return nullptr;
  }
  // Three stride-2 stages must leave at least one frame and one bin.
  {
    int64_t ft = f, tt = t;
    for (int s = 0; s < 3; ++s) {
      ft = conv_out_size(ft, 3, 2, p, 1);
      tt = conv_out_size(tt, 3, 2, p, 1);
    }
    if (ft < 1 || tt < 1) {
      engine_log(3, "%s encoder: pre_encode input of %lld frames x %lld bins is too small", who, (long long)t, (long long)f);
      return nullptr;
    }
  }
  // A batch's valid masks go with the channels-innermost form too; a single input with
  // masks keeps the plain layout.
  if (sw.subsampling_direct_depthwise && !sw.conv0_direct && !sw.causal_padding && !sw.extent_masks &&
      (!masks || batch > 1) && ch >= 2 && conv_out_size(conv_out_size(f, 3, 2, 1, 1), 3, 2, 1, 1) >= 2) {
    const int64_t width = conv_out_size(conv_out_size(conv_out_size(f, 3, 2, 1, 1), 3, 2, 1, 1), 3, 2, 1, 1) * ch;
    if (w.out_w->ne[0] != width) {
      engine_log(3, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", who, (long long)width,
          (long long)w.out_w->ne[0]);
      return nullptr;
    }
    bool projected = false;
    ggml_tensor* x = pre_encode_channels_first(ctx, w, mel, named, sw.slice_frames, masks, &projected);
    if (!x) return nullptr;
    if (projected) return named(x, "out");
    x = named(matmul(ctx, w.out_w, x), "linear");
    return named(add_bias(ctx, x, w.out_b), "out");
  }
  if (causal_single_ok(w, mel, sw, masks)) {
    const int64_t width = CausalExtents{f, t}.next().next().next().w * ch;
    if (w.out_w->ne[0] != width) {
      engine_log(3, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", who, (long long)width,
          (long long)w.out_w->ne[0]);
      return nullptr;
    }
    ggml_tensor* x = pre_encode_causal_single(ctx, w, mel, named);
    x = named(matmul(ctx, w.out_w, x), "linear");
    return named(add_bias(ctx, x, w.out_b), "out");
  }
  int64_t ef = f, et = t;
  // 1. Frequency on the first axis.
  ggml_tensor* x = named(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");  // [F, T, 1, B]
  // 2. Stage 1.
  x = sw.conv0_direct ? ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, p, p, 1, 1)
                      : conv2d_single(ctx, w.conv0_w, x, 2, 2, p, p);
  x = named(add_channel_bias(ctx, x, w.conv0_b), "conv0");
  x = named(ggml_relu(ctx, x), "relu0");
  if (masks) {
    masks->valid_s1 = mask_input(ctx, "pre_encode.valid_mask.s1", x->ne[1], batch);
    x = ggml_mul(ctx, x, masks->valid_s1);
  }
  if (sw.causal_padding) x = causal_extents(ctx, x, ef, et);
  // 3. Stages 2 and 3: depthwise, pointwise, ReLU.
  auto stage = [&](ggml_tensor* in, ggml_tensor* dw_w, ggml_tensor* dw_b, ggml_tensor* pw_w, ggml_tensor* pw_b,
                   const char* dw_name, const char* pw_name, const char* relu_name, const char* valid_name,
                   const char* extent_name, ggml_tensor** valid_slot, ggml_tensor** extent_slot) {
    ggml_tensor* y = sw.subsampling_direct_depthwise ? depthwise_conv_direct(ctx, dw_w, in, 2, 2, p, p, 1, 1)
                                                     : depthwise_conv2d_im2col(ctx, dw_w, in, 2, 2, p, p, 1, 1);
    if (!y) return y;
    y = named(add_channel_bias(ctx, y, dw_b), dw_name);
    if (masks && sw.extent_masks) {
      *valid_slot = mask_input(ctx, valid_name, y->ne[1], batch);
      y = ggml_mul(ctx, y, *valid_slot);
    }
    y = sw.pointwise_im2col_f32 ? conv2d_im2col(ctx, pw_w, y, 1, 1, 0, 0, 1, 1)
                                : conv2d_single(ctx, pw_w, y, 1, 1, 0, 0);
    if (!y) return y;
    y = named(add_channel_bias(ctx, y, pw_b), pw_name);
    y = named(ggml_relu(ctx, y), relu_name);
    if (masks) {
      ggml_tensor** slot = sw.extent_masks ? extent_slot : valid_slot;
      *slot = mask_input(ctx, sw.extent_masks ? extent_name : valid_name, y->ne[1], batch);
      y = ggml_mul(ctx, y, *slot);
    }
    if (sw.causal_padding) y = causal_extents(ctx, y, ef, et);
    return y;
  };
  ggml_tensor* dummy_valid = nullptr;
  ggml_tensor* dummy_extent = nullptr;
  x = stage(x, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2",
            "pre_encode.extent_mask.s2", masks ? &masks->valid_s2 : &dummy_valid,
            masks ? &masks->extent_s2 : &dummy_extent);
  if (!x) return nullptr;
  x = stage(x, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3",
            "pre_encode.extent_mask.s3", masks ? &masks->valid_s3 : &dummy_valid,
            masks ? &masks->extent_s3 : &dummy_extent);
  if (!x) return nullptr;
  if (sw.causal_padding && (x->ne[0] > ef || x->ne[1] > et)) {
    x = ggml_view_4d(ctx, x, std::min(x->ne[0], ef), std::min(x->ne[1], et), x->ne[2], x->ne[3], x->nb[1], x->nb[2],
                     x->nb[3], 0);
  }
  // 4. Flatten frequency and channels per frame, then the output linear.
  const int64_t fq = x->ne[0], tq = x->ne[1], s = x->ne[2];
  if (w.out_w->ne[0] != fq * s) {
    engine_log(3, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", who, (long long)(fq * s),
        (long long)w.out_w->ne[0]);
    return nullptr;
  }
  x = named(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F', S, T', B]
  x = named(ggml_cont(ctx, x), "flat_pre");
  x = named(ggml_reshape_3d(ctx, x, fq * s, tq, batch), "flat");
  x = named(matmul(ctx, w.out_w, x), "linear");
  x = named(add_bias(ctx, x, w.out_b), "out");
  return x;
}

}  // namespace sonaro::conformer
