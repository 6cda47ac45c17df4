// One block of the granite encoders: macaron feed-forward halves around the Shaw
// block attention and the convolution module, which may halve the time axis.

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "blocks/support.h"

namespace sonaro::granite_conformer {

using namespace sonaro::graph_detail;
using blocks::engine_log;

namespace {

// The convolution module on x [hidden, L, B]: [hidden, L', B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockPlan& plan) {
  // Pointwise projection to 2 cd channels, a gated linear unit down to cd, a depthwise convolution
  // over time, the folded batch norm, SiLU and a projection back to hidden. Returns null after any
  // mismatch, and leaves the residual to build_block.
  const int64_t hidden = x->ne[0], len = x->ne[1], batch = x->ne[2];
  if (!w.pointwise1_w || !w.depthwise_w || !w.pointwise2_w || w.pointwise1_w->ne[0] != hidden ||
      w.pointwise1_w->ne[1] % 2 != 0) {
    engine_log(3, "granite_conformer::build_block: convolution weights do not fit width %lld", (long long)hidden);
    return nullptr;
  }
  const int64_t cd = w.pointwise1_w->ne[1] / 2, k = w.depthwise_w->ne[0];
  // An odd kernel allows equal padding of (k - 1) / 2 on both sides, which keeps the length at
  // stride 1: k = 15 pads 7 and 7. The depthwise weight is checked by element count alone because
  // it is reshaped below. The frame mask needs one value per frame, broadcast over the channels.
  if (k % 2 != 1 || ggml_nelements(w.depthwise_w) != k * cd || !is_matrix(w.pointwise2_w, cd, hidden) ||
      !has_elements(w.pointwise1_b, 2 * cd, false) || !has_elements(w.pointwise2_b, hidden, false) ||
      !has_elements(w.bn_scale, cd, true) || !has_elements(w.bn_shift, cd, true) ||
      (plan.frame_mask && (plan.frame_mask->ne[0] != 1 || plan.frame_mask->ne[1] != len ||
                           plan.frame_mask->ne[2] != batch))) {
    engine_log(3, "granite_conformer::build_block: convolution module of width %lld and kernel %lld does not fit",
        (long long)cd, (long long)k);
    return nullptr;
  }
  ggml_tensor* y = layer_norm(ctx, x, w.norm_conv_w, w.norm_conv_b);
  if (!y) return nullptr;
  y = linear(ctx, y, w.pointwise1_w, w.pointwise1_b);  // [2 cd, L, B]
  // Both views keep y's row stride of 2 cd values and read cd of them; the second starts cd
  // elements in, 16 bytes for cd = 4 in F32. The sigmoid of the second half gates the first.
  ggml_tensor* a = ggml_view_3d(ctx, y, cd, len, batch, y->nb[1], y->nb[2], 0);
  ggml_tensor* g = ggml_view_3d(ctx, y, cd, len, batch, y->nb[1], y->nb[2], size_t(cd) * ggml_element_size(y));
  y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
  // Masking happens before the convolution, so that a frame zeroed here cannot spread into its
  // neighbours through the kernel.
  if (plan.frame_mask) y = ggml_mul(ctx, y, plan.frame_mask);
  y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [L, cd, B]
  // Time becomes the width of an image of height 1 with cd channels, so the 2D depthwise operator
  // convolves along time only.
  ggml_tensor* in = ggml_reshape_4d(ctx, y, len, 1, cd, batch);
  ggml_tensor* kernel = ggml_reshape_4d(ctx, w.depthwise_w, k, 1, 1, cd);
  const int stride = plan.subsample ? 2 : 1;
  // At stride 2 this padding gives L' = (L + 1) / 2 rounded down: 7 frames become 4, and 6 become
  // 3.
  y = depthwise_conv_direct(ctx, kernel, in, stride, 1, int((k - 1) / 2), 0, 1, 1);
  if (!y) return nullptr;
  y = ggml_reshape_3d(ctx, y, y->ne[0], cd, batch);  // [L', cd, B]
  y = channel_affine(ctx, y, w.bn_scale, w.bn_shift);
  if (!y) return nullptr;
  y = ggml_silu(ctx, y);
  y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [cd, L', B]
  return linear(ctx, y, w.pointwise2_w, w.pointwise2_b);
}

}  // namespace

// Only adds nodes to the graph; nothing is computed here. A null result means the block could not
// be built, and stages is then untouched unless only the final norm failed. The stages hold the
// values before that closing norm.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockPlan& plan,
                         BlockStages* stages) {
  if (!ctx || !x) return nullptr;
  const int64_t hidden = x->ne[0], len = x->ne[1], batch = x->ne[2];
  // Halving a single frame would leave zero pairs, so subsampling needs two.
  if (len != plan.length || len < 1 || x->ne[3] != 1 || (plan.subsample && len < 2)) {
    engine_log(3, "granite_conformer::build_block: input of %lld frames for a block planned at %d%s",
        (long long)len, plan.length, plan.subsample ? " (subsampling needs 2 or more)" : "");
    return nullptr;
  }
  ggml_tensor* x1 = conformer::feed_forward_half(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_linear1_w,
                                                 w.ff1_linear1_b, w.ff1_linear2_w, w.ff1_linear2_b);
  if (!x1) return nullptr;
  ShawAttnWeights aw;
  aw.norm_w = w.norm_attn_w;
  aw.norm_b = w.norm_attn_b;
  aw.q_w = w.attn_q_w;
  aw.kv_w = w.attn_kv_w;
  aw.rel_pos = w.attn_rel_pos_w;
  aw.out_w = w.attn_out_w;
  aw.out_b = w.attn_out_b;
  // The attention result is added to x1 below, so its output width has to equal hidden.
  if (w.attn_out_w && (w.attn_out_w->ne[1] != hidden || !has_elements(w.attn_out_b, hidden, false))) {
    engine_log(3, "granite_conformer::build_block: attention output does not fit width %lld", (long long)hidden);
    return nullptr;
  }
  ggml_tensor* att = shaw_block_attn(ctx, x1, plan.zero_pad, nullptr, plan.pad_mask, aw, plan.n_heads, plan.head_dim,
                                     plan.context, plan.n_blocks, plan.length, 1e-5f, plan.pos_rows);
  if (!att) return nullptr;
  ggml_tensor* x2 = ggml_add(ctx, x1, att);
  ggml_tensor* y = conv_module(ctx, x2, w, plan);
  if (!y) return nullptr;
  ggml_tensor* x3;
  if (plan.subsample) {
    // The residual averages each pair of frames; an odd last frame of the convolution
    // has no pair and is dropped.
    const int64_t pairs = len / 2;
    // Doubling the row stride takes every second frame. With len = 7, pairs is 3: even reads
    // frames 0, 2, 4 and odd reads 1, 3, 5, while frame 6 is in neither.
    ggml_tensor* even = ggml_view_3d(ctx, x2, hidden, pairs, batch, 2 * x2->nb[1], x2->nb[2], 0);
    ggml_tensor* odd = ggml_view_3d(ctx, x2, hidden, pairs, batch, 2 * x2->nb[1], x2->nb[2], x2->nb[1]);
    ggml_tensor* r = ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
    // For 7 frames the convolution yields 4 and is cut to 3 to match the residual; an even length
    // needs no cut.
    if (y->ne[1] > pairs) y = ggml_view_3d(ctx, y, hidden, pairs, batch, y->nb[1], y->nb[2], 0);
    x3 = ggml_add(ctx, r, y);
  } else {
    x3 = ggml_add(ctx, x2, y);
  }
  ggml_tensor* x4 = conformer::feed_forward_half(ctx, x3, w.norm_ff2_w, w.norm_ff2_b, w.ff2_linear1_w,
                                                 w.ff2_linear1_b, w.ff2_linear2_w, w.ff2_linear2_b);
  if (!x4) return nullptr;
  if (stages) *stages = {x1, x2, x3, x4};
  return layer_norm(ctx, x4, w.norm_out_w, w.norm_out_b);
}

// Takes the weights by value, so the reshapes change only this copy and the caller's tensors keep
// their stored shape. Both pointwise weights must be non-null, as they are used before build_block
// tests them.
ggml_tensor* build_utterance_block(ggml_context* ctx, ggml_tensor* x, BlockWeights w, const UtteranceInputs& in,
                                   int n_heads, int head_dim, BlockStages* stages) {
  const int64_t hidden = w.pointwise1_w->ne[1], conv = w.pointwise1_w->ne[2] / 2;
  // The pointwise weights arrive as three-dimensional convolution kernels of width 1. Dropping
  // that dimension turns them into the matrices linear and the checks in conv_module expect.
  w.pointwise1_w = ggml_reshape_2d(ctx, w.pointwise1_w, hidden, 2 * conv);
  w.pointwise2_w = ggml_reshape_2d(ctx, w.pointwise2_w, conv, hidden);
  // The fill of the last block reaches the plan through zero_pad and key_mask; subsample and
  // frame_mask keep BlockPlan's defaults.
  const BlockPlan plan{.n_heads = n_heads, .head_dim = head_dim, .context = in.context, .n_blocks = in.n_blocks,
                       .length = in.length, .zero_pad = in.zero_pad, .pad_mask = in.key_mask, .pos_rows = in.pos_rows};
  return build_block(ctx, x, w, plan, stages);
}

}  // namespace sonaro::granite_conformer
