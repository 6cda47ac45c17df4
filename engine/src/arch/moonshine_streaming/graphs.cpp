/*
 * Builds ggml graphs for the streaming moonshine encoder, adapter and cross-attention cache rows,
 * but computes none of them. Each builder checks its arguments, creates named input tensors for
 * the caller to fill, chains the operations and returns a record of tensors; after a failure the
 * record's graph is null. For a whole utterance the path is build_encoder_graph, then
 * build_adapter_graph, then build_cross_rows_graph, which writes into a cache from kv_cache_init.
 * For streamed audio build_stream_encoder_graph covers encoder and adapter in one step and shares
 * the embedder, layer and adapter helpers with the whole-utterance path. The mask fillers produce
 * the values for the mask inputs.
 */
#include "arch/moonshine_streaming/graphs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "arch/moonshine/graphs.h"
#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::moonshine_streaming {

namespace {

using graph_detail::linear;

// Returns its argument, so that a stage can be named and marked in the middle of an expression.
ggml_tensor *mark(ggml_tensor *t, const char *name) {
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

// ggml_transpose only swaps strides; ggml_cont then copies the data into contiguous rows for the
// operations that follow.
ggml_tensor *transposed(ggml_context *ctx, ggml_tensor *x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// A causal stride-2 convolution of x [C_in, m] (four zero frames before the first):
// [C_out, ceil(m / 2)].
ggml_tensor *causal_conv(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias) {
  // The kernels are bound 5 wide, so 4 zeros on the left and none on the right make output i read
  // inputs 2i - 4 ... 2i and nothing later. The length is floor((m + 4 - 5) / 2) + 1 = ceil(m /
  // 2): 5 frames give 3, 4 give 2. Another kernel width would need another padding here.
  ggml_tensor *t = ggml_pad_ext(ctx, transposed(ctx, x), 4, 0, 0, 0, 0, 0, 0, 0);  // [m + 4, C_in]
  ggml_tensor *y = conv1d_channels_first(ctx, kernel, t, 2, 0, 1);                 // [C_out, L]
  if (bias != nullptr) y = ggml_add(ctx, y, bias);
  return y;
}

// One encoder layer over x [E, n] (the keys' frames) for the n_q query frames from
// q_first on: pre-norm self-attention under the additive mask [n, n_q] (F16) and the
// GELU feed-forward, each with its residual. Result [E, n_q].
ggml_tensor *encoder_layer(ggml_context *ctx, const MoonshineStreamingEncoderLayer &l,
                           const MoonshineStreamingHParams &hp, ggml_tensor *x, int64_t q_first, int64_t n_q,
                           ggml_tensor *mask, bool flash) {
  const int64_t H = hp.enc_n_heads, hd = hp.enc_head_dim;
  // Heads are widened to hdp for the product, while the attention is also told the unpadded width
  // hd.
  const int64_t hdp = enc_dec::tiled_head_width(padded_head_dim(hp, hp.enc_head_dim));
  auto heads = [&](ggml_tensor *t) {  // [H x hd, n] -> [hdp, n, H]
    return widen_rows(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, H, t->ne[1]), 0, 2, 1, 3), hdp);
  };
  // A view, not a copy: the offset skips q_first whole columns, so q_first 3 and n_q 2 give
  // columns 3 and 4. When every frame is a query, as in the whole-utterance graph, t itself is
  // returned.
  auto queries = [&](ggml_tensor *t) {  // the query frames' columns of t
    if (q_first == 0 && n_q == t->ne[1]) return t;
    return ggml_view_2d(ctx, t, t->ne[0], n_q, t->nb[1], static_cast<size_t>(q_first) * t->nb[1]);
  };
  // The norm runs once over all key frames, since keys and values need them all; the queries are
  // cut out of its result.
  ggml_tensor *a = layer_norm(ctx, x, l.norm_attn_w, nullptr);
  ggml_tensor *q = heads(linear(ctx, queries(a), l.q_w, nullptr));
  ggml_tensor *k = heads(linear(ctx, a, l.k_w, nullptr));
  ggml_tensor *v = heads(linear(ctx, a, l.v_w, nullptr));
  ggml_tensor *o = enc_dec::multi_head_attention(ctx, q, k, v, mask, static_cast<int>(hd), flash);
  // The residual takes only the query frames, so that it matches the [E, n_q] attention output.
  // From here on the other key frames play no part, and the feed-forward costs n_q frames, not n.
  ggml_tensor *y = ggml_add(ctx, queries(x), linear(ctx, o, l.o_w, nullptr));
  ggml_tensor *f = layer_norm(ctx, y, l.norm_ffn_w, nullptr);
  f = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, f, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
  return ggml_add(ctx, y, f);
}

// The adapter over frames [E, n] with their positions (I32 [n]): the learned
// position rows added, then the projection to the decoder width when there is one.
ggml_tensor *adapt(ggml_context *ctx, const MoonshineStreamingWeights &w, ggml_tensor *frames, ggml_tensor *pos_ids,
                   ggml_tensor **pos_emb) {
  // Looks up one row per frame number; ids have to stay below the row count, which load_tensors
  // binds as max_position_embeddings.
  ggml_tensor *pe = ggml_get_rows(ctx, w.adapter_pos_emb, pos_ids);
  if (pos_emb != nullptr) *pos_emb = pe;
  ggml_tensor *x = ggml_add(ctx, frames, pe);
  // The position rows are E wide, so they have to be added before the projection changes the width
  // to D.
  if (w.adapter_proj != nullptr) x = linear(ctx, x, w.adapter_proj, nullptr);
  return x;
}

// The embedder over n raw frames of audio [n x frame_len]: per-frame normalisation,
// the learned compression, the linear embedding and the two causal convolutions,
// [E, ceil(ceil(n / 2) / 2)]. Its stages go to the record's taps when it is given.
ggml_tensor *embed_audio(ggml_context *ctx, const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp,
                         ggml_tensor *audio, int64_t n, EncoderGraph *taps) {
  // A throwaway record, so that the stages below can be stored without testing taps each time.
  EncoderGraph unused;
  EncoderGraph &g = taps != nullptr ? *taps : unused;
  // ggml_norm works along the first dimension, here the samples of one frame, so each frame gets
  // zero mean and unit variance by itself, whatever its neighbours hold. cmvn_eps keeps the
  // division finite for a constant frame. The reshape needs exactly frame_len * n samples.
  ggml_tensor *x = ggml_norm(ctx, ggml_reshape_2d(ctx, audio, hp.frame_len, n), hp.cmvn_eps);
  g.cmvn = x = mark(x, "enc.embedder.cmvn.out");
  // log_k is a single value; its exponential is a positive gain for all samples.
  x = ggml_mul(ctx, x, ggml_exp(ctx, w.log_k));
  // asinh(x) = log(x + sqrt(x^2 + 1))
  x = ggml_log(ctx, ggml_add(ctx, x, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, x), 1.0f, 1.0f))));
  g.comp = x = mark(x, "enc.embedder.comp.out");
  g.linear = x = mark(ggml_silu(ctx, linear(ctx, x, w.linear_w, nullptr)), "enc.embedder.linear.out");  // [E, n]
  g.conv1 = x = mark(ggml_silu(ctx, causal_conv(ctx, x, w.conv1_w, w.conv1_b)), "enc.embedder.conv1.out");  // [2E, T1]
  // Unlike the first convolution, the second has no activation after it; it also brings the width
  // back from 2E to E.
  g.conv2 = x = mark(causal_conv(ctx, x, w.conv2_w, w.conv2_b), "enc.embedder.conv2.out");
  return x;
}

}  // namespace

bool dump_layer_selected(int i, int n) {
  if (n <= 8 || i == 0 || i == n - 1) return true;
  for (double f : {0.25, 0.5, 0.75})
    if (i == static_cast<int>(std::nearbyint(f * (n - 1)))) return true;
  return false;
}

// The whole-utterance case: keys and queries are both the frames 0 ... T - 1.
void fill_swa_mask(int32_t T, int32_t left, int32_t right, std::vector<float> &out) {
  fill_swa_mask_span(0, T, 0, T, left, right, out);
}

// Rows are written query by query, with keys as the inner dimension, which is the layout of the
// [n_k, n_q] mask input. Example: left 3, right 2, keys 10 ... 15, query 12 sees frames 10 ... 13,
// so columns 0 ... 3 of its row are 0 and columns 4 and 5 stay at minus infinity.
void fill_swa_mask_span(int64_t k0, int32_t n_k, int64_t q0, int32_t n_q, int32_t left, int32_t right,
                        std::vector<float> &out) {
  // The mask is added to the scores before the softmax, so minus infinity gives a key the weight 0
  // and 0.0 leaves its score alone.
  const float neg = -std::numeric_limits<float>::infinity();
  // Negative counts are taken as 0 and give an empty mask.
  const int64_t nk = n_k > 0 ? n_k : 0, nq = n_q > 0 ? n_q : 0;
  out.assign(static_cast<size_t>(nk * nq), neg);
  // Query q sees the keys q - left + 1 ... q (left >= 1) and q + 1 ... q + right - 1,
  // one run of keys around it.
  for (int64_t i = 0; i < nq; ++i) {
    const int64_t q = q0 + i;
    // The max makes right = 0 behave like right = 1: no later frame, but the query itself is still
    // seen.
    const int64_t lo = left >= 1 ? q - left + 1 : q + 1, hi = std::max<int64_t>(q + right - 1, q);
    // Clips the run to the keys present and turns frame numbers into columns; to is exclusive. A
    // run outside the keys gives to <= from and writes nothing.
    const int64_t from = std::max(lo, k0) - k0, to = std::min(hi + 1, k0 + nk) - k0;
    if (to > from) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * nk + from), to - from, 0.0f);
  }
}

// The caller has to fill audio_in and every mask in masks before computing. T is set last, so it
// stays 0 in a failed record.
EncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int N, bool flash) {
  EncoderGraph g{};
  if (ctx == nullptr || N <= 0) {
    engine_log(3, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx), N);
    return g;
  }
  if (hp.frame_len <= 0 || N < hp.frame_len) {
    engine_log(3, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", N);
    return g;
  }
  // The embedder reshapes the samples to whole frames, which a remainder would make impossible.
  if (N % hp.frame_len != 0) {
    engine_log(3,
               "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
               "before calling)",
               N, hp.frame_len);
    return g;
  }
  const int64_t n = N / hp.frame_len;
  const int32_t T = expected_encoder_frames(hp, N);
  const int64_t E = hp.enc_d_model;
  const int L = static_cast<int>(w.enc_layers.size());

  g.audio_in = mark(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N), "enc.audio.in");
  ggml_set_input(g.audio_in);
  ggml_tensor *x = embed_audio(ctx, w, hp, g.audio_in, n, &g);
  // T comes from arithmetic on the sample count, the tensor's shape from the real convolutions;
  // the masks are sized by T, so the two have to agree before any layer is built.
  if (x->ne[0] != E || x->ne[1] != T) {
    engine_log(3, "moonshine_streaming encoder: the embedder gives [%lld, %lld], expected [%lld, %d]",
               static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]), static_cast<long long>(E), T);
    return EncoderGraph{};
  }

  g.blocks.assign(static_cast<size_t>(L), nullptr);
  // Layers of equal windows share one mask input (named after the first of them).
  std::vector<ggml_tensor *> halves;  // the F16 masks the attention reads
  // Takes the mask of the first earlier layer with the same pair of windows. With windows (16, 4),
  // (16, 1), (16, 4), layer 2 reuses the mask of layer 0 and only two inputs exist. masks and
  // halves still get one entry per layer, so that index j works in both and a pointer may occur
  // more than once.
  for (int i = 0; i < L; ++i) {
    ggml_tensor *m = nullptr, *half = nullptr;
    for (int j = 0; j < i && m == nullptr; ++j)
      if (hp.sliding_windows[2 * j] == hp.sliding_windows[2 * i] &&
          hp.sliding_windows[2 * j + 1] == hp.sliding_windows[2 * i + 1]) {
        m = g.masks[static_cast<size_t>(j)];
        half = halves[static_cast<size_t>(j)];
      }
    if (m == nullptr) {
      // The input is F32 as fill_swa_mask writes it; the cast to F16 happens in the graph, once
      // per distinct mask.
      m = graph_input(ctx, GGML_TYPE_F32, ("enc.swa_mask." + std::to_string(i)).c_str(), T, T);
      half = ggml_cast(ctx, m, GGML_TYPE_F16);
    }
    g.masks.push_back(m);
    halves.push_back(half);
    x = encoder_layer(ctx, w.enc_layers[static_cast<size_t>(i)], hp, x, 0, T, half, flash);
    if (dump_layer_selected(i, L)) g.blocks[static_cast<size_t>(i)] = mark(x, ("enc.block." + std::to_string(i) + ".out").c_str());
  }
  x = layer_norm(ctx, x, w.enc_final_norm_w, nullptr);
  ggml_set_name(x, "enc.final");
  // Marking it as an output keeps the graph allocator from reusing its memory for later results.
  ggml_set_output(x);
  dump_mark_output(x);
  g.output = x;
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  // Expanding a tensor that is already in the graph adds nothing, so the order of these calls only
  // affects the order of the nodes.
  for (ggml_tensor *t : {g.audio_in, g.cmvn, g.comp, g.linear, g.conv1, g.conv2}) ggml_build_forward_expand(g.graph, t);
  for (ggml_tensor *t : g.blocks)
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  ggml_build_forward_expand(g.graph, g.output);
  g.T = T;
  return g;
}

// The variable fresh carries the data upwards: the new embedder frames first, then the new outputs
// of each layer, null whenever a level has none. The caller fills the audio, kept, mask and
// position inputs that are not null.
StreamEncoderGraph build_stream_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                              const MoonshineStreamingHParams &hp, const StreamEncoderPlan &plan,
                                              bool flash) {
  StreamEncoderGraph g{};
  const int L = static_cast<int>(w.enc_layers.size());
  const int64_t E = hp.enc_d_model;
  if (ctx == nullptr || hp.frame_len <= 0 || static_cast<int>(plan.layers.size()) != L || plan.stem_samples < 0 ||
      plan.stem_samples % hp.frame_len != 0) {
    engine_log(3, "moonshine_streaming stream encoder: invalid plan (%d samples, %zu layers of %d)", plan.stem_samples,
               plan.layers.size(), L);
    return g;
  }
  ggml_tensor *fresh = nullptr;  // the new frames of the current layer's input
  if (plan.stem_samples > 0) {
    const int64_t n = plan.stem_samples / hp.frame_len;
    const int32_t T = expected_encoder_frames(hp, plan.stem_samples);
    g.audio_in = graph_input(ctx, GGML_TYPE_F32, "enc.stream.audio", plan.stem_samples);
    ggml_tensor *x = embed_audio(ctx, w, hp, g.audio_in, n, nullptr);
    // The skip has to leave at least one frame, since a plan with samples promises new ones.
    if (x->ne[0] != E || x->ne[1] != T || plan.stem_skip < 0 || plan.stem_skip >= T) {
      engine_log(3, "moonshine_streaming stream encoder: the embedder gives [%lld, %lld], skipping %d",
                 static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]), plan.stem_skip);
      return StreamEncoderGraph{};
    }
    // Output frame t of the two convolutions reads raw frames 4t - 12 ... 4t. In a slice cut from
    // the middle of a stream, outputs 0 ... 2 would therefore see the zero padding in place of
    // earlier audio, and frame 3 is the first with its full context. With 16 raw frames T is 4, so
    // a skip of 3 leaves one new frame.
    fresh = plan.stem_skip == 0 ? x
                                : ggml_cont(ctx, ggml_view_2d(ctx, x, E, T - plan.stem_skip, x->nb[1],
                                                              static_cast<size_t>(plan.stem_skip) * x->nb[1]));
  }
  g.kept.assign(static_cast<size_t>(L), nullptr);
  g.masks.assign(static_cast<size_t>(L), nullptr);
  g.fresh.assign(static_cast<size_t>(L), nullptr);
  for (int i = 0; i < L; ++i) {
    const StreamLayerStep &st = plan.layers[static_cast<size_t>(i)];
    // Recorded before the test for queries, so that frames reaching a layer that cannot produce
    // output yet are still handed back and can be kept for a later step.
    g.fresh[static_cast<size_t>(i)] = fresh;
    if (st.n_q <= 0) {
      fresh = nullptr;
      continue;
    }
    const int64_t have = fresh != nullptr ? fresh->ne[1] : 0;
    // New frames have to be exactly what the level below produced, and the queries have to lie
    // within the keys. With k0 = 10, 4 kept and 2 new, the keys are 10 ... 15, and q0 = 13 with 3
    // queries just fits.
    if (st.n_kept < 0 || st.n_new != have || st.n_kept + st.n_new < 1 || st.q0 < st.k0 ||
        st.q0 + st.n_q > st.k0 + st.n_kept + st.n_new) {
      engine_log(3, "moonshine_streaming stream encoder: layer %d plan does not fit (%d kept, %d new of %lld, %d queries)",
                 i, st.n_kept, st.n_new, static_cast<long long>(have), st.n_q);
      return StreamEncoderGraph{};
    }
    ggml_tensor *x = fresh;
    if (st.n_kept > 0) {
      ggml_tensor *kept = graph_input(ctx, GGML_TYPE_F32, ("enc.stream.kept." + std::to_string(i)).c_str(), E, st.n_kept);
      g.kept[static_cast<size_t>(i)] = kept;
      // Kept frames go first, because columns follow frame numbers from k0 on. A layer can also
      // run on kept frames alone, when the level below gave nothing new.
      x = x != nullptr ? ggml_concat(ctx, kept, x, 1) : kept;
    }
    const int64_t nk = st.n_kept + st.n_new;
    // One mask per layer, with no sharing: its shape and values depend on the layer's own k0, q0
    // and counts, as in fill_swa_mask_span.
    ggml_tensor *m = graph_input(ctx, GGML_TYPE_F32, ("enc.stream.mask." + std::to_string(i)).c_str(), nk, st.n_q);
    g.masks[static_cast<size_t>(i)] = m;
    // The difference turns a stream frame number into a column of x: q0 = 13 and k0 = 10 give
    // column 3.
    fresh = encoder_layer(ctx, w.enc_layers[static_cast<size_t>(i)], hp, x, st.q0 - st.k0, st.n_q,
                          ggml_cast(ctx, m, GGML_TYPE_F16), flash);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "moonshine_streaming stream encoder: ggml_new_graph_custom failed");
    return StreamEncoderGraph{};
  }
  // Each level is expanded by itself, because frames of a layer without queries lead to no final
  // output and would otherwise be left out of the graph.
  for (ggml_tensor *t : g.fresh)
    if (t != nullptr) {
      ggml_set_output(t);
      ggml_build_forward_expand(g.graph, t);
    }
  // Without new outputs of the last layer, pos_ids and output stay null, and the graph only yields
  // the frames to keep.
  if (fresh != nullptr) {
    ggml_tensor *x = layer_norm(ctx, fresh, w.enc_final_norm_w, nullptr);
    g.pos_ids = graph_input(ctx, GGML_TYPE_I32, "enc.stream.pos_ids", x->ne[1]);
    g.output = adapt(ctx, w, x, g.pos_ids, nullptr);
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
  }
  return g;
}

AdapterGraph build_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int T) {
  AdapterGraph g{};
  if (ctx == nullptr || T <= 0) {
    engine_log(3, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T);
    return g;
  }
  // Without a projection the adapter's output keeps the width E, which the decoder can read only
  // if it equals D.
  if (w.adapter_proj == nullptr && hp.enc_d_model != hp.dec_d_model) {
    engine_log(3, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", hp.enc_d_model,
               hp.dec_d_model);
    return g;
  }
  g.frames_in = graph_input(ctx, GGML_TYPE_F32, "adapter.encoder_in", hp.enc_d_model, T);
  g.pos_ids = graph_input(ctx, GGML_TYPE_I32, "adapter.pos_ids", T);
  ggml_tensor *x = adapt(ctx, w, g.frames_in, g.pos_ids, &g.pos_emb);
  mark(g.pos_emb, "adapter.pos_emb");
  g.output = mark(x, "adapter.out");
  ggml_set_output(x);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    engine_log(3, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return AdapterGraph{};
  }
  ggml_build_forward_expand(g.graph, g.pos_emb);
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

// Holds pointers into w, the layer list among them, so the weights have to outlive the
// description.
enc_dec::DecoderDesc decoder_desc(const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp) {
  enc_dec::DecoderDesc d;
  d.token_embedding = w.token_embedding;
  d.layers = &w.dec_layers;
  d.final_norm_w = w.dec_final_norm_w;
  d.head_w = w.lm_head;
  d.d_model = hp.dec_d_model;
  d.n_heads = hp.dec_n_heads;
  d.n_rot = rotary_dims(hp);
  d.rope_theta = hp.rope_theta;
  d.head_pad = padded_head_dim(hp, hp.dec_head_dim);
  d.gated_ffn = hp.dec_ffn_dim;
  d.owner = "moonshine_streaming";
  d.block_taps = true;
  d.log_softmax = true;
  d.normed_head_input_tap = true;
  return d;
}

// Has no output tensor: its effect is the copies into the cache, made when the graph is computed.
CrossRowsGraph build_cross_rows_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                      const MoonshineStreamingHParams &hp, const enc_dec::KvCache &cache,
                                      int32_t first, int32_t n) {
  CrossRowsGraph g{};
  const int64_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = H > 0 ? D / H : 0;
  const int64_t width = std::max<int64_t>(padded_head_dim(hp, hp.dec_head_dim), hd), dc = H * width;
  // Only one sequence is accepted, as the row offsets below have no term for a sequence.
  if (ctx == nullptr || n < 1 || first < 0 || cache.cross_k == nullptr || cache.cross_v == nullptr ||
      static_cast<int64_t>(first) + n > cache.T_enc || cache.n_seq != 1) {
    engine_log(3, "moonshine_streaming cross rows: frames [%d, %lld) do not fit the cache of %d", first,
               static_cast<long long>(first) + n, cache.T_enc);
    return g;
  }
  g.frames_in = graph_input(ctx, GGML_TYPE_F32, "dec.encoder_out", D, n);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    engine_log(3, "moonshine_streaming cross rows: ggml_new_graph_custom failed");
    return CrossRowsGraph{};
  }
  // Each head is widened by itself, so the padding sits at the end of every head and not at the
  // end of the row. With D = 320, 8 heads and a multiple of 16, heads of 40 become 48 and a row
  // has 384 values.
  auto rows = [&](ggml_tensor *x) {  // [D, n] as cache rows [H x width, n]
    if (width == hd) return x;
    x = widen_rows(ctx, ggml_reshape_3d(ctx, x, hd, H, n), width);
    return ggml_reshape_2d(ctx, x, dc, n);
  };
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(dc);
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const MoonshineStreamingDecoderLayer &lw = w.dec_layers[l];
    // Each layer owns T_enc consecutive rows. Layer 1, T_enc 100, first 20 and rows of 384 start
    // at element (100 + 20) * 384 = 46080; the element size turns that into bytes below.
    const size_t at = (l * static_cast<size_t>(cache.T_enc) + static_cast<size_t>(first)) * static_cast<size_t>(dc);
    for (auto [weight, bias, dst] : {std::make_tuple(lw.cross_k_w, lw.cross_k_b, cache.cross_k),
                                     std::make_tuple(lw.cross_v_w, lw.cross_v_b, cache.cross_v)}) {
      ggml_tensor *x = rows(linear(ctx, g.frames_in, weight, bias));
      // Nothing else refers to the copy, so it has to be expanded here to run at all. It also
      // converts the values to the cache's element type.
      ggml_build_forward_expand(g.graph, ggml_cpy(ctx, x, ggml_view_1d(ctx, dst, count, at * ggml_element_size(dst))));
    }
  }
  return g;
}

// Passes the same padded head width that build_cross_rows_graph uses for its rows; the two have to
// stay equal.
bool kv_cache_init(enc_dec::KvCache &cache, ggml_backend_t backend, const MoonshineStreamingHParams &hp,
                   int32_t n_ctx, int32_t n_cross, int32_t n_seq, int32_t kv_type) {
  return moonshine::kv_cache_init_rows(cache, backend, hp.dec_n_heads, padded_head_dim(hp, hp.dec_head_dim),
                                       hp.dec_n_layers, n_ctx, n_cross, n_seq, kv_type, "moonshine_streaming");
}

}  // namespace sonaro::moonshine_streaming
