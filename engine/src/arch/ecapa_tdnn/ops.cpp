// Fused CPU operations of the ecapa_tdnn graph (see ops.h). Every tensor they touch is
// F32 and contiguous, one frame per row ({C, T}: C values of frame 0, then frame 1, ...).

#include "arch/ecapa_tdnn/ops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace sonaro::ecapa_tdnn {

namespace {

// Adds single ggml nodes that stand for longer element-wise chains, and supplies the callbacks
// that compute them on the backend's threads. The op_ functions run while the graph is built: they
// fix the output shape and the order of the sources, and the matching _fn callback later reads
// dst->src by those same positions, so both sides must change together. A callback takes its part
// of the frames or channels from share, whose ranges meet without overlapping, so threads write
// disjoint parts of dst without locks. Pointers passed as user data are read at compute time and
// must outlive the graph's runs.
struct Range {
  int64_t begin, end;
};

// The share of n items of thread ith among nth.
Range share(int64_t n, int ith, int nth) { return {n * ith / nth, n * (ith + 1) / nth}; }

// Casts the raw data pointer without looking at the tensor type, so an F16 or quantized tensor
// would be misread.
const float *f32(const ggml_tensor *t) { return static_cast<const float *>(t->data); }
float *f32(ggml_tensor *t) { return static_cast<float *>(t->data); }

// relu(y + b) * s + h for one row of C values (s and h may be null).
inline void unit_row(const float *y, const float *b, const float *s, const float *h, float *out, int64_t C) {
  // A null s means h is not read either. The shift is added after the rectifier: with y + b = -3,
  // s = 2 and h = -1 the result is -1, not 0.
  if (s == nullptr) {
    for (int64_t c = 0; c < C; ++c) out[c] = std::max(y[c] + b[c], 0.0f);
    return;
  }
  for (int64_t c = 0; c < C; ++c) out[c] = std::max(y[c] + b[c], 0.0f) * s[c] + h[c];
}

void unit_fn(ggml_tensor *dst, int ith, int nth, void *) {
  const ggml_tensor *y = dst->src[0];
  const float *b = f32(dst->src[1]);
  // These slots stay null when op_unit was built without a scale, which selects the short form in
  // unit_row.
  const float *s = dst->src[2] ? f32(dst->src[2]) : nullptr;
  const float *h = dst->src[3] ? f32(dst->src[3]) : nullptr;
  const int64_t C = dst->ne[0];
  const Range r = share(dst->ne[1], ith, nth);
  for (int64_t t = r.begin; t < r.end; ++t) unit_row(f32(y) + t * C, b, s, h, f32(dst) + t * C, C);
}

void unit3_fn(ggml_tensor *dst, int ith, int nth, void *) {
  const float *y0 = f32(dst->src[0]), *y1 = f32(dst->src[1]), *y2 = f32(dst->src[2]);
  const float *b = f32(dst->src[3]), *s = f32(dst->src[4]), *h = f32(dst->src[5]);
  const int64_t C = dst->ne[0];
  const Range r = share(dst->ne[1], ith, nth);
  for (int64_t t = r.begin; t < r.end; ++t) {
    const int64_t o = t * C;
    float *out = f32(dst) + o;
    // The brackets fix the order of the additions; float sums depend on it, so regrouping can
    // change the low bits of the result.
    for (int64_t c = 0; c < C; ++c) out[c] = std::max(((y0[o + c] + y1[o + c]) + y2[o + c]) + b[c], 0.0f) * s[c] + h[c];
  }
}

// Frame x of T reflected into range: -j is j, T - 1 + j is T - 1 - j.
inline int64_t reflect(int64_t x, int64_t T) {
  // Mirrors once, without repeating the edge frame: with T = 10, frame -2 becomes 2 and frame 11
  // becomes 7. An overshoot of T or more would still land out of range, so the padding must stay
  // below T.
  if (x < 0) return -x;
  if (x >= T) return 2 * T - 2 - x;
  return x;
}

// Lays out, for each frame, the kernel's taps side by side, so that one matrix product over the
// rows does the work of a dilated convolution. With kernel 3, dilation 2 and pad 2, frame 0 reads
// frames 2, 0, 2. Taps reach frames outside this thread's share, so the previous band's store has
// to be complete for all frames before this node starts.
void gather_fn(ggml_tensor *dst, int ith, int nth, void *user) {
  const Res2Step &st = *static_cast<const Res2Step *>(user);
  const ggml_tensor *bands = dst->src[0];
  const int64_t C = bands->ne[0], T = bands->ne[1], w = st.width, k = st.kernel;
  const float *src = f32(bands) + static_cast<int64_t>(st.band) * w;
  // Band 1 takes its input alone; band 0 is passed through and is not added to it.
  const bool add_previous = st.band >= 2;
  const Range r = share(T, ith, nth);
  for (int64_t t = r.begin; t < r.end; ++t) {
    float *row = f32(dst) + t * w * k;
    for (int64_t i = 0; i < k; ++i) {
      const float *in = src + reflect(t - st.pad + i * st.dilation, T) * C;
      float *out = row + i * w;
      if (add_previous) {
        // Bands lie next to each other within a frame, so the previous band of the same frame
        // starts w values earlier.
        const float *prev = in - w;
        for (int64_t c = 0; c < w; ++c) out[c] = in[c] + prev[c];
      } else {
        std::copy(in, in + w, out);
      }
    }
  }
}

// Writes only w of the C values in each frame and leaves the other bands as they are. dst shares
// its memory with the bands tensor in src[0], which is why the arguments start at src[1].
void store_fn(ggml_tensor *dst, int ith, int nth, void *user) {
  const Res2Step &st = *static_cast<const Res2Step *>(user);
  const ggml_tensor *y = dst->src[1];
  const float *b = f32(dst->src[2]), *s = f32(dst->src[3]), *h = f32(dst->src[4]);
  const int64_t C = dst->ne[0], w = st.width;
  float *base = f32(dst) + static_cast<int64_t>(st.band) * w;
  const Range r = share(dst->ne[1], ith, nth);
  for (int64_t t = r.begin; t < r.end; ++t) unit_row(f32(y) + t * w, b, s, h, base + t * C, w);
}

// Splits by channel rather than by frame, so each thread owns its sums and no merge step is
// needed, while the data is still walked row by row.
void time_mean_fn(ggml_tensor *dst, int ith, int nth, void *) {
  const ggml_tensor *x = dst->src[0];
  const int64_t C = x->ne[0], T = x->ne[1];
  const Range r = share(C, ith, nth);
  // With more threads than channels some shares are empty: 2 channels over 4 threads leave threads
  // 0 and 2 without work.
  if (r.begin >= r.end) return;
  std::vector<double> acc(static_cast<size_t>(r.end - r.begin), 0.0);
  for (int64_t t = 0; t < T; ++t) {
    const float *row = f32(x) + t * C + r.begin;
    for (size_t c = 0; c < acc.size(); ++c) acc[c] += row[c];
  }
  for (size_t c = 0; c < acc.size(); ++c) f32(dst)[r.begin + static_cast<int64_t>(c)] = static_cast<float>(acc[c] / T);
}

void se_residual_fn(ggml_tensor *dst, int ith, int nth, void *) {
  const float *r = f32(dst->src[0]), *z = f32(dst->src[1]), *b = f32(dst->src[2]), *x = f32(dst->src[3]);
  const int64_t C = dst->ne[0];
  const Range tr = share(dst->ne[1], ith, nth);
  if (tr.begin >= tr.end) return;
  std::vector<float> gate(static_cast<size_t>(C));
  // The gate is the same for all frames, so each thread computes it once for all C channels before
  // scaling its own frames.
  for (int64_t c = 0; c < C; ++c) gate[c] = 1.0f / (1.0f + std::exp(-(z[c] + b[c])));
  for (int64_t t = tr.begin; t < tr.end; ++t) {
    const int64_t o = t * C;
    float *out = f32(dst) + o;
    for (int64_t c = 0; c < C; ++c) out[c] = r[o + c] * gate[c] + x[o + c];
  }
}

// Narrows to float before clamping, so a variance that rounding made slightly negative becomes eps
// and one that overflowed to infinity becomes FLT_MAX; the root stays finite.
inline float clamped_root(double v, float eps) { return std::sqrt(std::clamp(static_cast<float>(v), eps, FLT_MAX)); }

// Takes two passes per channel: the mean first, then the squared deviations from the mean already
// rounded to float. Frames 1 and 3 give mean 2, squares summing to 2, variance 2 / 2 = 1 and
// deviation 1. The divisor is T, not T - 1.
void time_stats_fn(ggml_tensor *dst, int ith, int nth, void *user) {
  const float eps = *static_cast<const float *>(user);
  const ggml_tensor *o = dst->src[0];
  const int64_t C = o->ne[0], T = o->ne[1];
  const Range r = share(C, ith, nth);
  if (r.begin >= r.end) return;
  const size_t n = static_cast<size_t>(r.end - r.begin);
  std::vector<double> sum(n, 0.0), sq(n, 0.0);
  std::vector<float> mean(n);
  for (int64_t t = 0; t < T; ++t) {
    const float *row = f32(o) + t * C + r.begin;
    for (size_t c = 0; c < n; ++c) sum[c] += row[c];
  }
  for (size_t c = 0; c < n; ++c) mean[c] = static_cast<float>(sum[c] / T);
  for (int64_t t = 0; t < T; ++t) {
    const float *row = f32(o) + t * C + r.begin;
    for (size_t c = 0; c < n; ++c) {
      const float u = row[c] - mean[c];
      sq[c] += u * u;
    }
  }
  float *out = f32(dst);
  for (size_t c = 0; c < n; ++c) {
    out[r.begin + static_cast<int64_t>(c)] = mean[c];
    // The deviations form the second row of dst, C values after the means.
    out[C + r.begin + static_cast<int64_t>(c)] = clamped_root(sq[c] / T, eps);
  }
}

void attention_input_fn(ggml_tensor *dst, int ith, int nth, void *) {
  const float *y = f32(dst->src[0]), *gm = f32(dst->src[1]), *gs = f32(dst->src[2]);
  const float *b = f32(dst->src[3]), *s = f32(dst->src[4]), *h = f32(dst->src[5]);
  const int64_t A = dst->ne[0];
  const Range tr = share(dst->ne[1], ith, nth);
  if (tr.begin >= tr.end) return;
  std::vector<float> g(static_cast<size_t>(A));
  // The pooled terms do not depend on the frame, so they are summed once per thread and then added
  // to every row of the share.
  for (int64_t a = 0; a < A; ++a) g[a] = (gm[a] + gs[a]) + b[a];
  for (int64_t t = tr.begin; t < tr.end; ++t) {
    const int64_t o = t * A;
    float *out = f32(dst) + o;
    for (int64_t a = 0; a < A; ++a) out[a] = std::tanh(std::max(y[o + a] + g[a], 0.0f) * s[a] + h[a]);
  }
}

// For o = 1, 3 with mean 2 and e = 0, ln 3, the weights are 1/3 and 1, so z = 4/3, K = 0.5 and Q =
// 1. The output is the weighted mean 2.5 and the root of 1 - 0.25 = 0.75.
void attentive_pool_fn(ggml_tensor *dst, int ith, int nth, void *user) {
  const float eps = *static_cast<const float *>(user);
  const ggml_tensor *e = dst->src[0], *o = dst->src[1];
  // Only the first C values of the stats tensor, its row of means, are read here.
  const float *mean = f32(dst->src[2]);
  const int64_t C = e->ne[0], T = e->ne[1];
  const Range r = share(C, ith, nth);
  if (r.begin >= r.end) return;
  const size_t n = static_cast<size_t>(r.end - r.begin);
  // Each channel's maximum over time is needed before the weights, hence a separate pass.
  std::vector<float> top(n, -INFINITY);
  for (int64_t t = 0; t < T; ++t) {
    const float *row = f32(e) + t * C + r.begin;
    for (size_t c = 0; c < n; ++c) top[c] = std::max(top[c], row[c]);
  }
  std::vector<double> z(n, 0.0), k(n, 0.0), q(n, 0.0);
  for (int64_t t = 0; t < T; ++t) {
    const float *er = f32(e) + t * C + r.begin;
    const float *orow = f32(o) + t * C + r.begin;
    for (size_t c = 0; c < n; ++c) {
      // Subtracting the maximum keeps the exponent at or below 0 for finite logits, so exp cannot
      // overflow and the largest weight is 1, which keeps z from being zero. The common factor
      // cancels in the division by z.
      const float a = std::exp(er[c] - top[c]);
      const float u = orow[c] - mean[r.begin + static_cast<int64_t>(c)];
      z[c] += a;
      k[c] += a * u;
      q[c] += a * (u * u);
    }
  }
  float *out = f32(dst);
  for (size_t c = 0; c < n; ++c) {
    const int64_t at = r.begin + static_cast<int64_t>(c);
    const double K = k[c] / z[c], Q = q[c] / z[c];
    out[at] = mean[at] + static_cast<float>(K);
    // Centring on the plain mean does not alter the variance, but keeps the two subtracted terms
    // small and so loses fewer digits.
    out[C + at] = clamped_root(Q - K * K, eps);
  }
}

ggml_tensor *custom(ggml_context *ctx, int64_t ne0, int64_t ne1, std::initializer_list<ggml_tensor *> args,
                    ggml_custom_op_t fn, const void *user) {
  // Zeroed slots past n are not passed on; the argument count must fit GGML_MAX_SRC.
  ggml_tensor *list[GGML_MAX_SRC] = {};
  int n = 0;
  for (ggml_tensor *a : args) list[n++] = a;
  // ggml keeps the user pointer, not a copy of what it points to. The const_cast only satisfies
  // the signature, as the callbacks cast back to const.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, ne0, ne1, 1, 1, list, n, fn, GGML_N_TASKS_MAX, const_cast<void *>(user));
}

}  // namespace

ggml_tensor *op_unit(ggml_context *ctx, ggml_tensor *y, ggml_tensor *bias, ggml_tensor *scale, ggml_tensor *shift) {
  // Without a scale, any shift passed in is dropped.
  if (scale == nullptr) return custom(ctx, y->ne[0], y->ne[1], {y, bias}, unit_fn, nullptr);
  return custom(ctx, y->ne[0], y->ne[1], {y, bias, scale, shift}, unit_fn, nullptr);
}

ggml_tensor *op_unit3(ggml_context *ctx, ggml_tensor *y0, ggml_tensor *y1, ggml_tensor *y2, ggml_tensor *bias,
                      ggml_tensor *scale, ggml_tensor *shift) {
  return custom(ctx, y0->ne[0], y0->ne[1], {y0, y1, y2, bias, scale, shift}, unit3_fn, nullptr);
}

ggml_tensor *op_res2_gather(ggml_context *ctx, ggml_tensor *bands, const Res2Step *step) {
  // A row holds width * kernel values, which must match the row length of the weights it is
  // multiplied with.
  return custom(ctx, static_cast<int64_t>(step->width) * step->kernel, bands->ne[1], {bands}, gather_fn, step);
}

ggml_tensor *op_res2_store(ggml_context *ctx, ggml_tensor *bands, ggml_tensor *y, ggml_tensor *bias,
                           ggml_tensor *scale, ggml_tensor *shift, const Res2Step *step) {
  ggml_tensor *args[] = {y, bias, scale, shift};
  // The result is a view of bands. Later steps must take this returned tensor as their input,
  // since that dependency is what orders them after the write.
  return ggml_custom_inplace(ctx, bands, args, 4, store_fn, GGML_N_TASKS_MAX, const_cast<Res2Step *>(step));
}

ggml_tensor *op_time_mean(ggml_context *ctx, ggml_tensor *x) {
  return custom(ctx, x->ne[0], 1, {x}, time_mean_fn, nullptr);
}

ggml_tensor *op_se_residual(ggml_context *ctx, ggml_tensor *r, ggml_tensor *z, ggml_tensor *bias, ggml_tensor *x) {
  return custom(ctx, r->ne[0], r->ne[1], {r, z, bias, x}, se_residual_fn, nullptr);
}

ggml_tensor *op_time_stats(ggml_context *ctx, ggml_tensor *o, const float *eps) {
  return custom(ctx, o->ne[0], 2, {o}, time_stats_fn, eps);
}

ggml_tensor *op_attention_input(ggml_context *ctx, ggml_tensor *y, ggml_tensor *gm, ggml_tensor *gs,
                                ggml_tensor *bias, ggml_tensor *scale, ggml_tensor *shift) {
  return custom(ctx, y->ne[0], y->ne[1], {y, gm, gs, bias, scale, shift}, attention_input_fn, nullptr);
}

ggml_tensor *op_attentive_pool(ggml_context *ctx, ggml_tensor *e, ggml_tensor *o, ggml_tensor *stats,
                               const float *eps) {
  return custom(ctx, 2 * e->ne[0], 1, {e, o, stats}, attentive_pool_fn, eps);
}

}  // namespace sonaro::ecapa_tdnn
