/*
 * Builds the ggml graph of a Conformer-style encoder, runs it over one mel matrix and copies the
 * encoder rows back to host memory. encode_mel drives a pass: it makes the graph with
 * build_encoder_graph, gets memory for it through alloc_encoder_graph, then writes the inputs,
 * computes and reads the result. The inputs can be written only after allocation, because the
 * tensors have no buffer before it. GigaamEncoderGraph carries the tensors between these steps,
 * and a null member means that part was not built. plan_windows stands apart as plain arithmetic
 * on frame counts.
 */
#include "arch/gigaam/encoder.h"

#include <string>

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "blocks/rotary_attention.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"

namespace sonaro::gigaam {

namespace {

constexpr size_t kComputeContextBytes = 4u << 20;
constexpr int kGraphNodes = 8192;
constexpr float kRopeTheta = 5000.0f;

// One stride-2 convolution of the subsampling over x [T, C, B]: bias, ReLU, mask.
ggml_tensor *subsample_step(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, ggml_tensor *mask,
                            int pad) {
  ggml_tensor *y = conv1d_im2col(ctx, w, x, 2, pad, 1);
  if (y == nullptr) return nullptr;
  // The kernel is bound as {kernel, in, out}, so its third dimension gives the output channels.
  const int64_t C = w->ne[2];
  y = ggml_reshape_3d(ctx, y, y->ne[0], C, x->ne[2]);
  y = ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, C, 1)));
  // Masking comes after the bias and ReLU, so frames the mask zeroes do not carry the bias into
  // the next convolution.
  if (mask != nullptr) y = ggml_mul(ctx, y, mask);
  return y;
}

conformer::LayerWeights conv_weights(const GigaamLayerTensors &l) {
  conformer::LayerWeights w;
  w.pw1_w = l.pw1_w;
  w.pw1_b = l.pw1_b;
  w.dw_w = l.dw_w;
  w.dw_b = l.dw_b;
  w.conv_ln_w = l.conv_ln_w;
  w.conv_ln_b = l.conv_ln_b;
  w.pw2_w = l.pw2_w;
  w.pw2_b = l.pw2_b;
  return w;
}

}  // namespace

// Failure shows only in the result: an early return leaves graph and final_node null even when
// mel_in is already set, so callers must test all three.
GigaamEncoderGraph build_encoder_graph(ggml_context *ctx, const GigaamTensors &t, const GigaamHParams &hp,
                                       int32_t T_mel, int32_t B, bool masks, const char *backend_name) {
  GigaamEncoderGraph g;
  if (ctx == nullptr || T_mel < 1 || B < 1) {
    engine_log(3, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), T_mel);
    return g;
  }
  const bool ragged = B > 1 && masks;
  g.mel_in = graph_input(ctx, GGML_TYPE_F32, "mel.in", T_mel, hp.n_mels, B);
  // Each stride-2 step rounds up: 10 mel frames give T1 = (9 >> 1) + 1 = 5 and T = (9 >> 2) + 1 =
  // 3.
  const int64_t T1 = ((T_mel - 1) >> 1) + 1, T = ((T_mel - 1) >> 2) + 1;
  if (ragged) {
    g.mask_s1 = graph_input(ctx, GGML_TYPE_F32, "enc.pre_encode.mask_s1", T1, 1, B);
    g.mask_s2 = graph_input(ctx, GGML_TYPE_F32, "enc.pre_encode.mask_s2", T, 1, B);
  }
  const int pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor *x = subsample_step(ctx, g.mel_in, t.conv0_w, t.conv0_b, g.mask_s1, pad);
  if (x != nullptr) x = subsample_step(ctx, x, t.conv2_w, t.conv2_b, g.mask_s2, pad);
  // The masks and positions are sized from T, so a convolution result of another length cannot go
  // on.
  if (x == nullptr || x->ne[0] != T) {
    engine_log(3, "gigaam encoder: subsampling of %d mel frames does not give %lld frames", T_mel, (long long)T);
    return g;
  }
  // The layers want the features first. A permute only changes strides, so ggml_cont writes the
  // rows out contiguously.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d, T, B]
  g.subsample_out = name_tensor(x, "enc.subsample.out");
  dump_mark_output(x);
  const int d = hp.d_model, L = hp.n_layers;
  if (L > 0) {
    if (ragged) {
      g.attn_pad_mask = graph_input(ctx, GGML_TYPE_F32, "enc.attn_pad_mask", T, 1, 1, B);
      g.conv_pad_mask = graph_input(ctx, GGML_TYPE_F32, "enc.conv_pad_mask", T, 1, B, 1);
    }
    g.positions = graph_input(ctx, GGML_TYPE_I32, "enc.positions", T);
    const std::string name = backend_name != nullptr ? backend_name : "";
    // A name such as "CUDA0" allows flash attention; "CPU" or an empty name does not.
    const bool flash = !name.empty() && name.find("CPU") == std::string::npos && g.attn_pad_mask == nullptr;
    conformer::LayerConfig cc;
    cc.d_model = d;
    cc.n_heads = hp.n_heads;
    cc.conv_kernel = hp.conv_kernel;
    cc.conv_norm = 1;
    cc.switches.direct_depthwise = true;
    cc.switches.direct_pointwise = use_direct_pointwise(backend_name);
    cc.conv_valid_mask = g.conv_pad_mask;
    // For 16 layers this is block 7; for 2 or 3 it is block 0, and for a single layer -1, which no
    // block matches.
    g.mid_index = L / 2 - 1;
    g.last_index = L - 1;
    for (int i = 0; i < L && x != nullptr; ++i) {
      const GigaamLayerTensors &l = t.layers[static_cast<size_t>(i)];
      ggml_tensor *x1 = conformer::feed_forward_half(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_w1, l.ff1_b1, l.ff1_w2,
                                                     l.ff1_b2);
      if (x1 == nullptr) return g;
      ggml_tensor *a = layer_norm(ctx, x1, l.norm_attn_w, l.norm_attn_b);
      // The rotation is applied to the normalised input before the q and k projections, while v is
      // projected from the unrotated rows. Moving it behind the projections would change the
      // result.
      ggml_tensor *r = rotary::rotate_heads(ctx, a, g.positions, hp.n_heads, kRopeTheta, 0);
      ggml_tensor *att = rotary::self_attention(ctx, graph_detail::linear(ctx, r, l.q_w, l.q_b),
                                                graph_detail::linear(ctx, r, l.k_w, l.k_b),
                                                graph_detail::linear(ctx, a, l.v_w, l.v_b), hp.n_heads,
                                                g.attn_pad_mask, flash);
      if (att == nullptr) return g;
      ggml_tensor *x2 = ggml_add(ctx, x1, graph_detail::linear(ctx, att, l.out_w, l.out_b));
      ggml_tensor *c = conformer::conv_module(ctx, layer_norm(ctx, x2, l.norm_conv_w, l.norm_conv_b), conv_weights(l), cc);
      if (c == nullptr) return g;
      ggml_tensor *x3 = ggml_add(ctx, x2, c);
      ggml_tensor *x4 = conformer::feed_forward_half(ctx, x3, l.norm_ff2_w, l.norm_ff2_b, l.ff2_w1, l.ff2_b1, l.ff2_w2,
                                                     l.ff2_b2);
      if (x4 == nullptr) return g;
      x = layer_norm(ctx, x4, l.norm_out_w, l.norm_out_b);
      g.block_outs.push_back(x);
      if (i == 0) {
        g.after_attn = name_tensor(x2, "enc.block.0.after_attn");
        g.after_conv = name_tensor(x3, "enc.block.0.after_conv");
        g.block0_out = x;
        dump_mark_output(x2);
        dump_mark_output(x3);
      }
      if (i == 0 || i == g.mid_index || i == g.last_index) {
        name_tensor(x, ("enc.block." + std::to_string(i) + ".out").c_str());
        dump_mark_output(x);
      }
      if (i == g.mid_index) g.mid_out = x;
      if (i == g.last_index) g.last_out = x;
    }
  }
  if (x == nullptr) return g;
  g.encoded = name_tensor(x, "rnnt.encoded");
  // Marking x as an output keeps the allocator from reusing its memory for later nodes, so
  // encode_mel can read it after the compute.
  ggml_set_output(x);
  g.final_node = x;
  // With dumps on, the graph ends in a transposed copy with all utterances' frames in a line, [T *
  // B, d]; x stays the tensor that is read back.
  if (dump_enabled()) {
    g.final_node = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, d, x->ne[1] * x->ne[2]))),
                               "enc.out");
    ggml_set_output(g.final_node);
  }
  g.graph = L > 0 ? ggml_new_graph_custom(ctx, kGraphNodes, false) : ggml_new_graph(ctx);
  ggml_build_forward_expand(g.graph, g.final_node);
  if (g.final_node != x) ggml_build_forward_expand(g.graph, x);
  return g;
}

// Must run before any input is written, since it gives the graph's tensors their memory.
sonaro_status alloc_encoder_graph(GigaamSession &s, const GigaamModel &m, ggml_cgraph *graph) {
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) {
    engine_log(3, "gigaam: ggml_backend_sched_new failed");
    return SONARO_ERR_BACKEND;
  }
  // Drops the allocation of the previous graph, so the scheduler can take a new one of another
  // length.
  ggml_backend_sched_reset(s.sched);
  if (!sched_alloc_logged(s.sched, graph, "gigaam", __LINE__, -1)) {
    engine_log(3, "gigaam: encoder graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  return SONARO_OK;
}

sonaro_status encode_mel(GigaamSession &s, const GigaamModel &m, const float *mel, int32_t T_mel, bool dump,
                         std::vector<float> &out, int32_t &T, int32_t &d) {
  // Cleared first, so a pass that fails leaves no pointer to an earlier graph; it is set again
  // only after a successful compute.
  s.last_graph = nullptr;
  if (!enc_dec::ensure_compute_ctx(s, kComputeContextBytes)) {
    engine_log(3, "gigaam: compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // One utterance needs no padding, so no masks are made and the backend name alone decides on
  // flash attention.
  GigaamEncoderGraph g = build_encoder_graph(s.graph_ctx, m.tensors, m.hparams, T_mel, 1, false, m.backend_name.c_str());
  if (g.mel_in == nullptr || g.final_node == nullptr || g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (sonaro_status st = alloc_encoder_graph(s, m, g.graph)) return st;
  // The byte count comes from the tensor, so `mel` must hold T_mel * n_mels floats: 1000 frames of
  // 64 mels read 256000 bytes.
  ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
  if (dump) dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  // Without layers there is no positions input; otherwise it holds 0 to T - 1.
  if (g.positions != nullptr) {
    std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  }
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  s.encode_us = ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "gigaam: graph_compute failed");
    return SONARO_ERR_BACKEND;
  }
  if (dump && dump_enabled()) {
    if (g.subsample_out) dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    if (g.after_attn) dump_tensor("enc.block.0.after_attn", g.after_attn, "encoder.block.0");
    if (g.after_conv) dump_tensor("enc.block.0.after_conv", g.after_conv, "encoder.block.0");
    if (g.block0_out) dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    // An index of 0 is skipped here and for the last block, because block 0 has been dumped above.
    if (g.mid_out && g.mid_index > 0)
      dump_tensor(("enc.block." + std::to_string(g.mid_index) + ".out").c_str(), g.mid_out, "encoder.block.mid");
    if (g.last_out && g.last_index > 0)
      dump_tensor(("enc.block." + std::to_string(g.last_index) + ".out").c_str(), g.last_out, "encoder.block.last");
    if (g.final_node != g.encoded) dump_tensor("enc.out", g.final_node, "encoder.out");
  }
  s.last_graph = g.graph;
  if (g.encoded == nullptr) {
    engine_log(3, "gigaam: rnnt.encoded missing");
    return SONARO_ERR_GGUF_LOAD;
  }
  // ne[0] varies fastest in ggml, so the copied memory is already T consecutive rows of d floats.
  d = static_cast<int32_t>(g.encoded->ne[0]);
  T = static_cast<int32_t>(g.encoded->ne[1]);
  out.resize(static_cast<size_t>(T) * d);
  ggml_backend_tensor_get(g.encoded, out.data(), 0, out.size() * sizeof(float));
  return SONARO_OK;
}

// Up to 625 frames need no split. Beyond that the K + 1 boundaries start at 0 and end at T, and
// neighbours enclose one window.
std::vector<int64_t> plan_windows(int64_t T) {
  std::vector<int64_t> b;
  if (T <= 625) return b;
  // K is T / 525 rounded up, so no window exceeds 525 frames: T = 1000 gives K = 2 and 0, 500,
  // 1000. Multiplying before dividing spreads the remainder: T = 1051 gives 0, 350, 700, 1051.
  const int64_t K = (T + 524) / 525;
  for (int64_t i = 0; i <= K; ++i) b.push_back(i * T / K);
  return b;
}

}  // namespace sonaro::gigaam
