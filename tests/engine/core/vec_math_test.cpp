// GELU (error-function form) and tanh of the CPU backend, which compute sixteen values
// at a time: every value against the exact function in double precision, over a dense
// sweep, the edges of the approximations' ranges and the special values, in rows whose
// widths leave vector remainders of every kind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "cpu_test_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

enum class Op { kGeluErf, kTanh };

// The operation over `x` laid out in rows of `width` values.
std::vector<float> compute(Op op, const std::vector<float> &x, int64_t width, int threads) {
  const int64_t rows = static_cast<int64_t>(x.size()) / width;
  ggml_init_params ip{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, rows);
  ggml_tensor *out = op == Op::kGeluErf ? ggml_gelu_erf(ctx, in) : ggml_tanh(ctx, in);
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  TestCpu test_cpu(threads, false);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, test_cpu.cpu);
  ggml_backend_tensor_set(in, x.data(), 0, ggml_nbytes(in));
  bool ok = false;
  std::vector<float> y = compute_over_stale(test_cpu.cpu, graph, out, ok);
  EXPECT_TRUE(ok);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  return y;
}

double ulp_of(double v) {
  int e = 0;
  std::frexp(v, &e);
  return std::ldexp(1.0, std::max(e - 24, -149));
}

// tanh within two units in the last place of the exact value; GELU within four, plus
// what its 1 + erf(z) keeps of erf's rounding where erf(z) is near -1 (two of erf's
// units, 2^-24 each, times |x| / 2), as in ggml's own form.
void expect_close(Op op, float x, float got) {
  const double xd = x;
  const double want = op == Op::kGeluErf ? 0.5 * xd * (1.0 + std::erf(xd / std::sqrt(2.0))) : std::tanh(xd);
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << x;
    return;
  }
  if (std::isinf(want)) {
    EXPECT_EQ(got, static_cast<float>(want)) << x;
    return;
  }
  const double bound = op == Op::kTanh ? 2.0 * ulp_of(want)
                                       : 4.0 * ulp_of(want) + std::fabs(xd) * std::ldexp(1.0, -24);
  EXPECT_LE(std::fabs(static_cast<double>(got) - want), bound) << (op == Op::kGeluErf ? "gelu_erf(" : "tanh(") << x
                                                               << ") = " << got << ", exact " << want;
}

TEST(VectorMath, GeluErfAndTanhFollowTheExactFunctions) {
  std::vector<float> x;
  for (int i = -12000; i <= 12000; ++i) x.push_back(static_cast<float>(i) / 1000.0f);  // -12 .. 12
  // The edges of the forms: |z| = 1 and 4 for erf (x = z sqrt 2), |x| = 1 for tanh.
  for (double edge : {1.0, 4.0, std::sqrt(2.0), 4.0 * std::sqrt(2.0)}) {
    float v = std::nextafter(static_cast<float>(edge), 0.0f);
    for (int k = 0; k < 5; ++k, v = std::nextafter(v, 100.0f)) {
      x.push_back(v);
      x.push_back(-v);
    }
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-40f, 3e-4f, -3e-4f, 20.0f, -20.0f, 44.0f, 45.0f, -45.0f, 100.0f,
                  -100.0f, 1e30f, -1e30f, std::numeric_limits<float>::max(), inf, -inf,
                  std::numeric_limits<float>::quiet_NaN()})
    x.push_back(v);
  for (Op op : {Op::kGeluErf, Op::kTanh})
    for (int64_t width : {1, 15, 16, 17, 33}) {
      std::vector<float> in = x;
      in.resize((in.size() + width - 1) / width * width, 0.5f);
      const std::vector<float> y = compute(op, in, width, width == 17 ? 3 : 1);
      ASSERT_EQ(y.size(), in.size());
      for (size_t i = 0; i < in.size(); ++i) {
        if (op == Op::kGeluErf && in[i] == -inf) {
          EXPECT_TRUE(std::isnan(y[i]));  // -inf x (1 + erf(-inf)) = -inf x 0, as ggml's own form gives
          continue;
        }
        expect_close(op, in[i], y[i]);
      }
      if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
