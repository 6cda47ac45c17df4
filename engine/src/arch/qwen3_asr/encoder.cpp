/*
 * Turns log-mel frames into rows of the decoder's width, using two graphs that are computed
 * separately. plan_encoder_chunks fixes the sizes, pack_chunks lays the frames out by chunk, and
 * run_subsample sends them through the convolution stem and copies the result back to host memory.
 * The transformer graph, single or batched, takes such rows through subsample_in and the position
 * table through pos_in. The single graph cuts the padding rows off, while the batched one keeps
 * them and relies on a mask.
 */
#include "arch/qwen3_asr/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/qwen3_asr/session.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::qwen3_asr {

namespace {

using graph_detail::linear;
using graph_detail::matmul;

constexpr int kStemPass = 512;   // chunks per stem graph
// Chunks per convolution: the stem's activations take about 26 MB per chunk, and
// only one group's are alive at a time.
constexpr int kStemGroup = 4;

// Stride 2 and padding 1 with the 3x3 kernels turn a length n into (n + 1) / 2 on both axes, the
// step that conv_out_len applies three times. A null from the convolution is handed on, and
// build_subsample_graph reports it.
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x) {
  ggml_tensor *y = conv2d_im2col(ctx, kernel, x, 2, 2, 1, 1, 1, 1);
  if (y == nullptr) return nullptr;
  // The bias holds one value per output channel; shaped [1, 1, C, 1] it broadcasts over width,
  // height and chunks.
  y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
  return ggml_gelu_erf(ctx, y);
}

}  // namespace

// With n_window = 50, 250 frames make 3 chunks of 100, the last holding 50. A full chunk yields 13
// rows and the last one 7, so padded_out is 39 and T_enc is 2 x 13 + 7 = 33. whole_out is 32, the
// length the stem would give without chunking.
EncoderChunkPlan plan_encoder_chunks(int32_t n_mel_frames, const QwenAsrHParams &hp) {
  EncoderChunkPlan p;
  p.n_mel_frames = n_mel_frames;
  if (hp.n_window <= 0) return p;  // no chunk; a window below 0 keeps 0 frames (2 x n_window may not fit)
  p.chunk_frames = 2 * hp.n_window;
  if (n_mel_frames <= 0) return p;
  p.n_chunks = (n_mel_frames + p.chunk_frames - 1) / p.chunk_frames;
  // The rounding up above keeps this between 1 and chunk_frames: 200 frames in chunks of 100 give
  // two chunks and a last one of 100, not an empty third.
  p.last_chunk_frames = n_mel_frames - (p.n_chunks - 1) * p.chunk_frames;
  p.per_chunk_out = conv_out_len(p.chunk_frames);
  p.last_chunk_out = conv_out_len(p.last_chunk_frames);
  p.padded_out = p.n_chunks * p.per_chunk_out;
  // Only the last chunk can be short, so all padding rows sit at the end and one view in
  // build_encoder_graph can drop them.
  p.T_enc = p.per_chunk_out * (p.n_chunks - 1) + p.last_chunk_out;
  p.whole_out = conv_out_len(n_mel_frames);
  return p;
}

// Only the real frames of a chunk are written, so out must already be zero where a short last
// chunk ends. n_frames is the stride between mel rows in features: with 250 frames and chunks of
// 100, row m of chunk 2 copies 50 floats from offset m x 250 + 200.
void pack_chunks(const float *features, int32_t n_frames, const EncoderChunkPlan &plan, const QwenAsrHParams &hp,
                 float *out) {
  const size_t cf = static_cast<size_t>(plan.chunk_frames), mels = static_cast<size_t>(hp.num_mel_bins);
  for (int32_t c = 0; c < plan.n_chunks; ++c) {
    const int32_t len = c + 1 == plan.n_chunks ? plan.last_chunk_frames : plan.chunk_frames;
    for (size_t m = 0; m < mels; ++m)
      std::memcpy(out + (static_cast<size_t>(c) * mels + m) * cf,
                  features + m * static_cast<size_t>(n_frames) + static_cast<size_t>(c) * cf,
                  static_cast<size_t>(len) * sizeof(float));
  }
}

std::vector<float> sinusoid_positions(int32_t dim, int32_t count, double base) {
  std::vector<float> t(static_cast<size_t>(std::max(dim, 0)) * static_cast<size_t>(std::max(count, 0)), 0.0f);
  if (dim < 4 || count < 1 || dim % 2 != 0) return t;  // odd widths stay zero; the loader refuses 2
  const int32_t half = dim / 2;
  // Frequencies fall geometrically from 1 at j = 0 to 1 / base at j = half - 1. A dim of 2 would
  // divide by zero here, which the width test above rules out.
  const double step = std::log(base) / (half - 1);
  for (int32_t p = 0; p < count; ++p)
    for (int32_t j = 0; j < half; ++j) {
      const double a = p * std::exp(-j * step);
      // The sines fill the first half of a row and the cosines the second, without interleaving,
      // so row 0 is zeros followed by ones.
      t[static_cast<size_t>(p) * dim + j] = static_cast<float>(std::sin(a));
      t[static_cast<size_t>(p) * dim + half + j] = static_cast<float>(std::cos(a));
    }
  return t;
}

// Builds the stem for exactly n chunks, with an output of [E, W, n]. On failure the returned graph
// is null, which run_subsample tests before it allocates anything.
SubsampleGraph build_subsample_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp, int n) {
  SubsampleGraph g;
  if (ctx == nullptr || n <= 0) {
    engine_log(3, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx), n);
    return g;
  }
  const int64_t cf = 2 * int64_t(hp.n_window), mels = hp.num_mel_bins, C = hp.downsample_hidden;
  const int64_t per_chunk = conv_out_len(static_cast<int32_t>(cf)), F = conv_out_len(hp.num_mel_bins);
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, cf, mels, 1, n);
  ggml_set_name(g.mel_in, "enc.mel_in");
  ggml_set_input(g.mel_in);
  // The node budget grows with the number of groups: n = 10 makes 3 groups and room for 3 x 48 +
  // 64 = 208 nodes. More operations per group need a larger factor.
  g.graph = ggml_new_graph_custom(ctx, static_cast<size_t>((n + kStemGroup - 1) / kStemGroup) * 48 + 64, false);
  if (g.graph == nullptr) {
    engine_log(3, "qwen3_asr subsample: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor *all = nullptr;
  for (int first = 0; first < n; first += kStemGroup) {
    // The last group takes what is left, so n = 10 is split into 4, 4 and 2 chunks.
    const int64_t k = std::min<int64_t>(kStemGroup, n - first);
    ggml_tensor *x = ggml_view_4d(ctx, g.mel_in, cf, mels, 1, k, g.mel_in->nb[1], g.mel_in->nb[2], g.mel_in->nb[3],
                                  static_cast<size_t>(first) * g.mel_in->nb[3]);
    x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x);
    if (x) x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x);
    if (x) x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x);
    // The width must match the slot size that run_subsample uses for its copies, and the height
    // must match the F in conv_out's input width; otherwise the reshape below would fail or mix
    // rows.
    if (x == nullptr || x->ne[0] != per_chunk || x->ne[1] != F) {
      engine_log(3, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                 (long long)(x ? x->ne[0] : 0), (long long)per_chunk);
      g.graph = nullptr;
      return g;
    }
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F, C, W, k]
    // Each time step becomes one row of F * C values with frequency running fastest. The columns
    // of conv_out depend on that order: swapping F and C would keep the shape but change the
    // result.
    x = ggml_reshape_3d(ctx, x, F * C, per_chunk, k);
    x = matmul(ctx, w.conv_out_w, x);  // [E, W, k]
    // Joining along the chunk axis in ascending order keeps output chunk i the result of input
    // chunk i.
    all = all == nullptr ? x : ggml_concat(ctx, all, x, 2);
  }
  g.out = ggml_cont(ctx, all);
  ggml_set_name(g.out, "enc.subsample.pass");
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// Works in two rounds, first with a graph for full passes and then with one for the remainder. For
// 1100 chunks, the first graph runs twice with 512 and the second once with 76. A failure returns
// at once and leaves out sized but only partly filled.
sonaro_status run_subsample(QwenAsrSession &s, const QwenAsrModel &m, const float *packed, int32_t n_chunks,
                            std::vector<float> &out) {
  const QwenAsrHParams &hp = m.hparams;
  const int64_t cf = 2 * int64_t(hp.n_window), per_chunk = conv_out_len(static_cast<int32_t>(cf));
  const size_t in_per_chunk = static_cast<size_t>(cf) * hp.num_mel_bins;
  const size_t out_per_chunk = static_cast<size_t>(per_chunk) * hp.enc_d_model;
  out.assign(static_cast<size_t>(n_chunks) * out_per_chunk, 0.0f);
  const int32_t full = n_chunks - n_chunks % kStemPass;
  int32_t done = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const int32_t size = pass == 0 ? kStemPass : n_chunks % kStemPass;
    const int32_t end = pass == 0 ? full : n_chunks;
    // Skips the first round below 512 chunks and the second when the count is a multiple of 512.
    if (size == 0 || done >= end) continue;
    // Both rounds build in the same graph_ctx with no reset in between, so it needs room for two
    // stem graphs.
    SubsampleGraph g = build_subsample_graph(s.graph_ctx, m.weights, hp, size);
    if (g.graph == nullptr || g.out == nullptr) return SONARO_ERR_GGUF_LOAD;
    // The scheduler still holds the allocation of the graph before, which has to be dropped before
    // another graph can be allocated.
    ggml_backend_sched_reset(s.sched);
    if (!sched_alloc_logged(s.sched, g.graph, "qwen3_asr", __LINE__, -1)) {
      engine_log(3, "qwen3_asr run: subsample graph allocation failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    set_backend_threads(s.sched, s.n_threads);
    // One allocation serves all passes of equal size; only the input data changes from pass to
    // pass.
    for (; done < end; done += size) {
      ggml_backend_tensor_set(g.mel_in, packed + static_cast<size_t>(done) * in_per_chunk, 0,
                              static_cast<size_t>(size) * in_per_chunk * sizeof(float));
      const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
      if (cs != GGML_STATUS_SUCCESS) {
        engine_log(3, "qwen3_asr run: subsample graph compute failed (%d)", static_cast<int>(cs));
        return SONARO_ERR_BACKEND;
      }
      ggml_backend_tensor_get(g.out, out.data() + static_cast<size_t>(done) * out_per_chunk, 0,
                              static_cast<size_t>(size) * out_per_chunk * sizeof(float));
    }
  }
  return SONARO_OK;
}

// A pre-norm transformer block over x of [d_model, T, B]: attention and then feed-forward, each
// added back to its input. A null mask lets every row attend to every other in its sequence;
// otherwise the mask is added to the scores before the softmax. Both attention paths end in the
// same layout.
ggml_tensor *encoder_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *mask, const EncoderBlockWeights &b,
                           int d_model, int n_heads, bool use_flash) {
  // The integer division is exact because read_hparams refuses a d_model that n_heads does not
  // divide.
  const int64_t hd = d_model / n_heads, T = x->ne[1], B = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor *h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
  auto heads = [&](ggml_tensor *w, ggml_tensor *bias) {
    ggml_tensor *t = ggml_reshape_4d(ctx, linear(ctx, h, w, bias), hd, n_heads, T, B);
    return ggml_permute(ctx, t, 0, 2, 1, 3);  // [hd, T, heads, B]
  };
  ggml_tensor *q = heads(b.q_w, b.q_b), *k = heads(b.k_w, b.k_b), *v = heads(b.v_w, b.v_b);
  ggml_tensor *att;
  if (use_flash) {
    ggml_tensor *kk = ggml_cast(ctx, k, GGML_TYPE_F16), *vv = ggml_cast(ctx, v, GGML_TYPE_F16);
    att = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), kk, vv, mask, scale, 0.0f, 0.0f);  // [hd, heads, T, B]
    // Keys and values are in half precision, so the attention itself is asked to compute in 32
    // bits.
    ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
  } else {
    ggml_tensor *scores = ggml_mul_mat(ctx, ggml_cont(ctx, k), ggml_cont(ctx, q));  // [T_k, T_q, heads, B]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first axis of both operands, so the values need time in front to
    // be weighted by the scores.
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T, hd, heads, B]
    att = ggml_mul_mat(ctx, vt, scores);                                 // [hd, T_q, heads, B]
    att = ggml_permute(ctx, att, 0, 2, 1, 3);                            // [hd, heads, T, B]
  }
  att = ggml_reshape_3d(ctx, ggml_cont(ctx, att), d_model, T, B);
  x = ggml_add(ctx, x, linear(ctx, att, b.out_w, b.out_b));
  ggml_tensor *f = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  f = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, f, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
  return ggml_add(ctx, x, f);
}

namespace {

// Maps width E to E and then to the decoder's width. ln_post may be null, as in the batched graph,
// which exposes no intermediate tensors.
ggml_tensor *encoder_tail(ggml_context *ctx, const QwenAsrWeights &w, ggml_tensor *x, ggml_tensor **ln_post) {
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  if (ln_post) *ln_post = name_tensor(x, "enc.ln_post.out");
  x = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, x, w.proj1_w, w.proj1_b)), w.proj2_w, w.proj2_b);
  return x;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const EncoderChunkPlan &plan, bool use_flash) {
  EncoderGraph g;
  g.plan = plan;
  if (ctx == nullptr || plan.n_chunks <= 0) {
    engine_log(3, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx), plan.n_chunks);
    return g;
  }
  const int64_t E = hp.enc_d_model;
  g.subsample_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, E, plan.per_chunk_out, plan.n_chunks);
  ggml_set_name(g.subsample_in, "enc.subsample.out");
  ggml_set_input(g.subsample_in);
  g.pos_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, plan.per_chunk_out);
  ggml_set_name(g.pos_in, "enc.pos_emb.in");
  ggml_set_input(g.pos_in);
  // pos_in has no chunk axis, so the addition repeats the same rows for each chunk.
  ggml_tensor *x = ggml_cont(ctx, ggml_add(ctx, g.subsample_in, g.pos_in));
  x = ggml_reshape_2d(ctx, x, E, plan.padded_out);
  // Rows lie in time order after the reshape, so keeping the first T_enc removes just the padding,
  // such as 33 of 39 rows. That is why the blocks below need no mask.
  if (plan.T_enc < plan.padded_out) x = ggml_cont(ctx, ggml_view_2d(ctx, x, E, plan.T_enc, x->nb[1], 0));
  g.dump_pos_add = name_tensor(x, "enc.pos_add.out");
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    x = encoder_block(ctx, x, nullptr, w.blocks[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads, use_flash);
    if (i == 0) g.dump_block0 = name_tensor(x, "enc.block.0.out");
    // With a single layer, block 0 is also the last; the i > 0 test keeps it from being renamed,
    // and dump_block_last stays null.
    if (i == hp.enc_n_layers - 1 && i > 0) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      g.dump_block_last = name_tensor(x, name);
    }
  }
  g.out = name_tensor(encoder_tail(ctx, w, x, &g.dump_ln_post), "enc.proj.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "qwen3_asr encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor *t : {g.subsample_in, g.dump_pos_add, g.dump_block0, g.dump_block_last, g.dump_ln_post}) {
    if (t == nullptr) continue;
    // Marking a tensor as output keeps the allocator from reusing its memory, so its values are
    // still there after the compute.
    if (dump_enabled()) dump_mark_output(t);
    ggml_build_forward_expand(g.graph, t);
  }
  return g;
}

// Runs n sequences of M chunks each without trimming. With M = 3, b = 13 and n = 2, the input is
// [E, 13, 6] and the blocks see [E, 39, 2], so the chunks of sequence i must be uploaded to slots
// i x M onward. Output rows past a sequence's real length are padding.
void build_encoder_graph_batched(BatchedEncoderGraph &g, ggml_context *ctx, const QwenAsrWeights &w,
                                 const QwenAsrHParams &hp, int M, int n, bool flash) {
  // Clears what an earlier build left, so after a failure the caller finds a null graph and no
  // stale tensors.
  g = BatchedEncoderGraph{};
  if (ctx == nullptr || M <= 0 || n <= 0) {
    engine_log(3, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", M, n);
    return;
  }
  const int32_t b = conv_out_len(2 * hp.n_window);
  const int64_t S = int64_t(M) * b, E = hp.enc_d_model;
  g.n = n;
  g.M = M;
  g.b = b;
  g.S = static_cast<int32_t>(S);
  g.subsample_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, E, b, int64_t(n) * M);
  ggml_set_name(g.subsample_in, "enc.subsample.out");
  ggml_set_input(g.subsample_in);
  g.pos_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, b);
  ggml_set_name(g.pos_in, "enc.pos_emb.in");
  ggml_set_input(g.pos_in);
  // The element type follows the attention path, so the mask must be written as half floats when
  // flash is set. Its third axis of 1 broadcasts over the heads.
  g.mask_in = ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, S, S, 1, n);
  ggml_set_name(g.mask_in, "enc.attn_mask.in");
  ggml_set_input(g.mask_in);
  ggml_tensor *x = ggml_cont(ctx, ggml_add(ctx, g.subsample_in, g.pos_in));
  x = ggml_reshape_3d(ctx, x, E, S, n);
  for (int32_t i = 0; i < hp.enc_n_layers; ++i)
    x = encoder_block(ctx, x, g.mask_in, w.blocks[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads, flash);
  g.out = name_tensor(encoder_tail(ctx, w, x, nullptr), "enc.proj.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
    return;
  }
  ggml_build_forward_expand(g.graph, g.out);
}

}  // namespace sonaro::qwen3_asr
