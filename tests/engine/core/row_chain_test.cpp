// Runs of row-wise operations (norms, adds, products, scales, SiLU and sigmoid gates)
// that the CPU computes as one node: a graph holding a run gives, at any thread count,
// the bits of the same operations computed one node per graph, including results
// written in place over an operand, operands that overlap the result, broadcast rows,
// one value per row, rows longer than a block and inner results marked as outputs.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Inputs {
  ggml_tensor *x, *y, *row, *per_row;
};

// Builds the run from the inputs; returns the result.
using Build = std::function<ggml_tensor *(ggml_context *, const Inputs &)>;

struct Case {
  const char *what;
  int64_t ne0, ne1;
  Build build;
  bool gallocr;  // memory reused by the graph allocator (results may land on dead inputs)
};

std::vector<float> seeded(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float &x : v) x = d(g);
  return v;
}

// The result of the case's graph: as one graph on `threads`, or (separate) one
// single-node graph after another on one thread, so that no run is fused.
std::vector<float> run(const Case &c, int threads, bool separate) {
  ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead() * 64, nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  Inputs in{ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ne0, c.ne1), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ne0, c.ne1),
            ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.ne0), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, c.ne1)};
  for (ggml_tensor *t : {in.x, in.y, in.row, in.per_row}) ggml_set_input(t);
  ggml_tensor *out = c.build(ctx, in);
  ggml_set_output(out);
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_backend_buffer_t buf = nullptr;
  ggml_gallocr_t galloc = nullptr;
  if (c.gallocr && !separate) {
    galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, graph));
  } else {
    buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  }
  uint32_t seed = 1;
  for (ggml_tensor *t : {in.x, in.y, in.row, in.per_row}) {
    const std::vector<float> v = seeded(static_cast<size_t>(ggml_nelements(t)), seed++);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  }
  if (separate) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
      ggml_cgraph *one = ggml_new_graph(ctx);
      ggml_graph_add_node(one, ggml_graph_node(graph, i));
      EXPECT_EQ(ggml_backend_graph_compute(cpu, one), GGML_STATUS_SUCCESS);
    }
  } else {
    EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
  }
  std::vector<float> result(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
  if (galloc != nullptr) ggml_gallocr_free(galloc);
  if (buf != nullptr) ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return result;
}

// A feed-forward tail and the layer norm after it: bias, half scale, residual, norm,
// weight and bias.
ggml_tensor *ff_tail(ggml_context *ctx, const Inputs &in) {
  ggml_tensor *h = ggml_scale(ctx, ggml_add(ctx, in.y, in.row), 0.5f);
  ggml_tensor *r = ggml_add(ctx, in.x, h);
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, r, 1e-5f), in.row), in.row);
}

TEST(CpuRowChains, FusedRunsKeepTheBitsOfSeparateNodes) {
  const Case cases[] = {
      {"feed-forward tail and norm", 512, 3, ff_tail, false},
      {"the same with reused memory", 512, 3, ff_tail, true},
      {"one value per row: bias, scale, shift, SiLU", 2, 512,
       [](ggml_context *ctx, const Inputs &in) {
         ggml_tensor *t = ggml_add(ctx, ggml_mul(ctx, ggml_add(ctx, in.x, in.per_row), in.per_row), in.per_row);
         return ggml_silu(ctx, t);
       },
       true},
      {"sigmoid gate", 64, 9,
       [](ggml_context *ctx, const Inputs &in) { return ggml_mul(ctx, in.y, ggml_sigmoid(ctx, in.x)); }, true},
      {"result in place over the operand it reads last", 512, 2,
       [](ggml_context *ctx, const Inputs &in) {
         return ggml_add_inplace(ctx, in.x, ggml_scale(ctx, ggml_add(ctx, in.y, in.row), 0.5f));
       },
       false},
      {"result in place over an operand read first", 96, 5,
       [](ggml_context *ctx, const Inputs &in) {
         ggml_tensor *n = ggml_norm(ctx, in.x, 1e-5f);
         return ggml_scale_inplace(ctx, ggml_add_inplace(ctx, ggml_mul(ctx, n, in.row), in.row), 2.0f);
       },
       true},
      {"rows longer than a block", 3000, 3, ff_tail, true},
      {"rows too long to fuse", 5000, 2, ff_tail, true},
      {"an inner result that is an output", 512, 2,
       [](ggml_context *ctx, const Inputs &in) {
         ggml_tensor *a = ggml_add(ctx, in.x, in.row);
         ggml_set_output(a);
         return ggml_silu(ctx, ggml_scale(ctx, a, 3.0f));
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> want = run(c, 1, true);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      const std::vector<float> got = run(c, threads, false);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
