/*
 * Turns the tensors of a SAN-M layer into ggml graph nodes: the normalised input goes through one
 * fused projection whose value part feeds both the attention and a depthwise filter along time,
 * and a feed-forward step follows. The builders check shapes while the graph is laid out and
 * answer a misfit with a null tensor, which the later steps pass on. The filter's arithmetic runs
 * when the graph is computed: ggml's threads call fsmn_rows, which relies on the checks made at
 * build time. The sinusoidal table is filled directly, outside any graph.
 */
#include "blocks/sanm.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "blocks/graph_ops.h"
#include "blocks/support.h"

namespace sonaro {

using blocks::engine_log;
using graph_detail::add_bias;
using graph_detail::has_elements;
using graph_detail::is_matrix;
using graph_detail::linear;
using graph_detail::matmul;

namespace {

// Broadcast test: each extent of m has to divide the target's, so [1, 100, 1] fits [512, 100, 2]
// and [3, 100, 1] does not. A null m gives false, so callers with an optional tensor test for null
// first.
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
  // The feed-forward inner width is not among the parameters but read from ff_w1, so the null test
  // of ff_w1 must stay ahead of the terms that use its ne[1]. The kernel is matched by first
  // extent and element count, which lets [K, D] pass as well as [K, 1, D].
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
  // A null x gives null without a crash, so a caller can nest this call and test only the outer
  // result.
  if (!ctx || !x || !graph_detail::norm_params_fit(x, weight, bias, "sanm_layer_norm")) return nullptr;
  ggml_tensor* y = ggml_norm(ctx, x, 1e-12f);
  if (weight) y = ggml_mul(ctx, y, weight);
  return add_bias(ctx, y, bias);
}

namespace {

// The memory block on the layout the attention already has: channels innermost, one
// row of d_model values per frame. dst[:, t, b] = x[:, t, b] + sum_k w[:, k] *
// (x * mask)[:, t + k - pad, b] (+ bias) (+ residual), with frames outside the
// sequence reading zero. Sources: 0 x (rows contiguous, any row stride), 1 kernel
// [K, 1, D] (F32 or F16, contiguous), 2 mask [1 or D, T, B] or null, 3 bias [D] or
// null, 4 residual [D, T, B] or null.
void fsmn_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *x = dst->src[0], *kernel = dst->src[1], *mask = dst->src[2];
  const ggml_tensor *bias = dst->src[3], *residual = dst->src[4];
  const int64_t D = dst->ne[0], T = dst->ne[1], B = dst->ne[2], K = kernel->ne[0], pad = (K - 1) / 2;
  // Frames of all sequences are numbered as one range and cut into adjacent slices: 10 rows on 4
  // threads give 0-2, 2-5, 5-7 and 7-10, ends excluded. A thread writes its own rows only, so no
  // locking is needed; with more threads than rows some slices are empty.
  const int64_t rows = T * B, first = rows * ith / nth, last = rows * (ith + 1) / nth;
  if (first >= last) return;
  // The kernel tap-major ([K][D]) so the inner loops run along the channels.
  std::vector<float> taps(static_cast<size_t>(K * D));
  for (int64_t d = 0; d < D; ++d)
    for (int64_t k = 0; k < K; ++k) {
      // In the stored kernel the taps of one channel lie next to each other. F16 values are
      // widened here once, not again for every frame.
      const int64_t at = d * K + k;
      taps[static_cast<size_t>(k * D + d)] =
          kernel->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(kernel->data)[at])
                                        : static_cast<const float*>(kernel->data)[at];
    }
  const bool mask_per_channel = mask != nullptr && mask->ne[0] != 1;
  auto row_of = [](const ggml_tensor* t, int64_t i1, int64_t i2) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
  };
  std::vector<float> acc(static_cast<size_t>(D));
  for (int64_t r = first; r < last; ++r) {
    const int64_t t = r % T, b = r / T;
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int64_t k = 0; k < K; ++k) {
      const int64_t s = t + k - pad;
      // With K = 3 and pad = 1, frame 0 asks for frames -1, 0 and 1, and -1 is skipped. The bound
      // is T within sequence b, so the filter cannot reach into a neighbouring sequence.
      if (s < 0 || s >= T) continue;
      const float* in = row_of(x, s, b);
      const float* w = taps.data() + k * D;
      if (mask == nullptr) {
        for (int64_t d = 0; d < D; ++d) acc[d] += w[d] * in[d];
      } else if (mask_per_channel) {
        // The modulo repeats a mask that has a single frame or sequence; repeats_onto has already
        // established that its extents divide T and B.
        const float* m = row_of(mask, s % mask->ne[1], b % mask->ne[2]);
        for (int64_t d = 0; d < D; ++d) acc[d] += w[d] * (in[d] * m[d]);
      } else {
        const float m = *row_of(mask, s % mask->ne[1], b % mask->ne[2]);
        for (int64_t d = 0; d < D; ++d) acc[d] += w[d] * (in[d] * m);
      }
    }
    const float* in = row_of(x, t, b);
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]);
    // The frame itself is added without the mask: a masked frame contributes nothing to the filter
    // sums but still passes its own value on.
    for (int64_t d = 0; d < D; ++d) out[d] = acc[d] + in[d];
    if (bias != nullptr) {
      const float* v = static_cast<const float*>(bias->data);
      for (int64_t d = 0; d < D; ++d) out[d] += v[d];
    }
    if (residual != nullptr) {
      const float* v = row_of(residual, t, b);
      for (int64_t d = 0; d < D; ++d) out[d] += v[d];
    }
  }
}

// Row stride nb[1] is deliberately left unchecked, since the values are a view into the fused
// projection whose rows lie 3 * d floats apart. Within a row the floats must be adjacent because
// fsmn_rows indexes them directly.
bool rows_f32(const ggml_tensor* t, int64_t d, int64_t frames, int64_t batch) {
  return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == d && t->ne[1] == frames &&
         t->ne[2] == batch && t->ne[3] == 1;
}

// The memory block of `x` plus an optional bias and residual, in one pass.
ggml_tensor* fsmn_memory_sum(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int kernel_width,
                             ggml_tensor* mask, ggml_tensor* bias, ggml_tensor* residual) {
  if (!ctx || !x || !kernel) return nullptr;
  const int64_t d = x->ne[0], t = x->ne[1], batch = x->ne[2];
  // The first extent must be 1 or d, stricter than broadcasting: fsmn_rows knows one value per
  // frame or one per channel, and a width of 2 for d = 4 would be read past its row.
  const bool mask_ok = !mask || (mask->type == GGML_TYPE_F32 && ggml_is_contiguous(mask) &&
                                 (mask->ne[0] == 1 || mask->ne[0] == d) && repeats_onto(mask, d, t, batch, 1));
  // An odd width makes the padding of (K - 1) / 2 frames equal on both sides. The kernel and bias
  // must be contiguous because fsmn_rows reads them through plain pointers.
  if (kernel_width < 1 || kernel_width % 2 == 0 || kernel->ne[0] != kernel_width ||
      ggml_nelements(kernel) != int64_t(kernel_width) * d || !ggml_is_contiguous(kernel) ||
      !(kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) || !rows_f32(x, d, t, batch) || !mask_ok ||
      (bias && !(bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == d)) ||
      (residual && !rows_f32(residual, d, t, batch))) {
    engine_log(3, "sanm fsmn: kernel of width %d does not fit [%lld, %lld, %lld]", kernel_width, (long long)d,
               (long long)t, (long long)batch);
    return nullptr;
  }
  // The positions here are the source numbers fsmn_rows reads, so both must change together;
  // absent inputs keep their slot as null.
  ggml_tensor* args[] = {x, kernel, mask, bias, residual};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, d, t, batch, 1, args, 5, fsmn_rows, GGML_N_TASKS_MAX, nullptr);
}

// Self-attention of the normalised input `xn`: out · attention + out_b + memory
// (+ residual). q, k and v stay views of the fused projection; the memory block reads
// v in place and takes the bias and the residual along.
ggml_tensor* attention_block(ggml_context* ctx, ggml_tensor* xn, const SanmLayerWeights& w,
                             const SanmAttentionParams& p, ggml_tensor* residual) {
  if (!ctx || !xn) return nullptr;
  if (!layer_ok(w, p, xn->ne[0], "sanm attention")) return nullptr;
  const int64_t d = p.d_model, heads = p.n_head, h = d / heads, t = xn->ne[1], batch = xn->ne[2];
  if (xn->ne[3] != 1 || (p.attn_bias && !repeats_onto(p.attn_bias, t, t, heads, batch))) {
    engine_log(3, "sanm attention: attention bias does not fit [%lld keys, %lld queries, %lld heads, %lld]",
               (long long)t, (long long)t, (long long)heads, (long long)batch);
    return nullptr;
  }
  const float scale = 1.0f / std::sqrt(float(h));
  ggml_tensor* qkv = linear(ctx, xn, w.qkv_w, w.qkv_b);  // [3D, T, B]
  const size_t es = ggml_element_size(qkv);
  auto heads_of = [&](int i) {  // [h, T, H, B] view of part i
    // Part i starts i * d elements into every frame: for d = 512 in F32, queries, keys and values
    // begin at bytes 0, 2048 and 4096. The frame stride stays that of the whole projection, so
    // nothing is copied.
    ggml_tensor* z = ggml_view_4d(ctx, qkv, h, heads, t, batch, h * es, qkv->nb[1], qkv->nb[2], size_t(i) * size_t(d) * es);
    return ggml_permute(ctx, z, 0, 2, 1, 3);
  };
  ggml_tensor* v = ggml_view_3d(ctx, qkv, d, t, batch, qkv->nb[1], qkv->nb[2], 2 * size_t(d) * es);
  // out_b and the residual are added inside the memory node. The output projection at the end
  // therefore uses the weight alone; giving it the bias too would count it twice.
  ggml_tensor* memory = fsmn_memory_sum(ctx, v, w.fsmn_w, p.fsmn_kernel, p.fsmn_mask, w.out_b, residual);
  if (!memory) return nullptr;
  ggml_tensor* att;
  if (!p.flash || p.attn_bias) {
    ggml_tensor* scores = ggml_mul_mat(ctx, heads_of(1), heads_of(0));  // [T_k, T_q, H, B]
    // The bias joins the scores before the soft-max applies its scale, so finite bias values are
    // multiplied by 1 / sqrt(h) as well, while minus infinity still blocks a key.
    if (p.attn_bias) scores = ggml_add(ctx, scores, p.attn_bias);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // ggml_mul_mat does not accept a transposed first operand, hence the copy into contiguous
    // memory.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, heads_of(2), 1, 0, 2, 3));  // [T, h, H, B]
    att = ggml_mul_mat(ctx, vt, probs);                         // [h, T, H, B]
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));  // [h, H, T, B]
  } else {
    // Flash attention already returns [h, H, T, B], so it needs no permute before the heads are
    // joined by the reshape.
    att = ggml_flash_attn_ext(ctx, heads_of(0), heads_of(1), heads_of(2), nullptr, scale, 0.0f, 0.0f);
  }
  att = ggml_reshape_3d(ctx, att, d, t, batch);
  return ggml_add(ctx, matmul(ctx, w.out_w, att), memory);
}

}  // namespace

ggml_tensor* fsmn_memory_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int kernel_width,
                               ggml_tensor* mask) {
  return fsmn_memory_sum(ctx, x, kernel, kernel_width, mask, nullptr, nullptr);
}

ggml_tensor* sanm_self_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmAttentionParams& p) {
  return attention_block(ctx, x, w, p, nullptr);
}

ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w) {
  // The biases may be absent here, whereas layer_ok demands them, so a direct call accepts weights
  // that a whole layer would refuse.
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
  // The sum of input and attention output needs equal widths. A first layer that maps, say, 560
  // values to 512 has to be built without the residual.
  if (residual && x->ne[0] != p.d_model) {
    engine_log(3, "sanm layer: input width %lld differs from d_model=%d", (long long)x->ne[0], p.d_model);
    return nullptr;
  }
  // The residual is x before normalisation; it travels into the memory node instead of getting an
  // add node of its own.
  ggml_tensor* a = attention_block(ctx, sanm_layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, p, residual ? x : nullptr);
  if (!a) return nullptr;
  ggml_tensor* f = sanm_feed_forward(ctx, sanm_layer_norm(ctx, a, w.norm2_w, w.norm2_b), w);
  // This second residual applies to the first layer too, because the attention output is already
  // d_model wide.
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
  // Below four columns n would be at most 1 and the division by n - 1 would fail, so such a table
  // stays all zeros.
  if (count <= 0 || dim <= 3) return;
  const int n = dim / 2;
  // The rate falls from 1 at i = 0 to about 0.0001 at i = n - 1, in equal steps of the exponent.
  const double log_timescale = 9.210340371976184 / double(n - 1);
  for (int r = 0; r < count; ++r) {
    // Row 0 is position 1, so its first sine is sin(1), about 0.841. Sines fill columns 0 to n - 1
    // and cosines n to 2n - 1; an odd dim leaves the last column zero.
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
