#include "run/host_math.h"

#include <algorithm>
#include <cmath>

#include "ggml-backend.h"
#include "core/log.h"

namespace sonaro {

namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// Builds for x86-64 carry an AVX2 copy of the dot product, chosen when the program
// starts. Both copies keep the same eight running sums and the same final additions
// (no fused multiply-add), so they give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define SONARO_HOST_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define SONARO_HOST_KERNEL
#endif

SONARO_HOST_KERNEL
float host_dot(const float *a, const float *b, int64_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  float total = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

void host_matvec(const float *m, const float *x, int64_t rows, int64_t n, float *out) {
  for (int64_t r = 0; r < rows; ++r) out[r] = host_dot(m + r * n, x, n);
}

int32_t first_max(const float *v, int64_t n) {
  int32_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = static_cast<int32_t>(i);
  return best;
}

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
  for (int u = u0; u < u1; ++u) {
    float g[4];
    for (int k = 0; k < 4; ++k) {
      const int64_t r = static_cast<int64_t>(k) * H + u;
      g[k] = x_gates[r] + host_dot(wh + r * H, h, H) + bias[r];
    }
    const float i = sigmoid(g[0]), f = sigmoid(g[1]), cell = std::tanh(g[2]), o = sigmoid(g[3]);
    c_out[u] = f * c[u] + i * cell;
    h_out[u] = o * std::tanh(c_out[u]);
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
