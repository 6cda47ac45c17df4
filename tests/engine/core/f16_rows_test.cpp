// Products of F16 matrices marked for F32 arithmetic: every element has the bits of
// the same product with the matrix widened to F32, on any thread count and when the
// workers claim their shares (crowded processors), through the F32 tiles and through
// the row-by-row path where the tiles decline (one column, a depth or a row count the
// tiles do not take, activations that are not contiguous, broadcast planes).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blocks/graph_ops.h"
#include "cpu_test_backend.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Case {
  const char *what;
  int64_t k, rows, cols;
  int64_t planes = 1, col_planes = 1;  // matrix planes, activation planes (a multiple)
  bool strided = false;                // every other column of twice as many
};

// w [k, rows, planes] (F16, marked, or widened to F32) times x [k, cols, col_planes].
std::vector<float> product(const Case &c, const std::vector<ggml_fp16_t> &w16, const std::vector<float> &x,
                           bool widened, int threads, bool crowded) {
  ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  ggml_tensor *w = ggml_new_tensor_3d(ctx, widened ? GGML_TYPE_F32 : GGML_TYPE_F16, c.k, c.rows, c.planes);
  if (!widened) ggml_cpu_mark_f32_rows(w);
  // Strided activations: every other column of twice as many.
  ggml_tensor *xs = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.strided ? 2 * c.cols : c.cols, c.col_planes);
  ggml_tensor *b = c.strided ? ggml_view_3d(ctx, xs, c.k, c.cols, c.col_planes, 2 * xs->nb[1], xs->nb[2], 0) : xs;
  ggml_tensor *y = ggml_mul_mat(ctx, w, b);
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  TestCpu test_cpu(threads, crowded);
  ggml_backend_t cpu = test_cpu.cpu;
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  if (widened) {
    std::vector<float> wf(w16.size());
    ggml_fp16_to_fp32_row(w16.data(), wf.data(), static_cast<int64_t>(wf.size()));
    ggml_backend_tensor_set(w, wf.data(), 0, ggml_nbytes(w));
  } else {
    ggml_backend_tensor_set(w, w16.data(), 0, ggml_nbytes(w));
  }
  ggml_backend_tensor_set(xs, x.data(), 0, ggml_nbytes(xs));
  bool ok = false;
  std::vector<float> out = compute_over_stale(cpu, graph, y, ok);
  EXPECT_TRUE(ok);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  return out;
}

TEST(F16RowProducts, KeepTheBitsOfTheWidenedMatrix) {
  const Case cases[] = {
      {"pointwise weights of a 2-frame chunk (F32 tiles)", 512, 1024, 2},
      {"a 14-frame chunk", 512, 512, 14},
      {"many columns", 64, 48, 37},
      {"one column (row by row)", 512, 96, 1},
      {"a depth the vector width does not divide", 24, 8, 3},
      {"rows not a multiple of four", 64, 6, 5},
      {"a depth beyond one stack row", 1100, 9, 2},
      {"activations of strided columns", 64, 16, 4, 1, 1, true},
      {"matrix planes broadcast over activation planes", 32, 8, 3, 2, 4},
  };
  for (const Case &c : cases) {
    std::vector<ggml_fp16_t> w16(static_cast<size_t>(c.k * c.rows * c.planes));
    std::vector<float> x(static_cast<size_t>(c.k * c.cols * c.col_planes * (c.strided ? 2 : 1)));
    for (size_t i = 0; i < w16.size(); ++i)
      w16[i] = ggml_fp32_to_fp16(static_cast<float>((i * 7919) % 251) / 97.0f - 1.3f);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 104729) % 241) / 57.0f - 2.1f;
    const std::vector<float> want = product(c, w16, x, true, 1, false);
    expect_bits_on_every_worker_count(c.what, want, [&](int threads, bool crowded) {
      return product(c, w16, x, false, threads, crowded);
    });
  }
}

}  // namespace
