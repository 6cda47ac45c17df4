/*
 * Builds the ggml compute graphs for a conformer encoder and a transformer decoder that works from
 * key/value caches. Weights enter through encoder_desc and decoder_desc, and the KvCache is the
 * state the decoder graphs share. A cross graph first turns encoder output into per-layer cross
 * keys and values; the multi-token graph and the step graphs then write self-attention rows and
 * read both regions. The builders only lay out nodes: the caller fills the named inputs, runs the
 * graph and tracks the position. A builder that refuses its arguments returns a record whose graph
 * is null.
 */
#include "blocks/enc_dec.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "blocks/causal_lm.h"
#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/teardown.h"
#include "dump/dump.h"

namespace sonaro::enc_dec {

namespace {

using graph_detail::linear;

// The input flag makes the graph allocator place the tensor before the nodes run, so the caller
// can upload data ahead of a compute. It does not protect the contents afterwards: that memory may
// be reused once the last reader has run.
ggml_tensor *input(ggml_context *ctx, ggml_type type, const char *name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                   int64_t ne3 = 1) {
  ggml_tensor *t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The output flag keeps the allocator from giving this tensor's memory to later nodes, so its
// values can still be read after the compute. The name is overwritten, so calling this twice on
// one tensor leaves the second name.
ggml_tensor *output(ggml_tensor *t, const char *name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
  return t;
}

size_t elem(const ggml_tensor *t) { return ggml_element_size(t); }

// Zero heads yields 0 instead of a division by zero. d_model must be a multiple of n_heads,
// because as_heads reshapes rows of d_model into n_heads pieces of this size: 1024 over 8 heads
// gives 128.
int head_dim_of(const DecoderDesc &w) { return w.n_heads > 0 ? w.d_model / w.n_heads : 0; }
// A head_pad at or below the real head width has no effect. With d_model 160 and 8 heads the head
// width is 20; head_pad 32 widens it to 32, head_pad 16 leaves 20.
int padded_of(const DecoderDesc &w) { return std::max(w.head_pad, head_dim_of(w)); }

// x [d, n] as heads [width, H, n]: rotated at `pos` when the layer rotates and `pos` is
// given, zero-padded to the padded width.
ggml_tensor *as_heads(ggml_context *ctx, ggml_tensor *x, const DecoderDesc &w, ggml_tensor *pos) {
  // Rotation comes before padding, so the rotary step sees just the real head values and the added
  // lanes stay zero.
  const int hd = head_dim_of(w), hp = padded_of(w);
  ggml_tensor *h = ggml_reshape_3d(ctx, x, hd, w.n_heads, x->ne[1]);
  // ggml's rope takes one position per index of the third dimension, which is why x is shaped [hd,
  // H, n] first and why pos needs n entries.
  if (pos != nullptr && w.n_rot > 0)
    h = ggml_rope_ext(ctx, h, pos, nullptr, w.n_rot, 0, 0, w.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  if (hp > hd) h = widen_rows(ctx, h, hp);
  return h;
}

// Cache rows of x [d, n]: as_heads joined back into rows of the cache's width.
ggml_tensor *cache_rows(ggml_context *ctx, ggml_tensor *x, const DecoderDesc &w, ggml_tensor *pos) {
  // With neither padding nor rotation the projected rows already have the cache's layout, so no
  // nodes are added.
  if (padded_of(w) == head_dim_of(w) && (pos == nullptr || w.n_rot == 0)) return x;
  ggml_tensor *h = as_heads(ctx, x, w, pos);
  return ggml_reshape_2d(ctx, h, h->ne[0] * h->ne[1], h->ne[2]);
}

// Queries [width, H, n]; K, V views [width, n_kv, H] of one layer's cache region.
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, int hd,
                    bool flash) {
  // Moves the heads behind the queries, [width, H, n] to [width, n, H], to line up with the cache
  // views, whose third dimension is the head.
  return multi_head_attention(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), k, v, mask, hd, flash);
}

// Views a cache region as [width, rows, H] without copying. A cache row holds its heads side by
// side, so the step between rows is the full row and the step between heads is just one head
// width: with width 64 and row 512, head 3 of row 2 starts 2 * 512 + 3 * 64 = 1216 elements after
// first_elem. The view is not contiguous in memory.
ggml_tensor *cache_view(ggml_context *ctx, ggml_tensor *cache, int width, int64_t rows, int H, int row,
                        size_t first_elem) {
  const size_t es = elem(cache);
  return ggml_view_3d(ctx, cache, width, rows, H, static_cast<size_t>(row) * es, static_cast<size_t>(width) * es,
                      first_elem * es);
}

// Returns the feed-forward result without the residual; callers add x themselves. The gate takes
// precedence over the relu flag.
ggml_tensor *ffn(ggml_context *ctx, ggml_tensor *x, const DecoderLayerWeights &l, const DecoderDesc &info) {
  ggml_tensor *h = layer_norm(ctx, x, l.norm3_w, l.norm3_b);
  h = linear(ctx, h, l.ffn_up_w, l.ffn_up_b);
  // The swapped SwiGLU splits each row in two and multiplies the first half by the SiLU of the
  // second, so the up projection must give twice the width that ffn_down_w takes.
  if (info.gated_ffn > 0) h = ggml_swiglu_swapped(ctx, h);
  else h = info.relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
  return linear(ctx, h, l.ffn_down_w, l.ffn_down_b);
}

ggml_tensor *embed(ggml_context *ctx, const DecoderDesc &w, ggml_tensor *tokens, ggml_tensor *positions,
                   DecoderGraph *rec) {
  // rec doubles as the switch for recording: the multi-token graph passes its record and gets
  // taps, the step graphs pass null and get no extra output tensors.
  ggml_tensor *te = ggml_get_rows(ctx, w.token_embedding, tokens);
  if (rec != nullptr) rec->tap_token_emb = output(te, "dec.token_emb");
  if (w.pos_enc == nullptr) {
    // Positions enter through the rotary self-attention alone. The scale by 1 (the
    // same values) exists only as the dumps' tap; step graphs go without it.
    if (rec == nullptr) return te;
    ggml_tensor *x = ggml_scale(ctx, te, 1.0f);
    if (rec != nullptr) rec->tap_embed_sum = output(x, "dec.embed_sum");
    return x;
  }
  // Learned or stored position vectors are looked up by row, so position ids must stay below the
  // row count of pos_enc. Token and position vectors are summed before the norm.
  ggml_tensor *pe = ggml_get_rows(ctx, w.pos_enc, positions);
  if (rec != nullptr) rec->tap_pos_emb = output(pe, "dec.pos_emb");
  ggml_tensor *x = layer_norm(ctx, ggml_add(ctx, te, pe), w.embed_norm_w, w.embed_norm_b);
  if (rec != nullptr) rec->tap_embed_norm = output(x, "dec.embed_norm");
  return x;
}

// The head over x; `tap` (when given) receives its input under "dec.out_before_head".
ggml_tensor *head(ggml_context *ctx, const DecoderDesc &w, ggml_tensor *x, ggml_tensor **tap = nullptr) {
  // Without a separate head matrix the token embedding is used as the output projection, so both
  // ends of the decoder share one tensor.
  ggml_tensor *hw = w.head_w != nullptr ? w.head_w : w.token_embedding;
  ggml_tensor *normed = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
  // The tap is taken before or after the final norm depending on the descriptor; the logits come
  // from the normed tensor in either case.
  if (tap != nullptr) *tap = name_tensor(w.normed_head_input_tap ? normed : x, "dec.out_before_head");
  return linear(ctx, normed, hw, w.head_b);
}

// A descriptor without layers reads as an empty list, so the layer loops simply do not run. The
// fallback is static because a reference to it is returned.
const std::vector<DecoderLayerWeights> &layers_of(const DecoderDesc &info) {
  static const std::vector<DecoderLayerWeights> kNone;
  return info.layers != nullptr ? *info.layers : kNone;
}

// Picks the first, middle and last layer: with L = 12 these are 0, 6 and 11. The bound on l comes
// first because the result decides writes into the record's tap arrays, which are indexed by
// layer.
bool taps_layer(int l, int L) { return l < kMaxLayerTaps && (l == 0 || l == L / 2 || l == L - 1); }

}  // namespace

// Maps one block's weights onto the field names conformer::build_layer takes. build_encoder_graph
// calls this once per block, so a weight added to the block has to be mapped here before a layer
// can see it.
conformer::LayerWeights layer_weights(const EncoderBlockWeights &b) {
  conformer::LayerWeights l;
  l.ff1_norm_w = b.norm_ff1_w;
  l.ff1_norm_b = b.norm_ff1_b;
  l.ff1_w1 = b.ff1_linear1_w;
  l.ff1_b1 = b.ff1_linear1_b;
  l.ff1_w2 = b.ff1_linear2_w;
  l.ff1_b2 = b.ff1_linear2_b;
  l.att_norm_w = b.norm_attn_w;
  l.att_norm_b = b.norm_attn_b;
  l.q_w = b.linear_q_w;
  l.q_b = b.linear_q_b;
  l.k_w = b.linear_k_w;
  l.k_b = b.linear_k_b;
  l.v_w = b.linear_v_w;
  l.v_b = b.linear_v_b;
  l.out_w = b.linear_out_w;
  l.out_b = b.linear_out_b;
  l.pos_w = b.linear_pos_w;
  l.pos_bias_u = b.pos_bias_u;
  l.pos_bias_v = b.pos_bias_v;
  l.conv_norm_w = b.norm_conv_w;
  l.conv_norm_b = b.norm_conv_b;
  l.pw1_w = b.pointwise1_w;
  l.pw1_b = b.pointwise1_b;
  l.dw_w = b.depthwise_w;
  l.dw_b = b.depthwise_b;
  l.pw2_w = b.pointwise2_w;
  l.pw2_b = b.pointwise2_b;
  l.bn_scale = b.bn_scale;
  l.bn_shift = b.bn_shift;
  l.conv_ln_w = b.bn_w;  // a layer-norm convolution module names its norm conv.bn
  l.conv_ln_b = b.bn_b;
  l.ff2_norm_w = b.norm_ff2_w;
  l.ff2_norm_b = b.norm_ff2_b;
  l.ff2_w1 = b.ff2_linear1_w;
  l.ff2_b1 = b.ff2_linear1_b;
  l.ff2_w2 = b.ff2_linear2_w;
  l.ff2_b2 = b.ff2_linear2_b;
  l.out_norm_w = b.norm_out_w;
  l.out_norm_b = b.norm_out_b;
  return l;
}

// Elements in one cache row. It equals d_model when heads are not padded, and grows with padding:
// 8 heads of 20 padded to 32 give 256 instead of 160. The cache must be allocated with this same
// width, since the builders derive their offsets from it.
int32_t cache_row_width(const DecoderDesc &info) { return info.n_heads * padded_of(info); }

// Scaled dot-product attention over q [width, n, H] and k, v [width, n_kv, H], returning joined
// heads [hd * H, n] ready for the output projection. The fused and the spelled-out path both
// arrive at [width, H, n], so the code after them is shared.
ggml_tensor *multi_head_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                                  int hd, bool flash) {
  // The scale uses the real head width even when the heads are padded: zero lanes add nothing to
  // the dot products, so scaling by the padded width would change the attention weights.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const int64_t width = v->ne[0], n = q->ne[1], H = q->ne[2];
  ggml_tensor *o;  // [width, H, n]
  if (flash) {
    o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  } else {
    // Scores come out as [n_kv, n, H]. F32 precision is requested for this product and for the
    // fused op, as half precision can overflow on large scores.
    ggml_tensor *kq = ggml_mul_mat(ctx, k, q);
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so the values are turned to
    // [n_kv, width, H] to be weighted across cache positions. The last permute puts the heads next
    // to each other again.
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));
  }
  // Drops the padding lanes, which hold zeros because the values were zero-padded. The copy is
  // needed since the cut view has gaps between heads and the reshape below wants contiguous data.
  if (width > hd) o = ggml_cont(ctx, ggml_view_3d(ctx, o, hd, H, n, o->nb[1], o->nb[2], 0));
  return ggml_reshape_2d(ctx, o, static_cast<int64_t>(hd) * H, n);
}

// Rounds up to the next multiple of 16: 20 becomes (20 + 15) / 16 * 16 = 32, while 64 stays 64.
// Values below 1 pass through unchanged.
int32_t tiled_head_width(int32_t width) { return width < 1 ? width : (width + 15) / 16 * 16; }

// Predicts the number of encoder frames for F input frames; non-positive arguments give 0.
int32_t encoder_frames(int32_t F, int32_t factor) {
  if (F < 1 || factor < 1) return 0;
  if (factor == 1) return F;
  if ((factor & (factor - 1)) == 0) {
    // A power of two is applied as repeated halvings that each round up, one per stride-2 stage.
    // For F = 100 and factor 8 this goes 100, 50, 25, 13, where a single floor division would give
    // 12.
    for (int32_t f = factor; f > 1; f >>= 1) F = (F - 1) / 2 + 1;
    return F;
  }
  return F / factor;
}

// Fills count rows of sinusoidal position values, starting at position first and going down by one
// per row. Sine sits in even columns and cosine in odd ones. Both vectors are resized here, so
// callers can reuse them between calls.
void fill_position_rows(int32_t D, int64_t first, int64_t count, std::vector<float> &table, std::vector<float> &inv_freq) {
  // The tables are zeroed before the early return, so a count below 1 leaves an empty table, and
  // with an odd D the last column, which has no sine and cosine pair, stays 0.
  table.assign(static_cast<size_t>(D) * static_cast<size_t>(count > 0 ? count : 0), 0.0f);
  inv_freq.assign(static_cast<size_t>(D / 2), 0.0f);
  if (D < 2 || count < 1) return;
  // The constant is ln(10000), so entry k is 10000^(-2k/D). For D = 4 the two frequencies are 1
  // and about 0.01.
  for (int32_t k = 0; k < D / 2; ++k) inv_freq[k] = std::exp(static_cast<float>(2 * k) * (-9.2103405f / D));
  for (int64_t r = 0; r < count; ++r) {
    // Positions descend and may go negative: first = 2 with five rows gives 2, 1, 0, -1, -2.
    const float p = static_cast<float>(first - r);
    float *row = table.data() + r * D;
    for (int32_t k = 0; k < D / 2; ++k) {
      row[2 * k] = std::sin(p * inv_freq[k]);
      row[2 * k + 1] = std::cos(p * inv_freq[k]);
    }
  }
}

// Covers the relative offsets between T frames, from T - 1 down to -(T - 1). The result has the
// [D, 2T - 1] shape of the encoder graph's pos_emb.in. The 64-bit arithmetic keeps 2T - 1 from
// overflowing.
void fill_position_table(int32_t D, int32_t T, std::vector<float> &table, std::vector<float> &inv_freq) {
  fill_position_rows(D, static_cast<int64_t>(T) - 1, 2ll * T - 1, table, inv_freq);
}

// The descriptor keeps a pointer to w.blocks, not a copy, so w must stay alive and in place as
// long as the descriptor is used.
EncoderDesc encoder_desc(const EncoderWeights &w, const EncoderHParams &hp, int32_t num_mels) {
  EncoderDesc e;
  e.pre = w.pre;
  e.blocks = &w.blocks;
  e.proj_w = w.proj_w;
  e.proj_b = w.proj_b;
  e.d_model = hp.enc_d_model;
  e.n_heads = hp.enc_n_heads;
  e.conv_kernel = hp.conv_kernel;
  e.subsampling_factor = hp.subsampling_factor;
  e.num_mels = num_mels;
  return e;
}

// Like encoder_desc, this points into w.layers, and it also keeps the owner pointer for log
// messages; both must outlive the descriptor. A null head_w makes head() fall back to the token
// embedding. Fields not set here, such as head padding, rotation and the tap options, keep their
// defaults until the caller changes them.
DecoderDesc decoder_desc(const DecoderWeights &w, ggml_tensor *head_w, int32_t d_model, int32_t n_heads, bool relu,
                         const char *owner) {
  DecoderDesc d;
  d.token_embedding = w.token_embedding;
  d.pos_enc = w.pos_enc;
  d.embed_norm_w = w.embed_norm_w;
  d.embed_norm_b = w.embed_norm_b;
  d.layers = &w.layers;
  d.final_norm_w = w.final_norm_w;
  d.final_norm_b = w.final_norm_b;
  d.head_w = head_w;
  d.head_b = w.head_b;
  d.d_model = d_model;
  d.n_heads = n_heads;
  d.relu = relu;
  d.owner = owner;
  return d;
}

// Lays out mel input, pre-encoder, conformer blocks and the optional projection. g.graph is set
// near the end, so after any earlier return the record may hold some tensors but no graph; callers
// should test g.graph rather than the tensors.
EncoderGraph build_encoder_graph(ggml_context *ctx, const EncoderDesc &info, const EncoderStyle &style,
                                 int n_mel_frames, int32_t kv_type, bool flash, const char *backend_name) {
  EncoderGraph g{};
  const char *owner = style.owner;
  const bool direct_pw = use_direct_pointwise(backend_name);
  const bool direct_dw = env_switch("SONARO_CONV_DIRECT_DW", "SONARO_CONV_NO_DIRECT_DW", style.direct_dw_default);
  if (ctx == nullptr || n_mel_frames < 1) {
    engine_log(3, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", owner, static_cast<void *>(ctx), n_mel_frames);
    return g;
  }
  if (info.subsampling_factor != 8 || info.num_mels != 128) {
    engine_log(3, "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", owner,
               info.subsampling_factor, info.num_mels);
    return g;
  }
  g.mel_in = input(ctx, GGML_TYPE_F32, "mel.in", n_mel_frames, 128);
  g.tap_mel = g.mel_in;
  conformer::PreEncodeConfig pre_cfg{};
  // Direct depthwise convolution in the pre-encoder needs both the style's consent and the switch;
  // the conformer blocks below follow the switch alone.
  pre_cfg.subsampling_direct_depthwise = style.pre_encode_direct_dw && direct_dw;
  ggml_tensor *x = conformer::pre_encode(ctx, info.pre, g.mel_in, pre_cfg, "enc.pre_encode", owner, nullptr);
  if (x == nullptr) return g;
  g.tap_pre_encode = name_tensor(x, "enc.pre_encode.out");
  dump_mark_output(x);
  // The frame count is read from the built tensor rather than computed, so the position input
  // always matches what the pre-encoder produces.
  const int64_t T = x->ne[1];
  const int32_t D = info.d_model;
  static const std::vector<EncoderBlockWeights> kNoBlocks;
  const std::vector<EncoderBlockWeights> &blocks = info.blocks != nullptr ? *info.blocks : kNoBlocks;
  // Only the blocks read relative positions. Without blocks pos_in stays null, and a caller must
  // not upload to it.
  if (!blocks.empty()) {
    g.pos_in = input(ctx, GGML_TYPE_F32, "pos_emb.in", D, 2 * T - 1);
    g.tap_pos = g.pos_in;
  }
  conformer::LayerConfig cfg;
  cfg.d_model = D;
  cfg.n_heads = info.n_heads;
  cfg.conv_kernel = info.conv_kernel;
  cfg.flash_kv_type = kv_type;
  cfg.flash = flash;
  cfg.switches.direct_pointwise = direct_pw;
  cfg.switches.direct_depthwise = direct_dw;
  cfg.att_left = -1;
  cfg.att_right = -1;
  cfg.conv_pad_left = -1;
  cfg.conv_pad_right = -1;
  cfg.conv_norm = 0;
  // For 17 blocks the middle is 8 with offset 0 and 7 with offset -1. For 2 blocks and offset -1
  // it would be block 0, so no middle tap is made.
  const int64_t n_blocks = static_cast<int64_t>(blocks.size());
  // A middle tap moved below n / 2 exists only when it is not block 0.
  const int64_t mid = n_blocks / 2 + style.mid_offset;
  const bool has_mid = mid >= 0 && (style.mid_offset == 0 || mid >= 1);
  for (int64_t i = 0; i < n_blocks; ++i) {
    x = conformer::build_layer(ctx, x, g.pos_in, layer_weights(blocks[static_cast<size_t>(i)]), cfg, nullptr);
    if (x == nullptr) return g;
    std::string name;
    if (i == 0) {
      g.tap_block0 = name_tensor(x, "enc.block.0.out");
      dump_mark_output(x);
    }
    if ((has_mid && i == mid) || i + 1 == n_blocks) {
      // Block 0 was already named above. In a very short stack the middle or last tap can
      // therefore point at the same tensor as tap_block0.
      if (i != 0) {
        name = "enc.block." + std::to_string(i) + ".out";
        name_tensor(x, name.c_str());
        dump_mark_output(x);
      }
      if (has_mid && i == mid) g.tap_block_mid = x;
      if (i + 1 == n_blocks) g.tap_block_last = x;
    }
  }
  if (n_blocks > 0) x = ggml_cont(ctx, x);
  // The transposed form is a separate copy beside the main path; otherwise the native tap is the
  // encoder's own output tensor.
  if (style.native_transposed) {
    g.tap_native = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), style.native_name);
    dump_mark_output(g.tap_native);
  } else {
    g.tap_native = name_tensor(x, style.native_name);
  }
  if (info.proj_w != nullptr) {
    x = linear(ctx, x, info.proj_w, info.proj_b);
    dump_mark_output(g.tap_native);
  }
  // The copy gives the final output a tensor of its own. Without it, when there is no projection
  // or transpose, naming the output would rename the native tap.
  x = ggml_cont(ctx, x);
  g.output = output(x, style.final_name);
  g.tap_final = g.output;
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    engine_log(3, "%s encoder: ggml_new_graph_custom failed", owner);
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  // Nothing on the path to g.output reads the transposed copy, so it has to be added to the graph
  // explicitly or it would never be computed.
  if (style.native_transposed) ggml_build_forward_expand(g.graph, g.tap_native);
  return g;
}

namespace {

// The four cache tensors of n_seq sequences in one cleared buffer; false (everything
// made freed) when the context or the buffer cannot be had.
bool make_cache(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                int32_t n_seq, ggml_type type, const char *owner) {
  // A null owner silences the failure messages; the batched init uses this.
  const bool log = owner != nullptr;
  // The context holds four tensor headers and no data, because its no_alloc flag is set. The data
  // lives in the backend buffer allocated below. Any handles already in the cache are overwritten,
  // so an old cache has to be freed first.
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  cache.ctx = ggml_init(ip);
  if (cache.ctx == nullptr) {
    if (log) engine_log(3, "%s kv_cache: ggml_init failed", owner);
    return false;
  }
  // The widening cast comes first so that the whole product is computed in 64 bits. d is the cache
  // row width in elements, as given by cache_row_width, not necessarily d_model.
  const int64_t self_n = static_cast<int64_t>(n_ctx) * L * d * n_seq, cross_n = static_cast<int64_t>(L) * d * T_enc * n_seq;
  ggml_tensor **slots[] = {&cache.self_k, &cache.self_v, &cache.cross_k, &cache.cross_v};
  const char *names[] = {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
  for (int i = 0; i < 4; ++i) {
    *slots[i] = ggml_new_tensor_1d(cache.ctx, type, i < 2 ? self_n : cross_n);
    ggml_set_name(*slots[i], names[i]);
  }
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    if (log) engine_log(3, "%s kv_cache: buffer alloc failed", owner);
    ggml_free(cache.ctx);
    cache = KvCache{};
    return false;
  }
  // Zero pages handed back to the system: only the rows a run writes become resident.
  causal_lm::kv_clear(cache.buffer);
  cache.n_ctx = n_ctx;
  cache.T_enc = T_enc;
  cache.n_seq = n_seq;
  // The graph builders take the cache as const and do not advance n_past; the caller passes the
  // position in and keeps count itself.
  cache.n_past = 0;
  cache.cross_ready = false;
  return true;
}

}  // namespace

// Here kv_type 0 means F32 and 1 means F16; other values are refused before anything is allocated.
bool kv_cache_init(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                   int32_t kv_type, const char *owner) {
  if (kv_type > 1 || kv_type < 0) {
    engine_log(3, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", owner, kv_type);
    return false;
  }
  const ggml_type type = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  if (!make_cache(cache, backend, n_ctx, T_enc, d, L, 1, type, owner)) return false;
  const double mb = static_cast<double>(ggml_nbytes(cache.self_k) * 2 + ggml_nbytes(cache.cross_k) * 2) / (1 << 20);
  engine_log(1, "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", owner,
             mb, ggml_type_name(type), n_ctx, L, T_enc, L);
  return true;
}

bool kv_cache_init_batched(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t L, int32_t n_seq, int32_t kv_type, const char *owner) {
  // One sequence or fewer takes the single-sequence path, with its logging and with n_seq recorded
  // as 1.
  if (n_seq <= 1) return kv_cache_init(cache, backend, n_ctx, T_enc, d, L, kv_type, owner);
  if (kv_type > 1 || kv_type < 0) {
    engine_log(3, "%s kv_cache(batched): unsupported kv_type", owner);
    return false;
  }
  return make_cache(cache, backend, n_ctx, T_enc, d, L, n_seq, kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16, nullptr);
}

// Session values are numbered one higher than the kv_type that kv_cache_init takes: 1 is F32 and 2
// is F16, and anything else leaves the choice automatic. The two numberings must not be mixed.
int32_t encoder_kv_type(int32_t session_kv_type) {
  return session_kv_type == 1 ? GGML_TYPE_F32 : session_kv_type == 2 ? GGML_TYPE_F16 : kEncoderKvAuto;
}

// Device buffers are skipped because t->data can be used as a host address only in a host buffer.
// Only the cross tensors are handled; the self-attention rows are left as they are.
void make_cross_resident(const KvCache &cache) {
  if (cache.buffer == nullptr || !ggml_backend_buffer_is_host(cache.buffer)) return;
  for (const ggml_tensor *t : {cache.cross_k, cache.cross_v}) make_resident(t->data, ggml_nbytes(t));
}

// Releases the data buffer and the tensor headers, then resets the record so no stale tensor
// pointers remain. Graphs built on this cache hold views into it and must not be run afterwards.
void kv_cache_free(KvCache &cache) {
  free_buffer_contained(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  cache = KvCache{};
}

// Stand-alone graph that projects uploaded encoder output into the cache. It has to be computed
// before a decoder graph reads the cross region, and T_enc may be shorter than the cache's
// capacity.
DecoderGraph build_cross_kv_graph(ggml_context *ctx, const DecoderDesc &w, const KvCache &cache, int T_enc) {
  const char *owner = w.owner;
  DecoderGraph g{};
  if (ctx == nullptr || T_enc < 1) {
    engine_log(3, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", owner, static_cast<void *>(ctx), T_enc);
    return g;
  }
  const int d = w.d_model;
  if (cache.cross_k == nullptr || cache.T_enc < T_enc) {
    engine_log(3, "%s cross_kv: the cache holds %d encoder frames, %d needed", owner, cache.T_enc, T_enc);
    return g;
  }
  g.encoder_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T_enc);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    engine_log(3, "%s cross_kv: ggml_new_graph_custom failed", owner);
    return g;
  }
  append_cross_kv(ctx, g.graph, w, cache, g.encoder_out, T_enc);
  return g;
}

// Adds the cross projection to an existing graph, so encoder_out may be an input or a tensor
// computed earlier in that graph. A shape mismatch returns false before any node is added.
bool append_cross_kv(ggml_context *ctx, ggml_cgraph *graph, const DecoderDesc &w, const KvCache &cache,
                     ggml_tensor *encoder_out, int T_enc) {
  const int dc = cache_row_width(w);
  if (ctx == nullptr || graph == nullptr || encoder_out == nullptr || T_enc < 1 || cache.cross_k == nullptr ||
      cache.T_enc < T_enc || encoder_out->ne[0] != w.d_model || encoder_out->ne[1] != T_enc) {
    engine_log(3, "%s cross_kv: %d encoder frames do not fit the cache's %d", w.owner, T_enc, cache.T_enc);
    return false;
  }
  const size_t n = static_cast<size_t>(T_enc) * dc;
  for (size_t l = 0; l < layers_of(w).size(); ++l) {
    const DecoderLayerWeights &lw = layers_of(w)[l];
    // Cross keys and values carry no rotation, hence the null position; padding still applies so
    // that they match the padded queries.
    ggml_tensor *k = cache_rows(ctx, linear(ctx, encoder_out, lw.cross_k_w, lw.cross_k_b), w, nullptr);
    ggml_tensor *v = cache_rows(ctx, linear(ctx, encoder_out, lw.cross_v_w, lw.cross_v_b), w, nullptr);
    // Layers are spaced by the cache's capacity, not by the current length, and cross_attention
    // uses the same spacing. With capacity 375 and T_enc 300, layer 2 starts at row 750 and fills
    // rows 750 to 1049.
    const size_t off = l * static_cast<size_t>(cache.T_enc) * dc;
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, off * elem(cache.cross_k))));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, off * elem(cache.cross_v))));
  }
  return true;
}

// Fills the cross region for n_seq sequences at once, stored by layer, then sequence, then frame.
// The length and the sequence count must equal the cache's exactly, because both enter the
// strides. Refusals here are silent, so the caller has to check g.graph.
DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const DecoderDesc &w, const KvCache &cache,
                                          int T_enc_max, int n_seq) {
  DecoderGraph g{};
  if (ctx == nullptr || T_enc_max < 1 || n_seq < 1 || cache.cross_k == nullptr || cache.T_enc != T_enc_max ||
      cache.n_seq != n_seq)
    return g;
  const int d = w.d_model, dc = cache_row_width(w);
  g.encoder_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T_enc_max, n_seq);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) return g;
  for (size_t l = 0; l < layers_of(w).size(); ++l) {
    const DecoderLayerWeights &lw = layers_of(w)[l];
    auto rows = [&](ggml_tensor *x) {
      // cache_rows takes a flat list of rows, so frames and sequences are merged into one
      // dimension and split again afterwards.
      x = cache_rows(ctx, ggml_reshape_2d(ctx, x, d, static_cast<int64_t>(T_enc_max) * n_seq), w, nullptr);
      return ggml_reshape_3d(ctx, x, dc, T_enc_max, n_seq);
    };
    ggml_tensor *k = rows(linear(ctx, g.encoder_out, lw.cross_k_w, lw.cross_k_b));
    ggml_tensor *v = rows(linear(ctx, g.encoder_out, lw.cross_v_w, lw.cross_v_b));
    const size_t es = elem(cache.cross_k);
    const size_t off = l * static_cast<size_t>(n_seq) * T_enc_max * dc * es;
    ggml_tensor *kv = ggml_view_3d(ctx, cache.cross_k, dc, T_enc_max, n_seq, dc * es, static_cast<size_t>(dc) * T_enc_max * es, off);
    ggml_tensor *vv = ggml_view_3d(ctx, cache.cross_v, dc, T_enc_max, n_seq, dc * es, static_cast<size_t>(dc) * T_enc_max * es, off);
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, kv));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, vv));
  }
  return g;
}

namespace {

ggml_tensor *cross_attention(ggml_context *ctx, ggml_tensor *x, const KvCache &cache, const DecoderDesc &w,
                             const DecoderLayerWeights &lw, int layer, int T_enc, bool flash) {
  const int hd = head_dim_of(w), hp = padded_of(w), dc = cache_row_width(w);
  ggml_tensor *q = as_heads(ctx, linear(ctx, x, lw.cross_q_w, lw.cross_q_b), w, nullptr);
  // Offsets use the cache's capacity while the views below expose only T_enc rows. That keeps
  // stale or unwritten frames out of the attention, which is why no mask is passed.
  const size_t first = static_cast<size_t>(layer) * cache.T_enc * dc;
  ggml_tensor *k = cache_view(ctx, cache.cross_k, hp, T_enc, w.n_heads, dc, first);
  ggml_tensor *v = cache_view(ctx, cache.cross_v, hp, T_enc, w.n_heads, dc, first);
  return linear(ctx, attend(ctx, q, k, v, nullptr, hd, flash), lw.cross_o_w, lw.cross_o_b);
}

}  // namespace

// Form for callers without a descriptor. Only the width, the head count and the four weights are
// filled in, so padding follows DecoderDesc's default and the cache must have been laid out the
// same way.
ggml_tensor *cross_attention(ggml_context *ctx, ggml_tensor *x, const KvCache &cache, ggml_tensor *wq,
                             ggml_tensor *bq, ggml_tensor *wo, ggml_tensor *bo, int H, int d, int layer, int T_enc,
                             bool flash) {
  DecoderDesc w;
  w.d_model = d;
  w.n_heads = H;
  DecoderLayerWeights lw;
  lw.cross_q_w = wq;
  lw.cross_q_b = bq;
  lw.cross_o_w = wo;
  lw.cross_o_b = bo;
  return cross_attention(ctx, x, cache, w, lw, layer, T_enc, flash);
}

// Runs n_tokens tokens starting at cache position n_past, for instance a whole prompt at position
// 0. The position is fixed in the view offsets, so the graph is valid for just this n_past and
// n_tokens; build_step_graph avoids that limit.
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const DecoderDesc &w, const KvCache &cache, int n_tokens,
                                    int n_past, int T_enc, bool argmax_mode, bool flash) {
  const char *owner = w.owner;
  DecoderGraph g{};
  if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
    engine_log(3, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", owner, static_cast<void *>(ctx), n_tokens,
               T_enc);
    return g;
  }
  const int H = w.n_heads, hd = head_dim_of(w), hp = padded_of(w), dc = cache_row_width(w);
  const int L = static_cast<int>(layers_of(w).size());
  const int n_kv = n_past + n_tokens;
  if (cache.self_k == nullptr || n_past < 0 || n_kv > cache.n_ctx || T_enc > cache.T_enc) {
    engine_log(3, "%s decoder_kv: %d positions at %d do not fit the %d-position cache", owner, n_tokens, n_past,
               cache.n_ctx);
    return g;
  }
  g.token_ids = input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
  g.pos_ids = input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
  ggml_tensor *x = embed(ctx, w, g.token_ids, g.pos_ids, &g);
  ggml_tensor *mask = nullptr;
  // A single token may attend to every row in its n_kv view, so it needs no mask. For more tokens
  // the caller fills [n_kv, n_tokens] with values that are added to the scores: 0 to allow,
  // negative infinity to hide later tokens.
  if (n_tokens != 1) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv, n_tokens);
    // The caller fills plain F32 values, and the cast gives the attention op the F16 mask it works
    // with.
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "%s decoder_kv: ggml_new_graph_custom failed", owner);
    return g;
  }
  for (int l = 0; l < L; ++l) {
    const DecoderLayerWeights &lw = layers_of(w)[static_cast<size_t>(l)];
    ggml_tensor *h = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    ggml_tensor *q = as_heads(ctx, linear(ctx, h, lw.self_q_w, lw.self_q_b), w, g.pos_ids);
    ggml_tensor *k = cache_rows(ctx, linear(ctx, h, lw.self_k_w, lw.self_k_b), w, g.pos_ids);
    // Values are stored without rotation; only queries and keys carry the position.
    ggml_tensor *v = cache_rows(ctx, linear(ctx, h, lw.self_v_w, lw.self_v_b), w, nullptr);
    const size_t layer0 = static_cast<size_t>(l) * cache.n_ctx * dc;
    // Row p of layer l lies at (l * n_ctx + p) * dc. With n_ctx 448, dc 512, layer 1 and n_past 4
    // this is 452 * 512 = 231424 elements.
    const size_t at = (layer0 + static_cast<size_t>(n_past) * dc);
    const size_t n = static_cast<size_t>(n_tokens) * dc;
    // The copies are put into the graph before the attention that reads them. The views below come
    // from the cache tensor and not from the copy, so ggml sees no dependency between the two;
    // expansion order alone makes the write happen first.
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, n, at * elem(cache.self_k))));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, n, at * elem(cache.self_v))));
    // Starts at the layer's first row and spans the past plus the new tokens, so the rows just
    // written are included.
    ggml_tensor *kc = cache_view(ctx, cache.self_k, hp, n_kv, H, dc, layer0);
    ggml_tensor *vc = cache_view(ctx, cache.self_v, hp, n_kv, H, dc, layer0);
    ggml_tensor *a = linear(ctx, attend(ctx, q, kc, vc, mask, hd, flash), lw.self_o_w, lw.self_o_b);
    // Block taps replace the per-part taps, so a record holds one kind or the other.
    const bool tap = !w.block_taps && taps_layer(l, L);
    std::string name;
    if (tap) {
      name = "dec.layer." + std::to_string(l) + ".self_attn.out";
      g.tap_self_attn[l] = output(a, name.c_str());
    }
    ggml_tensor *x1 = ggml_add(ctx, x, a);
    ggml_tensor *c = cross_attention(ctx, layer_norm(ctx, x1, lw.norm2_w, lw.norm2_b), cache, w, lw, l, T_enc, flash);
    if (tap) {
      name = "dec.layer." + std::to_string(l) + ".cross_attn.out";
      g.tap_cross_attn[l] = output(c, name.c_str());
    }
    ggml_tensor *x2 = ggml_add(ctx, x1, c);
    ggml_tensor *f = ffn(ctx, x2, lw, w);
    if (tap) {
      name = "dec.layer." + std::to_string(l) + ".ffn.out";
      g.tap_ffn[l] = output(f, name.c_str());
    }
    x = ggml_add(ctx, x2, f);
    if (w.block_taps) {
      // Every block output stays a graph output; the first 64 are kept in the record.
      name = "dec.block." + std::to_string(l) + ".out";
      output(x, name.c_str());
      ggml_build_forward_expand(g.graph, x);
      if (l < kMaxLayerTaps) g.tap_block[l] = x;
    }
  }
  ggml_tensor *logits = head(ctx, w, x, &g.out_before_head);
  g.logits_raw = output(logits, "dec.logits_raw");
  if (argmax_mode) {
    // Here logits and logits_raw are one tensor, and setting the name replaces the earlier one, so
    // a lookup by name finds only dec.logits.
    g.logits = g.logits_raw;
    ggml_set_name(g.logits, "dec.logits");
    ggml_tensor *last = logits;
    // Only the last token's row decides the next token: for four tokens the view starts three rows
    // in.
    if (n_tokens > 1)
      last = ggml_cont(ctx, ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1],
                                         static_cast<size_t>(n_tokens - 1) * logits->nb[1]));
    g.argmax = output(ggml_argmax(ctx, last), "dec.argmax");
    ggml_build_forward_expand(g.graph, g.argmax);
  } else if (w.log_softmax) {
    // The log-probabilities are new tensors, so logits_raw keeps the unnormalised scores in this
    // mode.
    g.logits = output(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
    ggml_build_forward_expand(g.graph, g.logits);
  } else {
    g.logits = output(logits, "dec.logits");
    ggml_build_forward_expand(g.graph, g.logits);
  }
  // Expanding a tensor that is already in the graph adds nothing, so this and the loop below just
  // make sure the outputs are present.
  ggml_build_forward_expand(g.graph, g.logits_raw);
  for (int l = 0; l < L && l < kMaxLayerTaps; ++l) {
    if (g.tap_self_attn[l] != nullptr) ggml_build_forward_expand(g.graph, g.tap_self_attn[l]);
  }
  return g;
}

// One-token graph of fixed shape that can be run again for each step without rebuilding. What
// changes between steps arrives through inputs: the token, its position, the cache row to write
// and the mask.
StepGraph build_step_graph(ggml_context *ctx, const DecoderDesc &w, const KvCache &cache, int max_n_kv, int T_enc,
                           bool flash) {
  const char *owner = w.owner;
  StepGraph g{};
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || T_enc < 1 || max_n_kv < 1) {
    engine_log(3, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", owner, max_n_kv, T_enc);
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    engine_log(3, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", owner, max_n_kv, cache.n_ctx);
    return g;
  }
  if (cache.self_k == nullptr || T_enc > cache.T_enc) return g;
  const int H = w.n_heads, hd = head_dim_of(w), hp = padded_of(w), dc = cache_row_width(w);
  const int L = static_cast<int>(layers_of(w).size());
  g.token_id = input(ctx, GGML_TYPE_I32, "step.token_id", 1);
  g.pos_id = input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  // The attention view spans max_n_kv rows however many are filled, so the mask must hide the
  // rest. After writing row 5 with max_n_kv 64, rows 0 to 5 stay open and 6 to 63 are closed.
  g.mask = input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "%s step: ggml_new_graph_custom failed", owner);
    return g;
  }
  ggml_tensor *x = embed(ctx, w, g.token_id, g.pos_id, nullptr);
  for (int l = 0; l < L; ++l) {
    const DecoderLayerWeights &lw = layers_of(w)[static_cast<size_t>(l)];
    ggml_tensor *h = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    ggml_tensor *q = as_heads(ctx, linear(ctx, h, lw.self_q_w, lw.self_q_b), w, g.pos_id);
    ggml_tensor *k = cache_rows(ctx, linear(ctx, h, lw.self_k_w, lw.self_k_b), w, g.pos_id);
    ggml_tensor *v = cache_rows(ctx, linear(ctx, h, lw.self_v_w, lw.self_v_b), w, nullptr);
    const size_t layer0 = static_cast<size_t>(l) * cache.n_ctx * dc;
    const size_t es = elem(cache.self_k);
    // Covers the layer's full n_ctx rows, so kv_idx counts rows from the start of the layer.
    // Because the row index is data and not an offset, the graph does not depend on the position.
    ggml_tensor *kd = ggml_view_2d(ctx, cache.self_k, dc, cache.n_ctx, dc * es, layer0 * es);
    ggml_tensor *vd = ggml_view_2d(ctx, cache.self_v, dc, cache.n_ctx, dc * es, layer0 * es);
    // As in the multi-token graph, the writes must be expanded before the attention, because the
    // cache views carry no dependency on them.
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, kd, k, g.kv_idx));
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, vd, v, g.kv_idx));
    ggml_tensor *kc = cache_view(ctx, cache.self_k, hp, max_n_kv, H, dc, layer0);
    ggml_tensor *vc = cache_view(ctx, cache.self_v, hp, max_n_kv, H, dc, layer0);
    ggml_tensor *a = linear(ctx, attend(ctx, q, kc, vc, g.mask, hd, flash), lw.self_o_w, lw.self_o_b);
    ggml_tensor *x1 = ggml_add(ctx, x, a);
    ggml_tensor *c = cross_attention(ctx, layer_norm(ctx, x1, lw.norm2_w, lw.norm2_b), cache, w, lw, l, T_enc, flash);
    ggml_tensor *x2 = ggml_add(ctx, x1, c);
    x = ggml_add(ctx, x2, ffn(ctx, x2, lw, w));
  }
  // Only the chosen token id is kept as an output; the step graph does not expose its logits.
  g.argmax = output(ggml_argmax(ctx, head(ctx, w, x)), "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// Advances n_seq sequences by one token each in a single run. Positions, cache rows and masks are
// given per sequence, so the sequences may stand at different lengths. Most refusals return
// silently, so g.graph must be checked.
BatchStepGraph build_step_graph_batched(ggml_context *ctx, const DecoderDesc &w, const KvCache &cache, int n_kv,
                                        int T_enc_max, int n_seq, bool flash) {
  const char *owner = w.owner;
  BatchStepGraph g{};
  g.n_kv = n_kv;
  g.n_seq = n_seq;
  if (ctx == nullptr || n_kv < 1 || T_enc_max < 1 || n_seq < 1) return g;
  if (!flash) {
    engine_log(3, "%s step(batched): requires flash path", owner);
    return g;
  }
  // The sequence count and the encoder length must equal the cache's, because they enter the
  // strides; n_kv may be smaller than n_ctx since rows are spaced by n_ctx.
  if (cache.self_k == nullptr || cache.n_seq != n_seq || n_kv > cache.n_ctx || T_enc_max != cache.T_enc) return g;
  const int H = w.n_heads, hd = head_dim_of(w), hp = padded_of(w), dc = cache_row_width(w);
  const int L = static_cast<int>(layers_of(w).size());
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  g.token_ids = input(ctx, GGML_TYPE_I32, "step.token_ids", n_seq);
  g.pos_ids = input(ctx, GGML_TYPE_I32, "step.pos_ids", n_seq);
  // One row index per sequence, in the second dimension, so that ggml_set_rows pairs index s with
  // sequence s.
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n_seq);
  // The sequence sits in the fourth dimension and the third is 1, so one mask is shared by a
  // sequence's heads.
  g.self_mask = input(ctx, GGML_TYPE_F16, "step.self_mask", n_kv, 1, 1, n_seq);
  // Sequences share one padded encoder length, so a shorter one needs its padding frames masked,
  // unlike the single-sequence graphs, which shorten the view instead.
  g.cross_mask = input(ctx, GGML_TYPE_F16, "step.cross_mask", T_enc_max, 1, 1, n_seq);
  // The cross mask is uploaded once per graph and read by every step: kept as an
  // output, its memory is not handed to other nodes after its last use in a compute.
  ggml_set_output(g.cross_mask);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) return g;
  ggml_tensor *x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr);  // [d, n_seq]
  // This element size also serves the value and cross offsets, as make_cache gives the four
  // tensors one type.
  const size_t es = elem(cache.self_k);
  auto heads_q = [&](ggml_tensor *q, ggml_tensor *pos) {  // [width, 1, H, n_seq]
    return ggml_cont(ctx, ggml_permute(ctx, as_heads(ctx, q, w, pos), 0, 2, 3, 1));
  };
  // The fused attention's [width, H, n_seq] result, cut back to the head width.
  auto merged = [&](ggml_tensor *o) {
    // Each sequence has just one query, so the result's query dimension is 1 and nb[2] is also the
    // step from one sequence to the next.
    if (hp > hd) o = ggml_cont(ctx, ggml_view_3d(ctx, o, hd, H, n_seq, o->nb[1], o->nb[2], 0));
    return ggml_reshape_2d(ctx, o, static_cast<int64_t>(hd) * H, n_seq);
  };
  for (int l = 0; l < L; ++l) {
    const DecoderLayerWeights &lw = layers_of(w)[static_cast<size_t>(l)];
    ggml_tensor *h = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    ggml_tensor *q = heads_q(linear(ctx, h, lw.self_q_w, lw.self_q_b), g.pos_ids);
    ggml_tensor *k = ggml_reshape_3d(ctx, cache_rows(ctx, linear(ctx, h, lw.self_k_w, lw.self_k_b), w, g.pos_ids), dc, 1, n_seq);
    ggml_tensor *v = ggml_reshape_3d(ctx, cache_rows(ctx, linear(ctx, h, lw.self_v_w, lw.self_v_b), w, nullptr), dc, 1, n_seq);
    // Byte offset of the layer. The region is ordered by layer, then sequence, then position: with
    // n_seq 4 and n_ctx 448, layer 1 starts at row 1792 and its sequence 2 at row 1792 + 896 =
    // 2688.
    const size_t layer0 = static_cast<size_t>(l) * n_seq * cache.n_ctx * dc * es;
    const size_t seq_stride = static_cast<size_t>(cache.n_ctx) * dc * es;
    ggml_tensor *kd = ggml_view_3d(ctx, cache.self_k, dc, cache.n_ctx, n_seq, dc * es, seq_stride, layer0);
    ggml_tensor *vd = ggml_view_3d(ctx, cache.self_v, dc, cache.n_ctx, n_seq, dc * es, seq_stride, layer0);
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, kd, k, g.kv_idx));
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, vd, v, g.kv_idx));
    // Same interleaved heads as cache_view, with the sequence as a fourth dimension: rows step by
    // dc, heads by hp, and sequences by a full n_ctx rows.
    ggml_tensor *kc = ggml_view_4d(ctx, cache.self_k, hp, n_kv, H, n_seq, dc * es, hp * es, seq_stride, layer0);
    ggml_tensor *vc = ggml_view_4d(ctx, cache.self_v, hp, n_kv, H, n_seq, dc * es, hp * es, seq_stride, layer0);
    ggml_tensor *o = ggml_flash_attn_ext(ctx, q, kc, vc, g.self_mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    ggml_tensor *a = linear(ctx, merged(o), lw.self_o_w, lw.self_o_b);
    ggml_tensor *x1 = ggml_add(ctx, x, a);
    ggml_tensor *cq = heads_q(linear(ctx, layer_norm(ctx, x1, lw.norm2_w, lw.norm2_b), lw.cross_q_w, lw.cross_q_b), nullptr);
    // These offsets mirror the layout written by build_cross_kv_graph_batched; a change to one has
    // to be made in the other.
    const size_t cl0 = static_cast<size_t>(l) * n_seq * T_enc_max * dc * es;
    const size_t cs = static_cast<size_t>(T_enc_max) * dc * es;
    ggml_tensor *ck = ggml_view_4d(ctx, cache.cross_k, hp, T_enc_max, H, n_seq, dc * es, hp * es, cs, cl0);
    ggml_tensor *cv = ggml_view_4d(ctx, cache.cross_v, hp, T_enc_max, H, n_seq, dc * es, hp * es, cs, cl0);
    ggml_tensor *co = ggml_flash_attn_ext(ctx, cq, ck, cv, g.cross_mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(co, GGML_PREC_F32);
    ggml_tensor *c = linear(ctx, merged(co), lw.cross_o_w, lw.cross_o_b);
    ggml_tensor *x2 = ggml_add(ctx, x1, c);
    x = ggml_add(ctx, x2, ffn(ctx, x2, lw, w));
  }
  // Yields one token id per sequence, in the order of token_ids.
  g.argmax = output(ggml_argmax(ctx, head(ctx, w, x)), "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace sonaro::enc_dec
