// Quantized matrix products whose output is shared out among the CPU workers in
// chunks: every output element is computed once and exactly as on one thread,
// whatever the thread count, for tile grids with and without remainders and for the
// single-column products of a decoding step.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Shape {
  int64_t k, rows, cols;
};

// ggml's product of Q8_0 weights [k, rows] with F32 activations [k, cols] on `threads`.
std::vector<float> product(const Shape &s, const std::vector<uint8_t> &weights, const std::vector<float> &x,
                           int threads) {
  ggml_init_params ip{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, s.k, s.rows);
  ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.k, s.cols);
  ggml_tensor *y = ggml_mul_mat(ctx, w, b);
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_tensor_set(w, weights.data(), 0, ggml_nbytes(w));
  ggml_backend_tensor_set(b, x.data(), 0, ggml_nbytes(b));
  // Stale values in the output must not survive: every element has to be written.
  const std::vector<float> stale(static_cast<size_t>(ggml_nelements(y)), NAN);
  ggml_backend_tensor_set(y, stale.data(), 0, ggml_nbytes(y));
  EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
  std::vector<float> out(stale.size());
  ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return out;
}

TEST(SharedMatrixProducts, EveryThreadCountGivesTheOneThreadBits) {
  const Shape shapes[] = {
      {256, 64, 45},   // full tiles shared in chunks, then a remainder column
      {96, 10, 7},     // too few tiles to share: a fixed part per thread, remainders both ways
      {512, 1000, 1},  // one column of many rows, as in a decoding step
      {256, 300, 2},   // two columns
      {64, 3, 1},      // fewer rows than threads
  };
  for (const Shape &s : shapes) {
    std::vector<float> wf(static_cast<size_t>(s.k * s.rows)), x(static_cast<size_t>(s.k * s.cols));
    for (size_t i = 0; i < wf.size(); ++i) wf[i] = static_cast<float>((i * 7919) % 251) / 125.0f - 1.0f;
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 104729) % 241) / 120.0f - 1.0f;
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, s.k) * static_cast<size_t>(s.rows));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), q.data(), 0, s.rows, s.k, nullptr);
    std::vector<float> wq(wf.size());
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), wq.data(), static_cast<int64_t>(wq.size()));

    const std::vector<float> one = product(s, q, x, 1);
    // Against a float64 product of the stored weights (the activations are quantized
    // on the way in, hence the tolerance).
    for (int64_t c = 0; c < s.cols; ++c)
      for (int64_t r = 0; r < s.rows; ++r) {
        double dot = 0, mag = 0;
        for (int64_t i = 0; i < s.k; ++i) {
          dot += double(wq[size_t(r * s.k + i)]) * x[size_t(c * s.k + i)];
          mag += std::fabs(double(wq[size_t(r * s.k + i)]) * x[size_t(c * s.k + i)]);
        }
        ASSERT_NEAR(one[size_t(c * s.rows + r)], dot, 1e-2 * mag + 1e-6)
            << s.k << "x" << s.rows << "x" << s.cols << " at row " << r << ", column " << c;
      }
    for (int threads : {2, 3, 8, 13}) {
      const std::vector<float> many = product(s, q, x, threads);
      ASSERT_EQ(many.size(), one.size());
      for (size_t i = 0; i < one.size(); ++i)
        ASSERT_EQ(std::memcmp(&many[i], &one[i], sizeof(float)), 0)
            << s.k << "x" << s.rows << "x" << s.cols << " on " << threads << " threads, element " << i;
    }
  }
}

}  // namespace
