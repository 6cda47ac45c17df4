/*
 * Builds the ggml graph that turns mel features into CTC logits; it only describes the computation
 * and runs nothing. Mel frames go through a dense layer, two strided convolutions and a second
 * dense layer, then the conformer blocks, the output norm and the CTC projection. Tensors to fill,
 * read back or dump are kept in the returned struct as they are made. The graph member is set near
 * the end, so a return on failure leaves it null, whatever the other members hold. The batch norm
 * scale and shift must have been folded at load before this is called.
 */
#include "arch/medasr/encoder.h"

#include <string>

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "blocks/rotary_attention.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::medasr {

namespace {

// Node capacity for a graph with blocks. ggml asserts when a graph outgrows its capacity, so more
// blocks or more operations per block must still fit.
constexpr int kGraphNodes = 8192;

// x times the weight, left out when the weight is exactly 1.
ggml_tensor *weighted(ggml_context *ctx, ggml_tensor *x, float w) { return w == 1.0f ? x : ggml_scale(ctx, x, w); }

// Mean-and-variance normalisation over the features times a weight (no bias).
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, float eps) {
  // ggml_norm works along the first dimension, so x must have its features there; w then
  // broadcasts over frames and batch.
  return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// A stride-2 unpadded convolution over x [T, C, B]: bias, ReLU.
ggml_tensor *conv_relu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, int stride) {
  ggml_tensor *y = conv1d_im2col(ctx, w, x, stride, 0, 1);
  if (y == nullptr) return nullptr;
  const int64_t C = w->ne[2];
  // The weight is [kernel, in, out], so C is the output channel count. The bias becomes [1, C, 1]
  // to broadcast over time and batch instead of lining up with the time axis.
  y = ggml_reshape_3d(ctx, y, y->ne[0], C, x->ne[2]);
  return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, C, 1)));
}

}  // namespace

MedAsrEncoderGraph build_encoder_graph(ggml_context *ctx, const MedAsrTensors &t, const MedAsrHParams &hp,
                                       int32_t T_mel, const char *backend_name, int32_t B, bool masks) {
  MedAsrEncoderGraph g;
  if (ctx == nullptr || T_mel < 1 || B < 1) {
    engine_log(3, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), T_mel);
    return g;
  }
  // The frame count is worked out ahead from the sizes alone, and the real convolution output is
  // held against it below.
  const int64_t T = encoder_frames(hp, T_mel);
  if (T < 1) {
    engine_log(3, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", hp.vocab_size, 0);
    return g;
  }
  const float eps = hp.layer_norm_eps;
  const int64_t h = hp.hidden;
  g.mel_in = graph_input(ctx, GGML_TYPE_F32, "mel.in", hp.n_mels, T_mel, 1, B);
  dump_mark_output(g.mel_in);
  ggml_tensor *y = ggml_relu(ctx, graph_detail::linear(ctx, ggml_reshape_3d(ctx, g.mel_in, hp.n_mels, T_mel, B),
                                                       t.dense0_w, t.dense0_b));  // [h, T_mel, B]
  g.dense0_out = y;
  // The convolutions run over the first dimension, so time moves there. ggml_permute only changes
  // the strides of a view; ggml_cont writes the data out in the new order.
  y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [T_mel, h, B]
  y = conv_relu(ctx, y, t.conv0_w, t.conv0_b, hp.sub_stride);
  g.conv0_out = y;
  if (y != nullptr) y = conv_relu(ctx, y, t.conv1_w, t.conv1_b, hp.sub_stride);
  g.conv1_out = y;
  if (y == nullptr || y->ne[0] != T) {
    engine_log(3, "medasr encoder: subsampling of %d mel frames does not give %lld frames", T_mel, (long long)T);
    return g;
  }
  // Marked only after the check above, when none of the three can be null.
  for (ggml_tensor *c : {g.dense0_out, g.conv0_out, g.conv1_out}) dump_mark_output(c);
  y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [C, T, B]
  ggml_tensor *d1 = t.dense1_w;
  if (d1->type != GGML_TYPE_F32 && d1->type != GGML_TYPE_F16) d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
  ggml_tensor *x = name_tensor(graph_detail::linear(ctx, y, d1, t.dense1_b), "enc.subsampling.out");
  g.subsampling_out = x;
  dump_mark_output(x);
  const int L = hp.n_layers;
  // A single utterance has no shorter neighbour to be padded against, so it gets no masks.
  const bool ragged = B > 1 && masks;
  if (L > 0) {
    g.positions = graph_input(ctx, GGML_TYPE_I32, "enc.positions", T);
    if (ragged) {
      // Both masks have one value per frame and utterance; the batch is the fourth dimension for
      // attention and the third for the convolution module.
      g.attn_pad_mask = graph_input(ctx, GGML_TYPE_F32, "enc.attn_pad_mask", T, 1, 1, B);
      g.conv_pad_mask = graph_input(ctx, GGML_TYPE_F32, "enc.conv_pad_mask", T, 1, B, 1);
    }
    bool flash = true, unused = true;
    apply_flash_overrides(&flash, &unused);
    // Flash attention starts enabled, the overrides may switch it off, and a padding mask rules it
    // out whatever they say.
    flash = flash && g.attn_pad_mask == nullptr;
    conformer::LayerConfig cc;
    cc.d_model = static_cast<int32_t>(h);
    cc.n_heads = hp.n_heads;
    cc.conv_kernel = hp.conv_kernel;
    cc.conv_norm = 0;
    // The two pads add up to conv_kernel - 1, which keeps T frames for the residual sum. A kernel
    // of 32 gets 15 on the left and 16 on the right.
    cc.conv_pad_left = (hp.conv_kernel - 1) / 2;
    cc.conv_pad_right = hp.conv_kernel - 1 - cc.conv_pad_left;
    cc.switches.direct_depthwise = true;
    cc.switches.direct_pointwise = use_direct_pointwise(backend_name);
    cc.conv_valid_mask = g.conv_pad_mask;
    const float w0 = hp.ff_residual_w0, w1 = hp.ff_residual_w1, cw0 = hp.conv_residual_w0, cw1 = hp.conv_residual_w1;
    // The input is normalised for the inner path only; the residual takes it as it came. With
    // weights 1 and 0.5 the result is in + 0.5 * f.
    auto feed_forward = [&](ggml_tensor *in, ggml_tensor *nw, ggml_tensor *up, ggml_tensor *down) {
      ggml_tensor *f = graph_detail::matmul(ctx, down, ggml_silu(ctx, graph_detail::matmul(ctx, up, norm(ctx, in, nw, eps))));
      return ggml_add(ctx, weighted(ctx, in, w0), weighted(ctx, f, w1));
    };
    for (int i = 0; i < L; ++i) {
      const MedAsrLayerTensors &l = t.layers[static_cast<size_t>(i)];
      ggml_tensor *x1 = feed_forward(x, l.norm_ff1, l.ff1_up, l.ff1_down);
      ggml_tensor *a = norm(ctx, x1, l.norm_attn, eps);
      // Queries and keys are rotated by position, while the values go into the attention
      // unrotated.
      ggml_tensor *q = rotary::rotate_heads(ctx, graph_detail::matmul(ctx, l.attn_q, a), g.positions, hp.n_heads,
                                            hp.rope_theta, hp.max_pos_emb);
      ggml_tensor *k = rotary::rotate_heads(ctx, graph_detail::matmul(ctx, l.attn_k, a), g.positions, hp.n_heads,
                                            hp.rope_theta, hp.max_pos_emb);
      ggml_tensor *att = rotary::self_attention(ctx, q, k, graph_detail::matmul(ctx, l.attn_v, a), hp.n_heads,
                                                g.attn_pad_mask, flash);
      if (att == nullptr) return g;
      ggml_tensor *x2 = ggml_add(ctx, x1, graph_detail::matmul(ctx, l.attn_o, att));
      conformer::LayerWeights cw;
      cw.pw1_w = l.pw1;
      cw.dw_w = l.dw;
      cw.pw2_w = l.pw2;
      cw.bn_scale = l.bn_scale;
      cw.bn_shift = l.bn_shift;
      ggml_tensor *c = conformer::conv_module(ctx, norm(ctx, x2, l.norm_conv, eps), cw, cc);
      if (c == nullptr) return g;
      ggml_tensor *x3 = ggml_add(ctx, weighted(ctx, x2, cw0), weighted(ctx, c, cw1));
      ggml_tensor *x4 = feed_forward(x3, l.norm_ff2, l.ff2_up, l.ff2_down);
      x = norm(ctx, x4, l.norm_post, eps);
      name_tensor(x, ("enc.block." + std::to_string(i) + ".out").c_str());
      dump_mark_output(x);
      g.block_outs.push_back(x);
      if (i == 0) {
        g.post_ff1 = name_tensor(x1, "enc.block.0.post_ff1");
        g.post_attn = name_tensor(x2, "enc.block.0.post_attn");
        g.post_conv = name_tensor(x3, "enc.block.0.post_conv");
        g.post_ff2 = name_tensor(x4, "enc.block.0.post_ff2");
        for (ggml_tensor *c0 : {x1, x2, x3, x4}) dump_mark_output(c0);
      }
    }
  }
  g.out_norm = name_tensor(norm(ctx, x, t.out_norm, eps), "enc.out_norm.out");
  dump_mark_output(g.out_norm);
  // The projection is stored as a convolution of kernel 1, [1, h, V]; without the unit dimension
  // it is a plain matrix.
  ggml_tensor *proj = ggml_reshape_2d(ctx, t.ctc_w, h, hp.vocab_size);
  g.logits_raw = name_tensor(graph_detail::linear(ctx, g.out_norm, proj, t.ctc_b), "enc.ctc_logits.raw");
  g.logits = name_tensor(ggml_cont(ctx, ggml_permute(ctx, g.logits_raw, 1, 0, 2, 3)), "enc.ctc_logits");
  // Output tensors keep their memory until the graph has run; otherwise the allocator could reuse
  // it for later nodes.
  ggml_set_output(g.logits_raw);
  ggml_set_output(g.logits);
  g.graph = L > 0 ? ggml_new_graph_custom(ctx, kGraphNodes, false) : ggml_new_graph(ctx);
  if (g.graph == nullptr) {
    engine_log(3, "medasr encoder: ggml_new_graph_custom failed");
    return g;
  }
  // logits is computed from logits_raw, so the second call adds just the permute and the copy.
  ggml_build_forward_expand(g.graph, g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace sonaro::medasr
