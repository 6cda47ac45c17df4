// Runs of row-wise nodes that the CPU backend computes as one node (a layer norm with
// its weight and bias, a bias with SiLU or with GELU in its error-function form, a
// product's bias with a scaled residual and the layer norm after it, a convolution's
// bias, folded batch norm and SiLU): every element has the bits of the same steps
// computed one node at a time, on any thread count and when the workers claim their
// shares, for row widths with and without a vector remainder, a single row and many,
// operands broadcast over rows and planes or one value per row, and with the graph
// allocator placing results over their inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_test_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

enum class Run { kNormAffine, kNormWeight, kScaleAdd, kAddSilu, kNormUsedTwice, kBiasScaleResidual, kConvAffine,
                 kInputReadAgain, kResidualThenNorm, kStridedScores, kChannelBiasRelu,
                 kAddGeluErf };

struct Case {
  const char *what;
  Run run;
  int64_t width, rows, planes = 1;
};

struct Graph {
  ggml_tensor *x = nullptr, *h = nullptr, *w = nullptr, *b = nullptr, *s = nullptr, *sh = nullptr, *out = nullptr;
};

// The run on inputs x [width, rows, planes], h (its shape), w and b [width], s and sh
// [1, rows]. With `steps`, each step is computed as a node of its own.
std::vector<float> compute(const Case &c, int threads, bool crowded, bool steps) {
  ggml_init_params ip{ggml_tensor_overhead() * 48 + 10 * ggml_graph_overhead(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  Graph g;
  g.x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.width, c.rows, c.planes);
  g.h = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.width, c.rows, c.planes);
  g.w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.width);
  g.b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.width, 1);
  g.s = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, c.rows);  // one value per row
  g.sh = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, c.rows);
  std::vector<ggml_tensor *> nodes;
  switch (c.run) {
    case Run::kNormAffine:
      nodes.push_back(ggml_norm(ctx, g.x, 1e-5f));
      nodes.push_back(ggml_mul(ctx, nodes.back(), g.w));
      nodes.push_back(ggml_add(ctx, nodes.back(), g.b));
      break;
    case Run::kNormWeight:
      nodes.push_back(ggml_norm(ctx, g.x, 1e-5f));
      nodes.push_back(ggml_mul(ctx, nodes.back(), g.w));
      break;
    case Run::kScaleAdd:
      nodes.push_back(ggml_scale(ctx, g.h, 0.5f));
      nodes.push_back(ggml_add(ctx, g.x, nodes.back()));
      break;
    case Run::kAddSilu:
      nodes.push_back(ggml_add(ctx, g.x, g.b));
      nodes.push_back(ggml_silu(ctx, nodes.back()));
      break;
    case Run::kBiasScaleResidual:
      nodes.push_back(ggml_add(ctx, g.h, g.b));
      nodes.push_back(ggml_scale(ctx, nodes.back(), 0.5f));
      nodes.push_back(ggml_add(ctx, g.x, nodes.back()));
      break;
    case Run::kConvAffine:
      nodes.push_back(ggml_add(ctx, g.x, g.s));
      nodes.push_back(ggml_mul(ctx, nodes.back(), g.s));
      nodes.push_back(ggml_add(ctx, nodes.back(), g.sh));
      nodes.push_back(ggml_silu(ctx, nodes.back()));
      break;
    case Run::kResidualThenNorm:
      nodes.push_back(ggml_add(ctx, g.h, g.b));
      nodes.push_back(ggml_scale(ctx, nodes.back(), 0.5f));
      nodes.push_back(ggml_add(ctx, g.x, nodes.back()));
      nodes.push_back(ggml_norm(ctx, nodes.back(), 1e-5f));
      nodes.push_back(ggml_mul(ctx, nodes.back(), g.w));
      nodes.push_back(ggml_add(ctx, nodes.back(), g.b));
      break;
    case Run::kStridedScores: {
      // Rows of a view one element shorter than the tensor's rows, as the position
      // scores' shifted view.
      ggml_tensor *view = ggml_view_3d(ctx, g.h, c.width - 1, c.rows, c.planes, g.h->nb[1], g.h->nb[2], sizeof(float));
      ggml_tensor *mask = ggml_view_3d(ctx, g.x, c.width - 1, c.rows, c.planes, g.x->nb[1], g.x->nb[2], 0);
      nodes.push_back(ggml_add(ctx, view, ggml_cont(ctx, mask)));
      nodes.push_back(ggml_add(ctx, ggml_cont(ctx, ggml_view_3d(ctx, g.x, c.width - 1, c.rows, c.planes, g.x->nb[1],
                                                                  g.x->nb[2], sizeof(float))),
                               nodes.back()));
      break;
    }
    case Run::kAddGeluErf:
      nodes.push_back(ggml_add(ctx, g.x, g.b));
      nodes.push_back(ggml_gelu_erf(ctx, nodes.back()));
      break;
    case Run::kChannelBiasRelu:
      nodes.push_back(ggml_add(ctx, g.x, ggml_reshape_3d(ctx, g.s, 1, 1, c.rows)));
      nodes.push_back(ggml_relu(ctx, nodes.back()));
      break;
    case Run::kInputReadAgain:
      nodes.push_back(ggml_silu(ctx, g.x));
      nodes.push_back(ggml_mul(ctx, nodes.back(), g.x));
      nodes.push_back(ggml_add(ctx, nodes.back(), g.x));
      break;
    case Run::kNormUsedTwice: {
      ggml_tensor *n = ggml_norm(ctx, g.x, 1e-5f);
      nodes.push_back(n);
      nodes.push_back(ggml_mul(ctx, n, g.w));
      nodes.push_back(ggml_add(ctx, nodes.back(), n));
      break;
    }
  }
  g.out = nodes.back();
  TestCpu test_cpu(threads, crowded);
  ggml_backend_t cpu = test_cpu.cpu;
  // Step by step every result is a graph output (which no run may hide) in memory of
  // its own; otherwise the graph goes through the graph allocator, which writes results
  // over inputs it no longer needs.
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, g.out);
  for (ggml_tensor *t : {g.x, g.h, g.w, g.b, g.s, g.sh}) ggml_set_input(t);
  ggml_set_output(g.out);
  if (steps)
    for (ggml_tensor *n : nodes) ggml_set_output(n);
  ggml_backend_buffer_t buf = nullptr;
  ggml_gallocr_t galloc = nullptr;
  if (steps) {
    buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  } else {
    galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, graph));
  }
  auto fill = [](ggml_tensor *t, uint64_t seed) {
    if (t->buffer == nullptr) return;  // not read by this run
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(((i + seed) * 7919) % 263) / 41.0f - 3.1f;
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  };
  fill(g.x, 1);
  fill(g.h, 2);
  fill(g.w, 3);
  fill(g.b, 4);
  fill(g.s, 5);
  fill(g.sh, 6);
  EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
  std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
  ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
  if (buf != nullptr) ggml_backend_buffer_free(buf);
  if (galloc != nullptr) ggml_gallocr_free(galloc);
  ggml_free(ctx);
  return out;
}

TEST(RowRuns, KeepTheBitsOfTheirStepsOneByOne) {
  const Case cases[] = {
      {"layer norm, two frames", Run::kNormAffine, 512, 2},
      {"layer norm, a width with a vector remainder", Run::kNormAffine, 100, 14},
      {"layer norm, one row", Run::kNormAffine, 1024, 1},
      {"layer norm over planes", Run::kNormAffine, 48, 5, 3},
      {"norm and weight", Run::kNormWeight, 77, 9},
      {"scaled residual", Run::kScaleAdd, 512, 14},
      {"scaled residual, odd width", Run::kScaleAdd, 37, 3, 2},
      {"bias and SiLU", Run::kAddSilu, 2048, 2},
      {"bias and SiLU, odd width", Run::kAddSilu, 61, 11},
      {"a norm read twice stays its own node", Run::kNormUsedTwice, 64, 6},
      {"product bias and scaled residual", Run::kBiasScaleResidual, 512, 2},
      {"product bias and scaled residual, odd width", Run::kBiasScaleResidual, 45, 7, 2},
      {"convolution bias, batch norm and SiLU over frames", Run::kConvAffine, 2, 512},
      {"convolution bias, batch norm and SiLU, wider rows", Run::kConvAffine, 14, 64},
      {"the input read again by later steps", Run::kInputReadAgain, 96, 5},
      {"a scaled residual and the layer norm after it", Run::kResidualThenNorm, 512, 2},
      {"a scaled residual and the layer norm after it, many rows", Run::kResidualThenNorm, 200, 33},
      {"scores of a strided view, masked and summed", Run::kStridedScores, 73, 2, 8},
      {"channel bias and ReLU", Run::kChannelBiasRelu, 41, 14, 14},
      {"product bias and GELU (erf)", Run::kAddGeluErf, 1152, 9},
      {"product bias and GELU (erf), odd width", Run::kAddGeluErf, 53, 6, 2},
  };
  for (const Case &c : cases) {
    const std::vector<float> want = compute(c, 1, false, true);
    expect_bits_on_every_worker_count(c.what, want,
                                      [&](int threads, bool crowded) { return compute(c, threads, crowded, false); });
  }
}

}  // namespace
