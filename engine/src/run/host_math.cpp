#include "run/host_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml-backend.h"
#include "core/cpu_dispatch.h"
#include "core/log.h"

namespace sonaro {

namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// Builds for x86-64 carry an AVX2 copy of the dot products (core/cpu_dispatch.h),
// chosen at the first call. Every copy keeps, per row, the same eight running sums and
// the same final additions (no fused multiply-add), so they give the same bits.

namespace {

// The eight running sums of one row folded as host_dot folds them, then the tail.
inline float fold_sums(const float *s, const float *a, const float *b, int64_t i, int64_t n) {
  float total = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

#if defined(__GNUC__)
// R rows against F vectors at once: R x F independent chains of eight sums, each
// element added in the order host_dot adds it, so each result keeps its bits while
// the chains overlap in the processor (and a row read serves F vectors).
using Sums8 = float __attribute__((vector_size(32)));

template <int R, int F>
__attribute__((always_inline)) inline void dot_block(const float *const *rows, const float *const *xs, int64_t n,
                                                     float *out, int64_t stride) {
  Sums8 s[R][F];
  for (int r = 0; r < R; ++r)
    for (int f = 0; f < F; ++f) s[r][f] = Sums8{0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  // Unrolled whole, so that the sums and vectors stay in registers.
  for (; i + 8 <= n; i += 8) {
    Sums8 xv[F];
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f) std::memcpy(&xv[f], xs[f] + i, sizeof xv[f]);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      Sums8 a;
      std::memcpy(&a, rows[r] + i, sizeof a);
#pragma GCC unroll 8
      for (int f = 0; f < F; ++f) s[r][f] += a * xv[f];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int f = 0; f < F; ++f) {
      float lanes[8];
      std::memcpy(lanes, &s[r][f], sizeof lanes);
      out[f * stride + r] = fold_sums(lanes, rows[r], xs[f], i, n);
    }
}
#else
template <int R, int F>
inline void dot_block(const float *const *rows, const float *const *xs, int64_t n, float *out, int64_t stride) {
  for (int r = 0; r < R; ++r)
    for (int f = 0; f < F; ++f) {
      float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      int64_t i = 0;
      for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += rows[r][i + k] * xs[f][i + k];
      out[f * stride + r] = fold_sums(s, rows[r], xs[f], i, n);
    }
}
#endif

}  // namespace

SONARO_KERNEL_BODY float host_dot_body(const float *a, const float *b, int64_t n) {
  float out;
  dot_block<1, 1>(&a, &b, n, &out, 1);
  return out;
}
SONARO_AVX2_DISPATCH(float, host_dot, (const float *a, const float *b, int64_t n), (a, b, n))


SONARO_KERNEL_BODY void host_dot_rows_body(const float *const *rows, int64_t count, const float *x, int64_t n,
                                           float *out) {
  int64_t r = 0;
  for (; r + 8 <= count; r += 8) dot_block<8, 1>(rows + r, &x, n, out + r, 1);
  if (r + 4 <= count) {
    dot_block<4, 1>(rows + r, &x, n, out + r, 1);
    r += 4;
  }
  for (; r < count; ++r) dot_block<1, 1>(rows + r, &x, n, out + r, 1);
}
SONARO_AVX2_DISPATCH(void, host_dot_rows,
                     (const float *const *rows, int64_t count, const float *x, int64_t n, float *out),
                     (rows, count, x, n, out))


SONARO_KERNEL_BODY void host_matvecs_body(const float *m, int64_t rows, int64_t n, const float *const *xs,
                                          int64_t count, float *out, int64_t out_stride) {
  if (count == 1) {
    host_matvec(m, xs[0], rows, n, out);
    return;
  }
  // Two rows against four vectors keep their fourteen registers within AVX2's sixteen.
  for (int64_t f = 0; f < count;) {
    const int64_t group = count - f >= 4 ? 4 : count - f >= 2 ? 2 : 1;
    const float *const *x = xs + f;
    float *o = out + f * out_stride;
    for (int64_t r = 0; r < rows;) {
      const int64_t take = rows - r >= 2 ? 2 : 1;
      const float *pair[2] = {m + r * n, m + (r + take - 1) * n};
      if (take == 2 && group == 4) dot_block<2, 4>(pair, x, n, o + r, out_stride);
      else if (take == 2 && group == 2) dot_block<2, 2>(pair, x, n, o + r, out_stride);
      else if (take == 2) dot_block<2, 1>(pair, x, n, o + r, out_stride);
      else if (group == 4) dot_block<1, 4>(pair, x, n, o + r, out_stride);
      else if (group == 2) dot_block<1, 2>(pair, x, n, o + r, out_stride);
      else dot_block<1, 1>(pair, x, n, o + r, out_stride);
      r += take;
    }
    f += group;
  }
}
SONARO_AVX2_DISPATCH(void, host_matvecs,
                     (const float *m, int64_t rows, int64_t n, const float *const *xs, int64_t count, float *out,
                      int64_t out_stride),
                     (m, rows, n, xs, count, out, out_stride))


void host_matvec(const float *m, const float *x, int64_t rows, int64_t n, float *out) {
  constexpr int64_t kBlock = 64;
  const float *ptrs[kBlock];
  for (int64_t r0 = 0; r0 < rows; r0 += kBlock) {
    const int64_t count = std::min(kBlock, rows - r0);
    for (int64_t r = 0; r < count; ++r) ptrs[r] = m + (r0 + r) * n;
    host_dot_rows(ptrs, count, x, n, out + r0);
  }
}

SONARO_KERNEL_BODY int32_t first_max_body(const float *v, int64_t n) {
  // The largest value (a NaN is never larger), then the first index holding it: the
  // index a scan keeping the first strictly greater value ends on. A NaN in front
  // stays the answer there.
  if (n < 2 || !(v[0] == v[0])) return 0;
  float m = v[0];
  int64_t i = 1;
#if defined(__GNUC__)
  if (n >= 16) {
    Sums8 mv = Sums8{m, m, m, m, m, m, m, m};
    for (; i + 8 <= n; i += 8) {
      Sums8 x;
      std::memcpy(&x, v + i, sizeof x);
      mv = x > mv ? x : mv;
    }
    float lanes[8];
    std::memcpy(lanes, &mv, sizeof lanes);
    for (float l : lanes)
      if (l > m) m = l;
  }
#endif
  for (; i < n; ++i)
    if (v[i] > m) m = v[i];
  int64_t best = 0;
  while (!(v[best] == m)) ++best;
  return static_cast<int32_t>(best);
}
SONARO_AVX2_DISPATCH(int32_t, first_max, (const float *v, int64_t n), (v, n))


void lstm_cell(const float *x, const float *h, const float *c, const float *wx, const float *wh, const float *bias,
               int H, float *h_out, float *c_out, float *g) {
  host_matvec(wx, x, 4 * static_cast<int64_t>(H), H, g);
  lstm_cell_from_input(g, h, c, wh, bias, H, h_out, c_out, g);
}

void lstm_cell_from_input(const float *x_gates, const float *h, const float *c, const float *wh, const float *bias,
                          int H, float *h_out, float *c_out, float *) {
  lstm_units_from_input(x_gates, h, c, wh, bias, H, 0, H, h_out, c_out);
}

void lstm_units_from_input(const float *x_gates, const float *h, const float *c, const float *wh, const float *bias,
                           int H, int u0, int u1, float *h_out, float *c_out) {
  // The four gate rows of up to 16 units in one pass of the recurrent term.
  constexpr int kUnits = 16;
  const float *rows[4 * kUnits];
  float dots[4 * kUnits];
  for (int b0 = u0; b0 < u1; b0 += kUnits) {
    const int b1 = std::min(u1, b0 + kUnits);
    for (int u = b0; u < b1; ++u)
      for (int k = 0; k < 4; ++k) rows[4 * (u - b0) + k] = wh + (static_cast<int64_t>(k) * H + u) * H;
    host_dot_rows(rows, 4 * (b1 - b0), h, H, dots);
    for (int u = b0; u < b1; ++u) {
      float g[4];
      for (int k = 0; k < 4; ++k) {
        const int64_t r = static_cast<int64_t>(k) * H + u;
        g[k] = x_gates[r] + dots[4 * (u - b0) + k] + bias[r];
      }
      const float i = sigmoid(g[0]), f = sigmoid(g[1]), cell = std::tanh(g[2]), o = sigmoid(g[3]);
      c_out[u] = f * c[u] + i * cell;
      h_out[u] = o * std::tanh(c_out[u]);
    }
  }
}

bool tensor_to_f32(const ggml_tensor *t, std::vector<float> &out, const char *owner) {
  out.clear();
  if (t == nullptr) {
    engine_log(3, "%s: null tensor has no host copy", owner);
    return false;
  }
  const int64_t n = ggml_nelements(t);
  if (n <= 0) return true;
  if (t->type == GGML_TYPE_F32) {
    out.assign(static_cast<size_t>(n), 0.0f);
    ggml_backend_tensor_get(t, out.data(), 0, static_cast<size_t>(n) * sizeof(float));
    return true;
  }
  const ggml_type_traits *traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    engine_log(3, "%s: tensor \"%s\" type %s has no to_float", owner, t->name, ggml_type_name(t->type));
    return false;
  }
  out.assign(static_cast<size_t>(n), 0.0f);
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  const int64_t rows = ggml_nrows(t), row = t->ne[0];
  const size_t row_bytes = ggml_row_size(t->type, row);
  for (int64_t r = 0; r < rows; ++r)
    traits->to_float(raw.data() + static_cast<size_t>(r) * row_bytes, out.data() + r * row, row);
  return true;
}

}  // namespace sonaro
