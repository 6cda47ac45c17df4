#include "blocks/rotary_attention.h"

#include <cmath>

#include "blocks/graph_ops.h"
#include "blocks/support.h"

namespace sonaro::rotary {

using blocks::engine_log;

ggml_tensor *rotate_heads(ggml_context *ctx, ggml_tensor *x, ggml_tensor *positions, int n_heads, float theta,
                          int n_ctx) {
  const int64_t d = x->ne[0], T = x->ne[1], B = x->ne[2];
  const int hd = static_cast<int>(d / n_heads);
  ggml_tensor *h = ggml_reshape_4d(ctx, ggml_cont(ctx, x), hd, n_heads, T, B);
  h = ggml_rope_ext(ctx, h, positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, n_ctx, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  return ggml_reshape_3d(ctx, h, d, T, B);
}

ggml_tensor *self_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int n_heads,
                            ggml_tensor *pad_mask, bool flash) {
  const int64_t d = q->ne[0], T = q->ne[1], B = q->ne[2];
  if (n_heads < 1 || d % n_heads != 0 || !ggml_are_same_shape(q, k) || !ggml_are_same_shape(q, v) ||
      (pad_mask != nullptr && (pad_mask->ne[0] != T || pad_mask->ne[1] != 1 || pad_mask->ne[2] != 1 ||
                               pad_mask->ne[3] != B))) {
    engine_log(3, "rotary attention: shapes do not fit width %lld, %lld frames, %lld sequences, %d heads",
               (long long)d, (long long)T, (long long)B, n_heads);
    return nullptr;
  }
  const int64_t hd = d / n_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  auto split = [&](ggml_tensor *t) {  // [hd, T, H, B]
    return ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), hd, n_heads, T, B), 0, 2, 1, 3);
  };
  ggml_tensor *qh = split(q), *kh = split(k), *vh = split(v);
  ggml_tensor *o;  // [hd, H, T, B]
  if (flash && pad_mask == nullptr) {
    o = ggml_flash_attn_ext(ctx, ggml_cont(ctx, qh), ggml_cont(ctx, kh), ggml_cont(ctx, vh), nullptr, scale, 0.0f,
                            0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  } else {
    // Keys padded with zero frames to whole blocks give scores of padded columns that
    // are left out; probabilities and value frames padded alike add only zeros to the
    // weighted sum. Both products then run blocked (a few frames stay as they are).
    const bool pad = T >= 16 && whole_blocks(T) != T && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32;
    ggml_tensor *keys = ggml_cont(ctx, kh);
    if (pad) keys = pad_to_blocks(ctx, keys, 1);
    ggml_tensor *kq = ggml_mul_mat(ctx, keys, ggml_cont(ctx, qh));  // [T', T_q, H, B]
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    if (kq->ne[0] != T) kq = ggml_view_4d(ctx, kq, T, T, n_heads, B, kq->nb[1], kq->nb[2], kq->nb[3], 0);
    if (pad_mask != nullptr) kq = ggml_add(ctx, kq, pad_mask);
    else if (!ggml_is_contiguous(kq)) kq = ggml_cont(ctx, kq);
    kq = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    ggml_tensor *vt = ggml_permute(ctx, vh, 1, 0, 2, 3);  // [T_k, hd, H, B]
    if (pad) {
      kq = pad_to_blocks(ctx, kq, 0);
      vt = pad_to_blocks(ctx, vt, 0);
    } else {
      vt = ggml_cont(ctx, vt);
    }
    ggml_tensor *kqv = ggml_mul_mat(ctx, vt, kq);  // [hd, T_q, H, B]
    o = ggml_permute(ctx, kqv, 0, 2, 1, 3);
  }
  return ggml_reshape_3d(ctx, ggml_cont(ctx, o), d, T, B);
}

}  // namespace sonaro::rotary
