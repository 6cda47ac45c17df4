/*
 * Binds the weights of a convolution and transformer audio encoder and builds its ggml compute
 * graph. bind_encoder fills the weight structures and checks nothing beyond what the binder
 * reports; build_encoder_graph then relies on them and validates frame counts and sizes before
 * creating tensors. Data runs from the mel input through two convolutions, the second halving the
 * time axis, then positions are added and each block applies attention and a feed-forward step,
 * with a final norm at the end. Tensors get names along the way, and some results are fetched
 * again by those names. The graph is only described here, not computed.
 */
#include "blocks/audio_encoder.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "blocks/enc_dec_load.h"
#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::audio_encoder {

namespace {

using graph_detail::linear;

// Returns its argument so that a graph step can be named and marked in the same expression that
// creates it.
ggml_tensor *tap(ggml_tensor *t, const char *name) {
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

// A 3-wide convolution of x (E_in, T) into (E_out, T_out) with bias and exact GELU.
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, int stride) {
  ggml_tensor *t = ggml_cont(ctx, ggml_transpose(ctx, x));  // (T, E_in)
  t = conv1d_im2col(ctx, w, t, stride, 1, 1);              // (T_out, E_out)
  // The bias is shaped (1, E_out) so that it broadcasts along time, adding one value per channel.
  t = ggml_add(ctx, t, ggml_reshape_2d(ctx, b, 1, ggml_nelements(b)));
  t = ggml_gelu_erf(ctx, t);
  return ggml_cont(ctx, ggml_transpose(ctx, t));
}

}  // namespace

// The sizes n_mels, d_model and max_positions must be set in w beforehand, since the expected
// shapes come from them. Shapes list the innermost dimension first: {E, Fe} maps E inputs to Fe
// outputs.
bool bind_encoder(enc_dec::TensorBinder &bind, EncoderWeights &w, std::vector<EncoderBlock> &blocks, int64_t Fe,
                  int32_t n_layers, const char *final_norm) {
  const std::vector<ggml_type> &kF32 = enc_dec::kF32Types, &kF32F16 = enc_dec::kF32F16Types,
                               &kMatrix = enc_dec::kMatrixTypes;
  const int64_t M = w.n_mels, E = w.d_model, S = w.max_positions;
  bind(w.conv1_w, "enc.conv.0.weight", kF32F16, {3, M, E});
  bind(w.conv1_b, "enc.conv.0.bias", kF32, {E});
  bind(w.conv2_w, "enc.conv.1.weight", kF32F16, {3, E, E});
  bind(w.conv2_b, "enc.conv.1.bias", kF32, {E});
  bind(w.pos_emb, "enc.pos_emb.weight", kF32, {E, S});
  bind(w.final_norm_w, std::string(final_norm) + ".weight", kF32, {E});
  bind(w.final_norm_b, std::string(final_norm) + ".bias", kF32, {E});
  blocks.clear();
  char name[128];
  auto nm = [&](const char *suffix, int i) -> std::string {
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
    return name;
  };
  // Stops after the first block with a failed binding, so on failure blocks may hold fewer than
  // n_layers entries.
  for (int i = 0; i < n_layers && bind.ok; ++i) {
    EncoderBlock &b = blocks.emplace_back();
    bind(b.norm_attn_w, nm("norm_attn.weight", i), kF32, {E});
    bind(b.norm_attn_b, nm("norm_attn.bias", i), kF32, {E});
    bind(b.q_w, nm("attn.q.weight", i), kMatrix, {E, E});
    bind(b.q_b, nm("attn.q.bias", i), kF32, {E});
    // The key projection is bound without a bias, unlike q, v and out.
    bind(b.k_w, nm("attn.k.weight", i), kMatrix, {E, E});
    bind(b.v_w, nm("attn.v.weight", i), kMatrix, {E, E});
    bind(b.v_b, nm("attn.v.bias", i), kF32, {E});
    bind(b.out_w, nm("attn.out.weight", i), kMatrix, {E, E});
    bind(b.out_b, nm("attn.out.bias", i), kF32, {E});
    bind(b.norm_ffn_w, nm("norm_ffn.weight", i), kF32, {E});
    bind(b.norm_ffn_b, nm("norm_ffn.bias", i), kF32, {E});
    bind(b.fc1_w, nm("ffn.fc1.weight", i), kMatrix, {E, Fe});
    bind(b.fc1_b, nm("ffn.fc1.bias", i), kF32, {Fe});
    bind(b.fc2_w, nm("ffn.fc2.weight", i), kMatrix, {Fe, E});
    bind(b.fc2_b, nm("ffn.fc2.bias", i), kF32, {E});
  }
  // Stores a pointer, not a copy, so the caller's vector must outlive w and stay at the same
  // address.
  w.blocks = &blocks;
  return bind.ok;
}

ggml_tensor *self_attention(ggml_context *ctx, ggml_tensor *x, const EncoderBlock &b, int H, bool flash) {
  const int64_t E = x->ne[0], T = x->ne[1], N = x->ne[2], d = E / H;
  // Splits E into H heads of width d and moves the heads behind time: (E, T, N) becomes (d, H, T,
  // N), then (d, T, H, N). H must divide E, which build_encoder_graph checks.
  auto heads = [&](ggml_tensor *t) { return ggml_permute(ctx, ggml_reshape_4d(ctx, t, d, H, T, N), 0, 2, 1, 3); };
  ggml_tensor *q = heads(linear(ctx, x, b.q_w, b.q_b));
  ggml_tensor *k = heads(linear(ctx, x, b.k_w, b.k_b));
  ggml_tensor *v = heads(linear(ctx, x, b.v_w, b.v_b));
  // Divides the scores by the square root of the head width. With E = 512 and H = 8, d is 64 and
  // the scale 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor *o;
  // Both branches must end in the layout (d, H, T), because the reshape after them joins d and H
  // back into E. Neither passes a mask, so each frame attends to all frames of its window.
  if (flash) {
    o = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v), nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);  // (d, H, T)
  } else {
    ggml_tensor *kq = ggml_mul_mat(ctx, ggml_cont(ctx, k), q);  // (T keys, T queries, H)
    // Asks for 32-bit precision in the score product, since large scores can overflow in half
    // precision.
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    kq = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // (T, d, H)
    o = ggml_mul_mat(ctx, vt, kq);                                       // (d, T, H)
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // (d, H, T)
  }
  o = N == 1 ? ggml_reshape_2d(ctx, o, E, T) : ggml_reshape_3d(ctx, o, E, T, N);
  return linear(ctx, o, b.out_w, b.out_b);
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const EncoderWeights &w, const EncoderNames &n, int n_frames,
                                 bool flash, int n_windows) {
  EncoderGraph g;
  if (ctx == nullptr || n_frames < 1 || n_windows < 1) {
    engine_log(3, "%s: invalid arg (ctx=%p, n_mel_frames=%d, n_windows=%d)", n.owner, static_cast<void *>(ctx),
               n_frames, n_windows);
    return g;
  }
  // With kernel 3, padding 1 and stride 2 an even count gives exactly half: 3000 frames become
  // 1500. An odd count rounds up, 5 frames giving 3, which would no longer match T = 2 below.
  if (n_frames % 2 != 0) {
    engine_log(3, "%s: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)", n.owner,
               n_frames);
    return g;
  }
  const int T = n_frames / 2;
  if (T > w.max_positions) {
    engine_log(3, "%s: T_enc=%d exceeds max_source_positions=%d", n.owner, T, w.max_positions);
    return g;
  }
  if (w.blocks == nullptr || w.pos_emb == nullptr || w.n_heads < 1 || w.d_model % w.n_heads != 0 ||
      w.pos_emb->ne[0] != w.d_model || w.pos_emb->ne[1] < T) {
    engine_log(3, "%s: incomplete encoder weights", n.owner);
    return g;
  }
  const int64_t E = w.d_model;
  // A single window stays two-dimensional; ggml reports its third dimension as 1, which
  // self_attention reads as N.
  ggml_tensor *mel = n_windows == 1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w.n_mels, n_frames)
                                    : ggml_new_tensor_3d(ctx, GGML_TYPE_F32, w.n_mels, n_frames, n_windows);
  ggml_set_input(mel);
  tap(mel, n.mel_in);
  ggml_tensor *x = tap(conv_gelu(ctx, mel, w.conv1_w, w.conv1_b, 1), n.conv1);
  x = tap(conv_gelu(ctx, x, w.conv2_w, w.conv2_b, 2), n.conv2);
  // Shorter inputs use the first T rows of the position table through a view, without copying:
  // 2000 frames need 1000 rows. At full length the weight itself is used and is not tapped, which
  // would rename it.
  ggml_tensor *pos = w.pos_emb->ne[1] == T ? w.pos_emb : ggml_view_2d(ctx, w.pos_emb, E, T, w.pos_emb->nb[1], 0);
  if (pos != w.pos_emb) tap(pos, n.pos_emb);
  // The positions have no window dimension, so the addition repeats them for each window.
  x = tap(ggml_add(ctx, x, pos), n.embed);
  g.block_outs.reserve(w.blocks->size());
  for (size_t i = 0; i < w.blocks->size(); ++i) {
    const EncoderBlock &b = (*w.blocks)[i];
    // The norm is applied to the input of each sub-step while the residual adds the unnormalised
    // x, here and again for the feed-forward part.
    ggml_tensor *h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    x = ggml_add(ctx, x, self_attention(ctx, h, b, w.n_heads, flash));
    h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    h = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
    x = ggml_add(ctx, x, h);
    char name[64];
    // n.block serves as the format string and must contain one integer conversion for the block
    // index.
    std::snprintf(name, sizeof name, n.block, static_cast<int>(i));
    g.block_outs.push_back(tap(x, name));
  }
  ggml_tensor *y = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
  ggml_set_name(y, n.final_out);
  ggml_set_output(y);
  // Room for up to 8192 nodes, without gradients.
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "%s: ggml_new_graph_custom failed", n.owner);
    return EncoderGraph{};
  }
  ggml_build_forward_expand(graph, y);
  g.mel_in = mel;
  g.pos_emb = pos;
  // These lookups go by name, so the names in n must differ from each other and from other tensors
  // in ctx; otherwise an earlier tensor would be returned.
  g.embed_out = ggml_get_tensor(ctx, n.embed);
  g.conv1_out = ggml_get_tensor(ctx, n.conv1);
  g.conv2_out = ggml_get_tensor(ctx, n.conv2);
  g.first_block = g.block_outs.empty() ? nullptr : g.block_outs.front();
  g.last_block = g.block_outs.empty() ? nullptr : g.block_outs.back();
  g.final_out = y;
  g.out = y;
  g.graph = graph;
  return g;
}

}  // namespace sonaro::audio_encoder
