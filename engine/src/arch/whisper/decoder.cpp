/*
 * Builds the ggml graphs of a transformer decoder and allocates the key/value cache they share;
 * computing the graphs and filling their inputs is left to the caller. One kind of graph projects
 * the encoder output into the cross-attention cache and has to be computed before the cached
 * decoder graphs, which read it. Those write the self-attention rows of the new tokens and then
 * attend over the cache. The cache tensors are flat, ordered by layer, then by sequence when
 * batched, then by rows of D elements, and writers and readers must agree on these strides.
 */
#include "arch/whisper/decoder.h"

#include <cmath>
#include <cstdio>

#include "backend/backends.h"
#include "blocks/graph_ops.h"
#include "core/log.h"
#include "core/teardown.h"
#include "dump/dump.h"

namespace sonaro::whisper {

namespace {

using graph_detail::linear;

// Marking the tensor as an input makes the graph allocator place it where the caller can fill it
// before the graph is computed. The sizes start with the fastest-varying dimension.
ggml_tensor *input(ggml_context *ctx, ggml_type type, const char *name, int64_t ne0, int64_t ne1 = 1,
                   int64_t ne2 = 1, int64_t ne3 = 1) {
  ggml_tensor *t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The name is set in either case; mark decides only whether the tensor also goes to
// dump_mark_output.
ggml_tensor *tap(ggml_tensor *t, const char *name, bool mark) {
  ggml_set_name(t, name);
  if (mark) dump_mark_output(t);
  return t;
}

// Dot products grow with the width of a head, and this scale compensates before the soft-max: d =
// 64 gives 0.125.
float attn_scale(int d) { return 1.0f / std::sqrt(static_cast<float>(d)); }

// q (D, n) into heads (d, n, H), contiguous.
ggml_tensor *heads(ggml_context *ctx, ggml_tensor *x, int d, int H) {
  // The reshape splits (D, n) into (d, H, n), and the permute moves the heads outward so that
  // matrix products run separately for each head.
  const int64_t n = x->ne[1];
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, d, H, n), 0, 2, 1, 3));
}

// Attention of q (d, n, H) over k, v (d, R, H) with an additive F16 mask (R, n) or
// none: (D, n).
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, int d, int H,
                    bool flash) {
  const int64_t n = q->ne[1];
  ggml_tensor *o;
  if (flash) {
    // The result already has the heads next to the head width, so it goes straight to the final
    // reshape, without the permute and copy that the other branch needs.
    o = ggml_flash_attn_ext(ctx, q, k, v, mask, attn_scale(d), 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);  // (d, H, n)
  } else {
    ggml_tensor *kq = ggml_mul_mat(ctx, k, q);  // (R, n, H)
    // The scores are accumulated in F32, because large dot products can overflow in half
    // precision.
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    kq = ggml_soft_max_ext(ctx, kq, mask, attn_scale(d), 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so the values are turned to
    // have their R rows first, matching the R weights that each query holds in kq.
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // (R, d, H)
    o = ggml_mul_mat(ctx, vt, kq);                                       // (d, n, H)
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  }
  return ggml_reshape_2d(ctx, o, static_cast<int64_t>(d) * H, n);
}

// Rows [first, first + rows) of a one-dimensional cache as (d, rows, H) heads.
ggml_tensor *cache_heads(ggml_context *ctx, ggml_tensor *cache, int d, int H, int64_t rows, size_t first_elem) {
  const size_t es = ggml_element_size(cache);
  // A cache row holds the H heads side by side, so the view steps D elements from row to row and d
  // from head to head, and no data is copied. With D = 8 and H = 2, row 3 of head 1 starts 3 * 8 +
  // 4 = 28 elements after first_elem, which counts elements and not bytes.
  return ggml_view_3d(ctx, cache, d, rows, H, static_cast<size_t>(d) * H * es, static_cast<size_t>(d) * es,
                      first_elem * es);
}

ggml_tensor *feed_forward(ggml_context *ctx, ggml_tensor *x, const WhisperDecoderBlock &b) {
  // The norm applies to the branch only; the residual sum takes x as it came in.
  ggml_tensor *h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  h = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
  return ggml_add(ctx, x, h);
}

// A null mask hides nothing and stays null. Builders call this once and share the result between
// layers, in the F16 form that flash attention takes.
ggml_tensor *f16_mask(ggml_context *ctx, ggml_tensor *mask) { return mask ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr; }

// Multi-head attention of x over src (x itself when null), projecting keys and values.
ggml_tensor *multi_head_attention(ggml_context *ctx, ggml_tensor *x, ggml_tensor *src, ggml_tensor *mask,
                                  ggml_tensor *q_w, ggml_tensor *q_b, ggml_tensor *k_w, ggml_tensor *v_w,
                                  ggml_tensor *v_b, ggml_tensor *o_w, ggml_tensor *o_b, int H, int D, bool flash) {
  // D has to be a multiple of H, which the builders check through decoder_weights_fit before they
  // get here. The key projection has no bias, hence the null below.
  const int d = D / H;
  if (src == nullptr) src = x;
  ggml_tensor *q = heads(ctx, linear(ctx, x, q_w, q_b), d, H);
  ggml_tensor *k = heads(ctx, linear(ctx, src, k_w, nullptr), d, H);
  ggml_tensor *v = heads(ctx, linear(ctx, src, v_w, v_b), d, H);
  return linear(ctx, attend(ctx, q, k, v, mask, d, H, flash), o_w, o_b);
}

// Rows reserved per layer in the cross cache, which can exceed T_enc because kv_cache_init rounds
// up. As the stride between layers it must equal the one build_cross_kv_graph writes with; T_enc
// in its place would misplace the layers after the first.
int32_t cross_rows(const WhisperKvCache &c, int T_enc) { return c.cross_capacity >= 1 ? c.cross_capacity : T_enc; }

// Cross-attention of x over the cached keys and values of layer `layer`.
ggml_tensor *cross_attention_cached(ggml_context *ctx, ggml_tensor *x, const WhisperKvCache &c, ggml_tensor *mask,
                                    const WhisperDecoderBlock &b, int H, int D, int layer, int T_enc, bool flash) {
  const int d = D / H;
  const int64_t R = cross_rows(c, T_enc);
  ggml_tensor *q = heads(ctx, linear(ctx, x, b.cross_q_w, b.cross_q_b), d, H);
  const size_t first = static_cast<size_t>(R) * layer * D;
  // The views cover all R rows, padding included, so the mask has to hide the rows from T_enc on.
  ggml_tensor *k = cache_heads(ctx, c.kv_cross_k, d, H, R, first);
  ggml_tensor *v = cache_heads(ctx, c.kv_cross_v, d, H, R, first);
  return linear(ctx, attend(ctx, q, k, v, mask, d, H, flash), b.cross_out_w, b.cross_out_b);
}

// The cross-attention over the cache and the feed-forward of one block.
ggml_tensor *cross_then_ffn(ggml_context *ctx, ggml_tensor *x, const WhisperKvCache &c, ggml_tensor *cmask,
                            const WhisperDecoderBlock &b, int H, int D, int layer, int T_enc, bool flash) {
  ggml_tensor *h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
  x = ggml_add(ctx, x, cross_attention_cached(ctx, h, c, cmask, b, H, D, layer, T_enc, flash));
  return feed_forward(ctx, x, b);
}

// Tests that the tensors exist and that the counts are positive. Window length, number of
// sequences and cross capacity depend on the graph, so each builder compares those itself.
bool cache_fits(const WhisperKvCache &c, const WhisperHParams &hp) {
  return c.kv_self_k != nullptr && c.kv_self_v != nullptr && c.kv_cross_k != nullptr && c.kv_cross_v != nullptr &&
         c.n_ctx >= 1 && hp.dec_n_layers >= 1;
}

}  // namespace

// Resetting the struct clears the context pointer, so a repeated call does not free the context
// twice, and the zeroed tensor pointers make cache_fits refuse the cache.
void kv_cache_free(WhisperKvCache &c) {
  free_buffer_contained(c.buffer);
  if (c.ctx != nullptr) ggml_free(c.ctx);
  c = WhisperKvCache{};
}

// Granularity of the attended window, meant for the quantum argument of build_decoder_kv_graph.
// With 32, windows of 33 to 64 rows all become 64 and their graphs share one attention width; 1
// turns the rounding off.
int32_t kv_window_quantum(int32_t device_kind, bool flash) { return device_kind == kDeviceMetal && flash ? 32 : 1; }

namespace {

bool make_cache(WhisperKvCache &c, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems, int32_t type,
                const char *suffix, const char *who) {
  // The context holds only the four tensor descriptors, plus a little slack. The last field turns
  // off data allocation, since the data goes into a backend buffer below.
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  c.ctx = ggml_init(ip);
  if (c.ctx == nullptr) {
    engine_log(3, "%s: ggml_init failed", who);
    return false;
  }
  const ggml_type t = type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  ggml_tensor **slots[] = {&c.kv_self_k, &c.kv_self_v, &c.kv_cross_k, &c.kv_cross_v};
  const char *names[] = {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
  // The first two slots are the self-attention tensors and the last two the cross-attention ones,
  // so both arrays must keep this order.
  for (int i = 0; i < 4; ++i) {
    *slots[i] = ggml_new_tensor_1d(c.ctx, t, i < 2 ? self_elems : cross_elems);
    ggml_format_name(*slots[i], "%s%s", names[i], suffix);
  }
  c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, backend);
  if (c.buffer == nullptr) {
    engine_log(3, "%s: buffer alloc failed", who);
    // No buffer exists here, so the context is all there is to release; the reset then leaves no
    // tensor pointer into it.
    ggml_free(c.ctx);
    c = WhisperKvCache{};
    return false;
  }
  // Attention views can include rows not written yet. An additive mask cannot hide a NaN left in
  // uninitialised memory, because NaN plus -inf is still NaN, so the rows have to start as zeros.
  ggml_backend_buffer_clear(c.buffer, 0);
  return true;
}

}  // namespace

bool kv_cache_init(WhisperKvCache &c, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio, int32_t D, int32_t L,
                   int32_t type) {
  if (type < 0 || type > 1) {
    engine_log(3, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", type);
    return false;
  }
  if (backend == nullptr || n_ctx < 1 || n_audio < 1 || D < 1 || L < 1) {
    engine_log(3, "whisper kv_cache: invalid size (n_ctx=%d, n_audio=%d, D=%d, L=%d)", n_ctx, n_audio, D, L);
    return false;
  }
  // Rounds the encoder length up to a multiple of 256: 1500 becomes 1536, while 1536 stays. The
  // rows between n_audio and cap are padding, for which the decoder graphs create a cross mask.
  const int32_t cap = (n_audio + 255) / 256 * 256;
  c = WhisperKvCache{};
  if (!make_cache(c, backend, static_cast<int64_t>(n_ctx) * L * D, static_cast<int64_t>(cap) * L * D, type, "",
                  "whisper kv_cache"))
    return false;
  // The sizes are recorded only after the allocation has succeeded, since a failed one returns an
  // empty cache.
  c.n_ctx = n_ctx;
  c.n_seq = 1;
  c.n_audio = n_audio;
  c.cross_capacity = cap;
  return true;
}

bool kv_cache_init_batched(WhisperKvCache &c, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D, int32_t L,
                           int32_t B, int32_t type) {
  // Fewer than two sequences use the plain cache, whose cross capacity is rounded up; the batched
  // one keeps exactly T rows per sequence.
  if (B < 2) return kv_cache_init(c, backend, n_ctx, T, D, L, type);
  if (type < 0 || type > 1) {
    engine_log(3, "whisper kv_cache(batched): unsupported kv_type=%d", type);
    return false;
  }
  kv_cache_free(c);
  if (backend == nullptr || n_ctx < 1 || T < 1 || D < 1 || L < 1) {
    engine_log(3, "whisper kv_cache(batched): invalid size (n_ctx=%d, T=%d, D=%d, L=%d)", n_ctx, T, D, L);
    return false;
  }
  // The products are formed in 64 bits, because context, width, batch and layers together can pass
  // the int32_t range.
  const int64_t self = static_cast<int64_t>(D) * n_ctx * B * L, cross = static_cast<int64_t>(L) * D * B * T;
  if (!make_cache(c, backend, self, cross, type, "_b", "whisper kv_cache(batched)")) return false;
  c.n_audio = T;
  c.cross_capacity = T;
  c.n_ctx = n_ctx;
  // The builders compare n_seq with their own batch size, so a batched cache is refused by the
  // single-sequence graphs.
  c.n_seq = B;
  return true;
}

CrossKvGraph build_cross_kv_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                                  const WhisperKvCache &c, ggml_tensor *encoder_out, int T_enc) {
  CrossKvGraph g;
  if (ctx == nullptr || encoder_out == nullptr || T_enc < 1) {
    engine_log(3, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)", static_cast<void *>(ctx),
               static_cast<void *>(encoder_out), T_enc);
    return g;
  }
  const int D = hp.dec_d_model;
  const int64_t cap = c.cross_capacity >= 1 ? c.cross_capacity : T_enc;
  // The encoder output may have more rows than T_enc but not fewer, and T_enc must fit the rows
  // reserved per layer, or the copy would run into the next layer.
  if (!cache_fits(c, hp) || encoder_out->ne[0] != D || encoder_out->ne[1] < T_enc || T_enc > cap ||
      c.n_seq != 1 || t.dec_blocks.size() != static_cast<size_t>(hp.dec_n_layers)) {
    engine_log(3, "whisper cross_kv: encoder output (%lld, %lld) does not fit the cache (D=%d, capacity %lld)",
               static_cast<long long>(encoder_out->ne[0]), static_cast<long long>(encoder_out->ne[1]), D,
               static_cast<long long>(cap));
    return g;
  }
  // Takes the first T_enc rows as a view, so the encoder output is used in place.
  ggml_tensor *enc = ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0);
  ggml_set_name(enc, "dec.encoder_out");
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 4096, false);
  if (graph == nullptr) {
    engine_log(3, "whisper cross_kv: ggml_new_graph_custom failed");
    return g;
  }
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const WhisperDecoderBlock &b = t.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor *k = linear(ctx, enc, b.cross_k_w, nullptr);
    ggml_tensor *v = linear(ctx, enc, b.cross_v_w, b.cross_v_b);
    // Layers are cap rows apart although only T_enc rows are written. With cap = 1536 and T_enc =
    // 1500, the last 36 rows of each layer keep their earlier contents and depend on the mask of
    // the reading graph.
    const size_t first = static_cast<size_t>(l) * D * cap;
    const int64_t n = static_cast<int64_t>(T_enc) * D;
    ggml_tensor *kd = ggml_view_1d(ctx, c.kv_cross_k, n, first * ggml_element_size(c.kv_cross_k));
    ggml_tensor *vd = ggml_view_1d(ctx, c.kv_cross_v, n, first * ggml_element_size(c.kv_cross_v));
    // Nothing in this graph consumes the copies, so each must be added explicitly or it would not
    // run. The copy also converts to F16 when the cache has that type.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k, kd));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v, vd));
  }
  g.encoder_out = enc;
  g.graph = graph;
  return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                                          const WhisperKvCache &c, int T, int B) {
  CrossKvGraph g;
  if (ctx == nullptr || T < 1 || B < 1) return g;
  const int D = hp.dec_d_model;
  // The capacity must equal T exactly, because T is the stride between sequences here and in
  // build_step_graph_batched.
  if (!cache_fits(c, hp) || c.n_seq != B || c.cross_capacity != T ||
      t.dec_blocks.size() != static_cast<size_t>(hp.dec_n_layers))
    return g;
  // Unlike the single-sequence version, which views an existing tensor, this one creates an input
  // that the caller has to fill with the B encoder outputs, each T rows long.
  ggml_tensor *enc = input(ctx, GGML_TYPE_F32, "dec.encoder_out", D, T, B);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) return g;
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const WhisperDecoderBlock &b = t.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor *k = linear(ctx, enc, b.cross_k_w, nullptr);
    ggml_tensor *v = linear(ctx, enc, b.cross_v_w, b.cross_v_b);
    const size_t first = static_cast<size_t>(l) * D * B * T;
    auto view = [&](ggml_tensor *cache) {
      const size_t es = ggml_element_size(cache);
      // Row r of sequence s in layer l starts at element D * (T * (B * l + s) + r), the same
      // layout that the batched step graph reads.
      return ggml_view_3d(ctx, cache, D, T, B, static_cast<size_t>(D) * es, static_cast<size_t>(D) * T * es,
                          first * es);
    };
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k, view(c.kv_cross_k)));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v, view(c.kv_cross_v)));
  }
  g.encoder_out = enc;
  g.graph = graph;
  return g;
}

namespace {

// Final norm and tied head: (V, n) raw logits, recorded in g when given.
ggml_tensor *head(ggml_context *ctx, ggml_tensor *x, const WhisperTensors &t, DecoderGraph *g, bool mark) {
  ggml_tensor *y = layer_norm(ctx, x, t.dec_final_norm_w, t.dec_final_norm_b);
  // The embedding table (D, V) doubles as the output projection: its product with (D, n) scores
  // each position against the V token vectors.
  ggml_tensor *raw = ggml_mul_mat(ctx, t.token_embd, y);
  if (g != nullptr) {
    g->out_before_head = tap(y, "dec.out_before_head", mark);
    g->logits_raw = tap(raw, "dec.logits_raw", mark);
  }
  return raw;
}

// Hands a step graph's inputs to finish_step. Both callers fill it by position, so a change in the
// order of the fields has to be made there too. cross_mask is null when the cache has no padding.
struct StepInputs {
  ggml_tensor *tokens, *positions, *kv_idx, *self_mask, *cross_mask;
};

// The head over the last block's output as the step graph's output, and the record.
StepGraph finish_step(ggml_context *ctx, StepGraph g, const WhisperTensors &t, ggml_tensor *x, ggml_cgraph *graph,
                      const char *name, const StepInputs &in) {
  ggml_tensor *raw = head(ctx, x, t, nullptr, false);
  ggml_set_name(raw, name);
  // Marked as an output so that the allocator does not reuse its memory before the caller has read
  // the logits.
  ggml_set_output(raw);
  ggml_build_forward_expand(graph, raw);
  g.token_ids = in.tokens;
  g.pos_ids = in.positions;
  g.kv_idx = in.kv_idx;
  g.self_mask = in.self_mask;
  g.cross_mask = in.cross_mask;
  g.logits = raw;
  g.graph = graph;
  return g;
}

// The test for at least one head comes before the remainder, which would otherwise divide by zero.
// The block count must match because the builders index dec_blocks up to dec_n_layers.
bool decoder_weights_fit(const WhisperTensors &t, const WhisperHParams &hp) {
  return t.token_embd != nullptr && t.dec_pos_emb != nullptr && hp.dec_n_heads >= 1 &&
         hp.dec_d_model % hp.dec_n_heads == 0 && t.dec_blocks.size() == static_cast<size_t>(hp.dec_n_layers);
}

}  // namespace

// Runs the whole sequence at once without a cache: keys and values of both attentions are
// projected inside the graph, and the result is log-probabilities for all seq_len positions. The
// caller fills the token ids, the encoder output and, for more than one token, the causal mask.
DecoderGraph build_decoder_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp, int seq_len,
                                 int T_enc, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || seq_len < 1 || T_enc < 1) {
    engine_log(3, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void *>(ctx), seq_len,
               T_enc);
    return g;
  }
  if (seq_len > hp.max_target_positions) {
    engine_log(3, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len, hp.max_target_positions);
    return g;
  }
  if (!decoder_weights_fit(t, hp)) {
    engine_log(3, "whisper decoder: incomplete decoder weights");
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads;
  ggml_tensor *ids = input(ctx, GGML_TYPE_I32, "dec.token_ids", seq_len);
  ggml_tensor *enc = input(ctx, GGML_TYPE_F32, "dec.encoder_out", D, T_enc);
  ggml_tensor *mask = nullptr;
  // A single token has nothing after it to hide, so it needs no mask.
  if (seq_len > 1) mask = input(ctx, GGML_TYPE_F32, "dec.causal_mask", seq_len, seq_len);
  ggml_tensor *mask16 = f16_mask(ctx, mask);
  ggml_tensor *te = tap(ggml_get_rows(ctx, t.token_embd, ids), "dec.token_emb", true);
  ggml_tensor *pe = seq_len == hp.max_target_positions
                        ? t.dec_pos_emb
                        : ggml_view_2d(ctx, t.dec_pos_emb, D, seq_len, t.dec_pos_emb->nb[1], 0);
  // At full length pe is the weight tensor itself, which must not be renamed or marked; only a
  // view of it is tapped.
  if (pe != t.dec_pos_emb) tap(pe, "dec.pos_emb", true);
  ggml_tensor *x = tap(ggml_add(ctx, te, pe), "dec.embed_sum", true);
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const WhisperDecoderBlock &b = t.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor *h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    x = ggml_add(ctx, x,
                 multi_head_attention(ctx, h, nullptr, mask16, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w,
                                      b.self_v_b, b.self_out_w, b.self_out_b, H, D, flash));
    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    x = ggml_add(ctx, x,
                 multi_head_attention(ctx, h, enc, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w,
                                      b.cross_v_b, b.cross_out_w, b.cross_out_b, H, D, flash));
    x = feed_forward(ctx, x, b);
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    g.block_outs.push_back(tap(x, name, true));
  }
  ggml_tensor *raw = head(ctx, x, t, &g, true);
  // Turns the raw logits into log-probabilities over the vocabulary.
  ggml_tensor *lp = ggml_log(ctx, ggml_soft_max(ctx, raw));
  ggml_set_name(lp, "dec.logits");
  ggml_set_output(lp);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "whisper decoder: ggml_new_graph_custom failed");
    // g already holds block outputs at this point, so an empty record is returned in its place.
    return DecoderGraph{};
  }
  ggml_build_forward_expand(graph, lp);
  g.token_ids = ids;
  g.encoder_out = enc;
  g.causal_mask = mask;
  g.token_emb = te;
  g.pos_emb = pe;
  // x has moved on through the layers by now, so the sum of embeddings is looked up by its name.
  g.embed_sum = ggml_get_tensor(ctx, "dec.embed_sum");
  g.logits = lp;
  g.output = lp;
  g.graph = graph;
  return g;
}

// Decodes n_tokens new tokens after n_past cached ones: their keys and values are written to rows
// n_past onward, and attention runs over the cache from row 0. The rows before n_past must have
// been computed earlier, and so must the cross cache.
DecoderGraph build_decoder_kv_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                                    const WhisperKvCache &c, int n_tokens, int n_past, int T_enc, int quantum,
                                    bool raw_logits, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
    engine_log(3, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", static_cast<void *>(ctx), n_tokens,
               T_enc);
    return g;
  }
  // Added in 64 bits, so that a large n_past cannot wrap around and pass the check below.
  const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
  if (n_past < 0 || n_kv > c.n_ctx) {
    engine_log(3, "whisper decoder_kv: n_kv=%lld exceeds n_ctx=%d", static_cast<long long>(n_kv), c.n_ctx);
    return g;
  }
  if (!cache_fits(c, hp) || !decoder_weights_fit(t, hp) || c.n_seq != 1 || n_kv > hp.max_target_positions ||
      cross_rows(c, T_enc) < T_enc) {
    engine_log(3, "whisper decoder_kv: the cache does not fit the model");
    return g;
  }
  int64_t attended = n_kv;
  if (quantum >= 2) {
    // Rounds the window up to the quantum but not beyond the cache: 7 rows with a quantum of 32
    // become 32, or 20 if n_ctx is 20.
    attended = (n_kv + quantum - 1) / quantum * quantum;
    if (attended < quantum) attended = quantum;
    if (attended > c.n_ctx) attended = c.n_ctx;
  }
  const bool extra = attended > n_kv;
  const int D = hp.dec_d_model, H = hp.dec_n_heads, d = D / H;
  // Intermediate tensors are tapped and recorded only in the pass that starts at an empty cache;
  // later passes leave those fields at their defaults.
  const bool mark = n_past == 0;
  ggml_tensor *ids = input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
  ggml_tensor *pos = input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
  ggml_tensor *mask = nullptr, *cmask = nullptr;
  // One token over an exact window may see every row, so no mask is created. Several tokens must
  // not see later ones, and rounding adds rows that hold no token yet; in both cases the caller
  // has to fill this input, attended wide and one row per token.
  if (n_tokens != 1 || extra) mask = input(ctx, GGML_TYPE_F32, "dec.causal_mask", attended, n_tokens);
  const int32_t R = cross_rows(c, T_enc);
  if (R > T_enc) cmask = input(ctx, GGML_TYPE_F32, "dec.cross_mask", R, n_tokens);
  ggml_tensor *mask16 = f16_mask(ctx, mask), *cmask16 = f16_mask(ctx, cmask);
  ggml_tensor *te = tap(ggml_get_rows(ctx, t.token_embd, ids), "dec.token_emb", mark);
  ggml_tensor *pe = tap(ggml_get_rows(ctx, t.dec_pos_emb, pos), "dec.pos_emb", mark);
  ggml_tensor *x = tap(ggml_add(ctx, te, pe), "dec.embed_sum", mark);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "whisper decoder_kv: ggml_new_graph_custom failed");
    return g;
  }
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const WhisperDecoderBlock &b = t.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor *h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor *q = linear(ctx, h, b.self_q_w, b.self_q_b);
    ggml_tensor *k = linear(ctx, h, b.self_k_w, nullptr);
    ggml_tensor *v = linear(ctx, h, b.self_v_w, b.self_v_b);
    const size_t layer0 = static_cast<size_t>(l) * c.n_ctx * D;
    // Elements before the first new row: with n_ctx = 448, D = 384, layer 2 and 4 past tokens this
    // is (2 * 448 + 4) * 384 = 345600.
    const size_t at = layer0 + static_cast<size_t>(n_past) * D;
    const int64_t n = static_cast<int64_t>(n_tokens) * D;
    // The copies must enter the graph before the attention. K and V are views of the cache and not
    // of the copies, so the graph sees no dependency between them, and only the order of insertion
    // makes the new rows visible to this layer.
    ggml_build_forward_expand(
        graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, c.kv_self_k, n, at * ggml_element_size(c.kv_self_k))));
    ggml_build_forward_expand(
        graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, c.kv_self_v, n, at * ggml_element_size(c.kv_self_v))));
    ggml_tensor *K = cache_heads(ctx, c.kv_self_k, d, H, attended, layer0);
    ggml_tensor *V = cache_heads(ctx, c.kv_self_v, d, H, attended, layer0);
    ggml_tensor *a = attend(ctx, heads(ctx, q, d, H), K, V, mask16, d, H, flash);
    x = ggml_add(ctx, x, linear(ctx, a, b.self_out_w, b.self_out_b));
    x = cross_then_ffn(ctx, x, c, cmask16, b, H, D, l, T_enc, flash);
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    ggml_tensor *bo = tap(x, name, mark);
    if (mark) g.block_outs.push_back(bo);
  }
  ggml_tensor *raw = head(ctx, x, t, mark ? &g : nullptr, mark);
  ggml_tensor *out = raw;
  if (!raw_logits) {
    out = ggml_log(ctx, ggml_soft_max(ctx, raw));
    ggml_set_name(out, "dec.logits");
    if (mark) g.logits = out;
  } else if (!mark) {
    // Without a record, head leaves the tensor unnamed, so the name is set here.
    ggml_set_name(raw, "dec.logits_raw");
  }
  ggml_set_output(out);
  ggml_build_forward_expand(graph, out);
  g.token_ids = ids;
  g.pos_ids = pos;
  g.causal_mask = mask;
  g.cross_mask = cmask;
  if (mark) {
    g.token_emb = te;
    g.pos_emb = pe;
    g.embed_sum = x == nullptr ? nullptr : ggml_get_tensor(ctx, "dec.embed_sum");
  }
  // Holds the result in either form, raw or log-probabilities, and for first and later passes
  // alike.
  g.output = out;
  // Can be larger than n_past + n_tokens; the caller needs it to lay out the rows of the causal
  // mask.
  g.n_attended = static_cast<int32_t>(attended);
  g.graph = graph;
  return g;
}

// Builds a one-token graph whose shape does not depend on the position: token, position, cache row
// and masks are all inputs, so the same graph can serve successive steps. It yields raw logits.
StepGraph build_step_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                           const WhisperKvCache &c, int max_n_kv, int T_enc, bool flash) {
  StepGraph g;
  // Set before the checks, so n_kv is filled in even when the build is refused and says nothing
  // about success.
  g.n_kv = max_n_kv;
  if (ctx == nullptr || T_enc < 1 || max_n_kv < 1) {
    engine_log(3, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  if (c.n_ctx < max_n_kv) {
    engine_log(3, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, c.n_ctx);
    return g;
  }
  if (!cache_fits(c, hp) || !decoder_weights_fit(t, hp) || c.n_seq != 1 || cross_rows(c, T_enc) < T_enc) {
    engine_log(3, "whisper step: the cache does not fit the model");
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads, d = D / H;
  ggml_tensor *tok = input(ctx, GGML_TYPE_I32, "step.token_id", 1);
  ggml_tensor *pos = input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
  ggml_tensor *idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  // Always present, unlike in build_decoder_kv_graph, because the window is fixed at max_n_kv and
  // rows beyond the current token have to be hidden. It is created in F16, so it needs no cast.
  ggml_tensor *mask = input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
  const int32_t R = cross_rows(c, T_enc);
  ggml_tensor *cmask = R > T_enc ? input(ctx, GGML_TYPE_F32, "step.cross_mask", R, 1) : nullptr;
  ggml_tensor *cmask16 = f16_mask(ctx, cmask);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "whisper step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor *x = ggml_add(ctx, ggml_get_rows(ctx, t.token_embd, tok), ggml_get_rows(ctx, t.dec_pos_emb, pos));
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const WhisperDecoderBlock &b = t.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor *h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor *q = linear(ctx, h, b.self_q_w, b.self_q_b);
    ggml_tensor *k = linear(ctx, h, b.self_k_w, nullptr);
    ggml_tensor *v = linear(ctx, h, b.self_v_w, b.self_v_b);
    const size_t layer0 = static_cast<size_t>(l) * c.n_ctx * D;
    auto rows = [&](ggml_tensor *cache) {
      const size_t es = ggml_element_size(cache);
      // The view spans all n_ctx rows of the layer, and kv_idx selects the row to overwrite when
      // the graph runs. The attention covers only the first max_n_kv rows, so a token written
      // beyond them would not be seen.
      return ggml_view_2d(ctx, cache, D, c.n_ctx, static_cast<size_t>(D) * es, layer0 * es);
    };
    // As in build_decoder_kv_graph, the writes go in before the views that read the cache, since
    // nothing else orders them.
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(c.kv_self_k), k, idx));
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(c.kv_self_v), v, idx));
    ggml_tensor *K = cache_heads(ctx, c.kv_self_k, d, H, max_n_kv, layer0);
    ggml_tensor *V = cache_heads(ctx, c.kv_self_v, d, H, max_n_kv, layer0);
    ggml_tensor *a = attend(ctx, heads(ctx, q, d, H), K, V, mask, d, H, flash);
    x = ggml_add(ctx, x, linear(ctx, a, b.self_out_w, b.self_out_b));
    x = cross_then_ffn(ctx, x, c, cmask16, b, H, D, l, T_enc, flash);
  }
  return finish_step(ctx, g, t, x, graph, "step.logits_raw", {tok, pos, idx, mask, cmask});
}

// Advances B sequences by one token each. Each sequence has its own position, cache row and masks,
// so the sequences need not be equally long. x stays (D, B), with the batch in the place of the
// token dimension, so the linear layers and norms work as in the single version.
StepGraph build_step_graph_batched(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp,
                                   const WhisperKvCache &c, int n_kv, int T, int B, bool flash) {
  StepGraph g;
  g.n_kv = n_kv;
  g.n_batch = B;
  if (ctx == nullptr || n_kv < 1 || T < 1 || B < 1) return g;
  // attend reshapes its result for a single sequence, and the batched attention below exists only
  // in the flash form.
  if (!flash) {
    engine_log(3, "whisper step(batched): requires flash path");
    return g;
  }
  if (!cache_fits(c, hp) || !decoder_weights_fit(t, hp) || c.n_seq != B || n_kv > c.n_ctx || c.cross_capacity != T)
    return g;
  const int D = hp.dec_d_model, H = hp.dec_n_heads, d = D / H;
  ggml_tensor *tok = input(ctx, GGML_TYPE_I32, "step.token_ids", B);
  ggml_tensor *pos = input(ctx, GGML_TYPE_I32, "step.pos_ids", B);
  ggml_tensor *idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, B);
  // One mask row per sequence; the dimension of size 1 in the place of the heads lets all heads
  // share it.
  ggml_tensor *mask = input(ctx, GGML_TYPE_F16, "step.self_mask", n_kv, 1, 1, B);
  ggml_tensor *cmask = input(ctx, GGML_TYPE_F16, "step.cross_mask", T, 1, 1, B);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) return g;
  ggml_tensor *x = ggml_add(ctx, ggml_get_rows(ctx, t.token_embd, tok), ggml_get_rows(ctx, t.dec_pos_emb, pos));
  // q (D, B) -> (d, 1, H, B)
  auto q_heads = [&](ggml_tensor *q) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, d, H, 1, B), 0, 2, 1, 3));
  };
  auto attend_b = [&](ggml_tensor *q, ggml_tensor *K, ggml_tensor *V, ggml_tensor *m) {
    ggml_tensor *o = ggml_flash_attn_ext(ctx, q, K, V, m, attn_scale(d), 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);  // (d, H, 1, B)
    // The heads are adjacent to the head width here, so the reshape joins them back to D without a
    // permute.
    return ggml_reshape_2d(ctx, o, D, B);
  };
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const WhisperDecoderBlock &b = t.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor *h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor *q = linear(ctx, h, b.self_q_w, b.self_q_b);
    // One new row for each sequence, in the shape that ggml_set_rows needs to pair it with the
    // matching column of kv_idx.
    ggml_tensor *k = ggml_reshape_3d(ctx, linear(ctx, h, b.self_k_w, nullptr), D, 1, B);
    ggml_tensor *v = ggml_reshape_3d(ctx, linear(ctx, h, b.self_v_w, b.self_v_b), D, 1, B);
    const size_t layer0 = static_cast<size_t>(D) * c.n_ctx * B * l;
    auto rows = [&](ggml_tensor *cache) {
      const size_t es = ggml_element_size(cache);
      return ggml_view_3d(ctx, cache, D, c.n_ctx, B, static_cast<size_t>(D) * es, static_cast<size_t>(D) * c.n_ctx * es,
                          layer0 * es);
    };
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(c.kv_self_k), k, idx));
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(c.kv_self_v), v, idx));
    auto kv4 = [&](ggml_tensor *cache, int64_t rows_n, size_t seq_stride, size_t first) {
      const size_t es = ggml_element_size(cache);
      // Row r of head h in sequence s starts at element first + seq_stride * s + D * r + d * h.
      return ggml_view_4d(ctx, cache, d, rows_n, H, B, static_cast<size_t>(D) * es, static_cast<size_t>(d) * es,
                          seq_stride * es, first * es);
    };
    // Sequences lie n_ctx rows apart, even though only n_kv rows are attended; n_kv as the stride
    // would read the rows of the wrong sequence.
    const size_t self_seq = static_cast<size_t>(D) * c.n_ctx;
    ggml_tensor *a = attend_b(q_heads(q), kv4(c.kv_self_k, n_kv, self_seq, layer0),
                              kv4(c.kv_self_v, n_kv, self_seq, layer0), mask);
    x = ggml_add(ctx, x, linear(ctx, a, b.self_out_w, b.self_out_b));
    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    ggml_tensor *cq = q_heads(linear(ctx, h, b.cross_q_w, b.cross_q_b));
    // The cross cache has no rounding in the batched form, so T is both the number of rows read
    // and the distance between sequences.
    const size_t cross_seq = static_cast<size_t>(T) * D, cross0 = static_cast<size_t>(l) * T * D * B;
    a = attend_b(cq, kv4(c.kv_cross_k, T, cross_seq, cross0), kv4(c.kv_cross_v, T, cross_seq, cross0), cmask);
    x = ggml_add(ctx, x, linear(ctx, a, b.cross_out_w, b.cross_out_b));
    x = feed_forward(ctx, x, b);
  }
  return finish_step(ctx, g, t, x, graph, "step.logits_raw_b", {tok, pos, idx, mask, cmask});
}

}  // namespace sonaro::whisper
