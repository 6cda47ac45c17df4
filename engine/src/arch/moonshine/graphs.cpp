#include "arch/moonshine/graphs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::moonshine {

namespace {

using graph_detail::linear;

ggml_tensor *mark(ggml_tensor *t, const char *name) {
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

// A view of n rows of `len` values of contiguous x, row r starting `step` values after
// row r - 1; rows may overlap (step < len), which ggml_view_2d's size check, made for
// rows laid end to end, refuses: the view is made one row long and then given its
// rows. Every row lies inside x.
ggml_tensor *overlapping_rows(ggml_context *ctx, ggml_tensor *x, int64_t len, int64_t n, int64_t step) {
  const size_t row_bytes = static_cast<size_t>(step) * ggml_element_size(x);
  ggml_tensor *v = ggml_view_2d(ctx, x, len, 1, row_bytes, 0);
  v->ne[1] = n;
  v->nb[2] = v->nb[3] = row_bytes * static_cast<size_t>(n);
  return v;
}

// A stem convolution (no padding) of channels-first x [C_in, L], contiguous, by a
// kernel [K, C_in, C_out]: result [C_out, L_out]. The inputs of output frame t are the
// K x C_in values from t x stride x C_in on, so the product reads them in place
// through a view of overlapping rows (no columns are copied) against the kernel
// reordered channels first ([C_in, K] per output channel).
// `reordered` (null: made here) holds the kernel in that order, [C_in x K, C_out].
ggml_tensor *frame_conv(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *reordered, ggml_tensor *x, int stride) {
  const int64_t K = kernel->ne[0], C = kernel->ne[1], O = kernel->ne[2];
  const int64_t L = (x->ne[1] - K) / stride + 1;
  ggml_tensor *w = reordered != nullptr
                       ? reordered
                       : ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, kernel, 1, 0, 2, 3)), C * K, O);
  ggml_tensor *y = ggml_mul_mat(ctx, w, overlapping_rows(ctx, x, C * K, L, C * stride));
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

// The first stem convolution (one input channel, no bias) over the raw samples: [C, L],
// channels first. An odd kernel width such as 127 keeps ggml's product off its tiled
// form, so the kernel is widened with zero taps (in F32) to a multiple of 16 and the
// samples by as many zeros; each frame sees the same samples and weights as before.
// `wide` (null: made here) holds the widened kernel.
ggml_tensor *sample_conv(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *wide, ggml_tensor *samples, int stride) {
  const int64_t K = kernel->ne[0], C = kernel->ne[2], N = samples->ne[0];
  const int64_t Kp = enc_dec::tiled_head_width(static_cast<int32_t>(K));
  if (Kp > K) {
    if (wide != nullptr) {
      kernel = wide;
    } else {
      ggml_tensor *k = ggml_reshape_2d(ctx, kernel, K, C);
      if (k->type != GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F32);
      kernel = ggml_reshape_3d(ctx, ggml_pad(ctx, k, static_cast<int>(Kp - K), 0, 0, 0), Kp, 1, C);
    }
    samples = widen_rows(ctx, samples, N + Kp - K);
  }
  return conv1d_channels_first(ctx, kernel, ggml_reshape_2d(ctx, samples, N + Kp - K, 1), stride, 0, 1);
}

// The stem's group norm of one group, over every value of x [C, L] (contiguous), then
// the per-channel affine: ggml's group norm gives a group to one worker, so one group
// would run on one thread. Here every worker sums its share of the values and of their
// squares (in double); one small step turns the totals, weight and bias into a scale
// and a shift per channel; x x scale + shift is then two plain operations that ggml
// spreads over the workers and computes in x's place when nothing else reads x.
constexpr int kMaxShares = GGML_MAX_N_THREADS;

void group_sums_fn(ggml_tensor *dst, int ith, int nth, void *) {
  const ggml_tensor *x = dst->src[0];
  const int64_t n = ggml_nelements(x), per = (n + nth - 1) / nth;
  const int64_t from = std::min(n, ith * per), to = std::min(n, from + per);
  const float *v = static_cast<const float *>(x->data);
  double sum = 0.0, squares = 0.0;
  for (int64_t i = from; i < to; ++i) {
    sum += v[i];
    squares += static_cast<double>(v[i]) * v[i];
  }
  double *out = static_cast<double *>(dst->data);
  out[2 * ith + 2] = sum;
  out[2 * ith + 3] = squares;
  if (ith == 0) out[0] = nth;
}

// dst [C, 2]: the scale and the shift of each channel.
void group_affine_fn(ggml_tensor *dst, int ith, int, void *user) {
  if (ith != 0) return;
  const ggml_tensor *x = dst->src[0], *w = dst->src[2], *b = dst->src[3];
  const double *sums = static_cast<const double *>(dst->src[1]->data);
  const int shares = static_cast<int>(sums[0]);
  double sum = 0.0, squares = 0.0;
  for (int i = 0; i < shares; ++i) {
    sum += sums[2 * i + 2];
    squares += sums[2 * i + 3];
  }
  const int64_t C = x->ne[0];
  const double n = static_cast<double>(C) * static_cast<double>(x->ne[1]);
  const double mean = sum / n, variance = std::max(0.0, squares / n - mean * mean);
  const float m = static_cast<float>(mean);
  const float inv = 1.0f / std::sqrt(static_cast<float>(variance) + *static_cast<const float *>(user));
  const float *wv = static_cast<const float *>(w->data), *bv = static_cast<const float *>(b->data);
  float *out = static_cast<float *>(dst->data);
  for (int64_t c = 0; c < C; ++c) {
    out[c] = inv * wv[c];
    out[C + c] = bv[c] - m * out[c];
  }
}

ggml_tensor *stem_group_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, const float *eps) {
  ggml_tensor *in[] = {x};
  ggml_tensor *sums = ggml_custom_4d(ctx, GGML_TYPE_F32, 4 * kMaxShares + 4, 1, 1, 1, in, 1, group_sums_fn,
                                     GGML_N_TASKS_MAX, nullptr);
  ggml_tensor *args[] = {x, sums, w, b};
  const int64_t C = x->ne[0];
  ggml_tensor *affine = ggml_custom_4d(ctx, GGML_TYPE_F32, C, 2, 1, 1, args, 4, group_affine_fn, 1,
                                       const_cast<float *>(eps));
  ggml_tensor *scale = ggml_view_1d(ctx, affine, C, 0);
  ggml_tensor *shift = ggml_view_1d(ctx, affine, C, affine->nb[1]);
  return ggml_add(ctx, ggml_mul(ctx, x, scale), shift);
}

}  // namespace

int32_t encoder_frame_count(const MoonshineHParams &hp, int64_t n) {
  if (n <= 0 || hp.stem_kernels.size() < 3 || hp.stem_strides.size() < 3) return 0;
  for (int i = 0; i < 3; ++i) {
    const int64_t k = hp.stem_kernels[static_cast<size_t>(i)], s = hp.stem_strides[static_cast<size_t>(i)];
    if (k < 1 || s < 1 || n < k) return 0;
    n = (n - k) / s + 1;
    if (n >= INT32_MAX) return 0;
  }
  return static_cast<int32_t>(n);
}

MoonshineEncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                          int N, bool flash) {
  MoonshineEncoderGraph g{};
  if (ctx == nullptr || N <= 0) {
    engine_log(3, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx), N);
    return g;
  }
  const int32_t T = encoder_frame_count(hp, N);
  if (T <= 0) {
    engine_log(3, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", N);
    return g;
  }
  const int D = hp.enc_d_model, H = hp.enc_n_heads, h = D / H;
  const int n_rot = static_cast<int>(static_cast<float>(h) * hp.partial_rotary_factor) & ~1;
  const int P = hp.pad_head_dim_to_multiple_of;
  const int hp_w = enc_dec::tiled_head_width(P > 0 ? (h + P - 1) / P * P : h);
  g.audio_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
  ggml_set_name(g.audio_in, "enc.audio.in");
  ggml_set_input(g.audio_in);
  dump_mark_output(g.audio_in);
  g.pos_in = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
  ggml_set_name(g.pos_in, "enc.pos_ids");
  ggml_set_input(g.pos_in);

  // Stem: conv (no bias) + tanh, group norm, conv + GELU, conv + GELU.
  ggml_tensor *x = sample_conv(ctx, w.conv0_w, w.conv0_wide, g.audio_in, hp.stem_strides[0]);
  x = g.conv1 = mark(ggml_tanh(ctx, x), "enc.conv1.out");  // [C1, L1]
  const int64_t C1 = x->ne[0], L1 = x->ne[1];
  if (hp.groupnorm_groups == 1) {
    x = stem_group_norm(ctx, x, w.norm_w, w.norm_b, &hp.groupnorm_eps);
  } else {
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, C1, L1, 1, 1), hp.groupnorm_groups, hp.groupnorm_eps);
    x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, C1, L1), w.norm_w), w.norm_b);
  }
  x = g.groupnorm = mark(x, "enc.groupnorm.out");
  auto stem = [&](ggml_tensor *in, ggml_tensor *kernel, ggml_tensor *reordered, ggml_tensor *bias, int stride) {
    ggml_tensor *y = frame_conv(ctx, kernel, reordered, in, stride);  // [C, L]
    return ggml_gelu_erf(ctx, ggml_add(ctx, y, bias));
  };
  x = g.conv2 = mark(stem(x, w.conv1_w, w.conv1_cf, w.conv1_b, hp.stem_strides[1]), "enc.conv2.out");
  x = g.conv3 = mark(stem(x, w.conv2_w, w.conv2_cf, w.conv2_b, hp.stem_strides[2]), "enc.conv3.out");  // [D, T]
  if (x->ne[0] != D || x->ne[1] != T) {
    engine_log(3, "moonshine encoder: the stem gives [%lld, %lld], expected [%d, %d]", static_cast<long long>(x->ne[0]),
               static_cast<long long>(x->ne[1]), D, T);
    return MoonshineEncoderGraph{};
  }

  // Transformer layers.
  // [D, T] -> [width, T, H]. The fused attention reads queries and keys in place, at
  // their own width h (the zeros of padded heads add nothing to a dot product), and
  // only its values padded; the soft-max form takes all three padded and contiguous.
  // A joined query, key and value product [3 D, T] is cut into heads by views, and its
  // queries and keys are rotated in one pass as 2 H heads.
  auto rotate = [&](ggml_tensor *t) {
    return ggml_rope_ext(ctx, t, g.pos_in, nullptr, n_rot, 0, 0, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  auto heads = [&](ggml_tensor *t, bool in_place) {  // [h, H, T] -> [width, T, H]
    t = ggml_permute(ctx, t, 0, 2, 1, 3);
    // The widening copies the permuted heads itself, a row at a time.
    return in_place ? t : widen_rows(ctx, t, hp_w);
  };
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const MoonshineEncoderLayer &l = w.enc_layers[i];
    ggml_tensor *a = layer_norm(ctx, x, l.norm_attn_w, nullptr);
    ggml_tensor *q, *k, *v;
    if (l.qkv_w != nullptr) {
      ggml_tensor *qkv = linear(ctx, a, l.qkv_w, nullptr);  // [3 D, T]
      const size_t row = static_cast<size_t>(h) * sizeof(float), part_bytes = static_cast<size_t>(D) * sizeof(float);
      ggml_tensor *qk = rotate(ggml_view_3d(ctx, qkv, h, 2 * H, T, row, qkv->nb[1], 0));  // [h, 2 H, T]
      q = heads(ggml_view_3d(ctx, qk, h, H, T, qk->nb[1], qk->nb[2], 0), flash);
      k = heads(ggml_view_3d(ctx, qk, h, H, T, qk->nb[1], qk->nb[2], part_bytes), flash);
      v = heads(ggml_view_3d(ctx, qkv, h, H, T, row, qkv->nb[1], 2 * part_bytes), false);
    } else {
      q = heads(rotate(ggml_reshape_3d(ctx, linear(ctx, a, l.q_w, nullptr), h, H, T)), flash);
      k = heads(rotate(ggml_reshape_3d(ctx, linear(ctx, a, l.k_w, nullptr), h, H, T)), flash);
      v = heads(ggml_reshape_3d(ctx, linear(ctx, a, l.v_w, nullptr), h, H, T), false);
    }
    ggml_tensor *o = enc_dec::multi_head_attention(ctx, q, k, v, nullptr, h, flash);  // [D, T]
    x = ggml_add(ctx, x, linear(ctx, o, l.o_w, nullptr));
    ggml_tensor *f = layer_norm(ctx, x, l.norm_ffn_w, nullptr);
    f = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, f, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
    x = ggml_add(ctx, x, f);
    const std::string name = "enc.block." + std::to_string(i) + ".out";
    g.blocks.push_back(mark(x, name.c_str()));
  }
  x = layer_norm(ctx, x, w.enc_final_norm_w, nullptr);
  ggml_set_name(x, "enc.final");
  ggml_set_output(x);
  g.output = x;
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "moonshine encoder: ggml_new_graph_custom failed");
    return MoonshineEncoderGraph{};
  }
  for (ggml_tensor *t : {g.conv1, g.groupnorm, g.conv2, g.conv3}) ggml_build_forward_expand(g.graph, t);
  for (ggml_tensor *t : g.blocks) ggml_build_forward_expand(g.graph, t);
  ggml_build_forward_expand(g.graph, g.output);
  g.T = T;
  return g;
}

bool append_cross_kv(ggml_context *ctx, ggml_cgraph *graph, const MoonshineWeights &w, const enc_dec::DecoderDesc &desc,
                     const MoonshineKvCache &cache, ggml_tensor *encoder_out, int T) {
  const size_t layers = w.dec_layers.size();
  const bool joined = w.cross_kv_w.size() == layers &&
                      std::all_of(w.cross_kv_w.begin(), w.cross_kv_w.end(), [](ggml_tensor *t) { return t != nullptr; });
  const int D = desc.d_model, H = desc.n_heads, h = H > 0 ? D / H : 0;
  const int row = enc_dec::cache_row_width(desc), width = H > 0 ? row / H : 0;
  if (!joined || ctx == nullptr || graph == nullptr || encoder_out == nullptr || T < 1 || cache.cross_k == nullptr ||
      cache.T_enc < T || encoder_out->ne[0] != D || encoder_out->ne[1] != T || h < 1 || width < h)
    return enc_dec::append_cross_kv(ctx, graph, desc, cache, encoder_out, T);
  const size_t n = static_cast<size_t>(T) * row, head = static_cast<size_t>(h) * sizeof(float);
  for (size_t l = 0; l < layers; ++l) {
    ggml_tensor *kv = linear(ctx, encoder_out, w.cross_kv_w[l], nullptr);  // [2 D, T]: keys, then values
    const size_t off = l * static_cast<size_t>(cache.T_enc) * row;
    for (int part = 0; part < 2; ++part) {
      // The part's heads [h, H, T], widened to the cache's rows.
      ggml_tensor *x = ggml_view_3d(ctx, kv, h, H, T, head, kv->nb[1], static_cast<size_t>(part) * D * sizeof(float));
      if (width > h) x = widen_rows(ctx, x, width);
      ggml_tensor *dst = part == 0 ? cache.cross_k : cache.cross_v;
      ggml_build_forward_expand(graph, ggml_cpy(ctx, x, ggml_view_1d(ctx, dst, n, off * ggml_element_size(dst))));
    }
  }
  return true;
}

enc_dec::DecoderDesc decoder_desc(const MoonshineWeights &w, const MoonshineHParams &hp) {
  enc_dec::DecoderDesc d;
  d.token_embedding = w.token_embedding;
  d.layers = &w.dec_layers;
  d.final_norm_w = w.dec_final_norm_w;
  d.d_model = hp.dec_d_model;
  d.n_heads = hp.dec_n_heads;
  d.n_rot = rotary_dims(hp);
  d.rope_theta = hp.rope_theta;
  d.head_pad = padded_head_dim(hp);
  d.gated_ffn = hp.dec_ffn_dim;
  d.owner = "moonshine";
  d.block_taps = true;
  d.log_softmax = true;
  d.normed_head_input_tap = true;
  return d;
}

bool kv_cache_init_rows(MoonshineKvCache &cache, ggml_backend_t backend, int32_t heads, int32_t head_w,
                        int32_t layers, int32_t n_ctx, int32_t n_cross, int32_t n_seq, int32_t kv_type,
                        const char *owner) {
  const int64_t row = static_cast<int64_t>(heads) * head_w;
  const int64_t self = static_cast<int64_t>(n_ctx) * row * layers * n_seq;
  const int64_t cross = static_cast<int64_t>(n_cross) * row * layers * n_seq;
  if (n_ctx < 1 || n_cross < 1 || n_seq < 1 || self > INT64_MAX / 8 || cross > INT64_MAX / 8 ||
      row * n_seq > INT32_MAX) {
    engine_log(3, "%s kv_cache: %d positions x %d frames x %d sequences do not fit", owner, n_ctx, n_cross, n_seq);
    return false;
  }
  const int32_t width = static_cast<int32_t>(row);
  if (n_seq < 2) return enc_dec::kv_cache_init(cache, backend, n_ctx, n_cross, width, layers, kv_type, owner);
  return enc_dec::kv_cache_init_batched(cache, backend, n_ctx, n_cross, width, layers, n_seq, kv_type, owner);
}

bool kv_cache_init(MoonshineKvCache &cache, ggml_backend_t backend, const MoonshineHParams &hp, int32_t n_ctx,
                   int32_t n_cross, int32_t n_seq, int32_t kv_type) {
  return kv_cache_init_rows(cache, backend, hp.dec_n_heads, padded_head_dim(hp), hp.dec_n_layers, n_ctx, n_cross,
                            n_seq, kv_type, "moonshine");
}

}  // namespace sonaro::moonshine
