// Quantized matrix products whose output is shared out among the CPU workers in
// chunks: every output element is computed once and exactly as on one thread,
// whatever the thread count, for tile grids with and without remainders and for the
// single-column products of a decoding step, and also when the chunks go to whichever
// workers run (crowded processors). Where the processor has wider kernels, an
// element's bits also do not depend on which kernel computed its tile.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_test_backend.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Shape {
  int64_t k, rows, cols;
  ggml_type type = GGML_TYPE_Q8_0;
};

// ggml's product of quantized weights [k, rows] with F32 activations [k, cols] on
// `threads`; `crowded`: on a kept thread pool whose workers claim the chunks.
std::vector<float> product(const Shape &s, const std::vector<uint8_t> &weights, const std::vector<float> &x,
                           int threads, bool crowded = false) {
  ggml_init_params ip{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  ggml_tensor *w = ggml_new_tensor_2d(ctx, s.type, s.k, s.rows);
  ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.k, s.cols);
  ggml_tensor *y = ggml_mul_mat(ctx, w, b);
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  TestCpu test_cpu(threads, crowded);
  ggml_backend_t cpu = test_cpu.cpu;
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_tensor_set(w, weights.data(), 0, ggml_nbytes(w));
  ggml_backend_tensor_set(b, x.data(), 0, ggml_nbytes(b));
  bool ok = false;
  std::vector<float> out = compute_over_stale(cpu, graph, y, ok);
  EXPECT_TRUE(ok);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  return out;
}

// Seeded weights [k, rows] quantized to `s.type` and activations [k, cols].
struct Operands {
  std::vector<uint8_t> q;
  std::vector<float> x;
};

Operands operands(const Shape &s) {
  std::vector<float> wf(static_cast<size_t>(s.k * s.rows));
  Operands o{std::vector<uint8_t>(ggml_row_size(s.type, s.k) * static_cast<size_t>(s.rows)),
             std::vector<float>(static_cast<size_t>(s.k * s.cols))};
  for (size_t i = 0; i < wf.size(); ++i) wf[i] = static_cast<float>((i * 7919) % 251) / 125.0f - 1.0f;
  for (size_t i = 0; i < o.x.size(); ++i) o.x[i] = static_cast<float>((i * 104729) % 241) / 120.0f - 1.0f;
  ggml_quantize_chunk(s.type, wf.data(), o.q.data(), 0, s.rows, s.k, nullptr);
  return o;
}

TEST(SharedMatrixProducts, EveryThreadCountGivesTheOneThreadBits) {
  const Shape shapes[] = {
      {256, 64, 45},   // full tiles shared in chunks, then a remainder column
      {96, 10, 7},     // too few tiles to share: a fixed part per thread, remainders both ways
      {512, 1000, 1},  // one column of many rows, as in a decoding step
      {256, 300, 2},   // two columns
      {64, 3, 1},      // fewer rows than threads
      {128, 21, 6},    // 8-row tiles with 5 rows left over, 4 + 2 columns
      {64, 7, 5},      // fewer rows than one 8-row tile
      {256, 40, 11, GGML_TYPE_Q4_0},  // 4-bit weights through the same kernels
      {256, 40, 3, GGML_TYPE_Q4_0},   // 4-bit weights row by row (few columns)
  };
  for (const Shape &s : shapes) {
    const Operands o = operands(s);
    const std::vector<uint8_t> &q = o.q;
    const std::vector<float> &x = o.x;
    std::vector<float> wq(static_cast<size_t>(s.k * s.rows));
    ggml_get_type_traits(s.type)->to_float(q.data(), wq.data(), static_cast<int64_t>(wq.size()));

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
    for (bool crowded : {false, true})
      for (int threads : {2, 3, 8, 13}) {
        const std::vector<float> many = product(s, q, x, threads, crowded);
        ASSERT_EQ(many.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i)
          ASSERT_EQ(std::memcmp(&many[i], &one[i], sizeof(float)), 0)
              << s.k << "x" << s.rows << "x" << s.cols << " on " << threads << " threads"
              << (crowded ? " (crowded)" : "") << ", element " << i;
      }
  }
}

// A decoding step's product (one column) gives, row by row, the bits of ggml's own dot
// product of the row with the column converted to the weights' dot-product type, on
// every worker count, plain and crowded: rows go in passes of four and runs of passes,
// with rows left over from both.
TEST(SharedMatrixProducts, OneColumnGivesTheRowDotProductBits) {
  const Shape shapes[] = {
      {32, 5, 1},     // one block a row, one pass of four and a row left over
      {1024, 1003, 1},  // runs of rows, the last one short, 3 rows past the last pass
      {1280, 4099, 1},  // an output layer's shape in small: long runs
      {5120, 67, 1},    // a feed-forward layer's second product: a long column
      {96, 37, 1, GGML_TYPE_Q4_0},  // other weights keep ggml's row-by-row products
  };
  ggml_cpu_init();  // the dot product's scale table, before any backend has made it
  for (const Shape &s : shapes) {
    const Operands o = operands(s);
    const ggml_type_traits_cpu *traits = ggml_get_type_traits_cpu(s.type);
    std::vector<uint8_t> column(ggml_row_size(traits->vec_dot_type, s.k));
    ggml_get_type_traits_cpu(traits->vec_dot_type)->from_float(o.x.data(), column.data(), s.k);
    std::vector<float> want(static_cast<size_t>(s.rows));
    const size_t row_bytes = ggml_row_size(s.type, s.k);
    for (int64_t r = 0; r < s.rows; ++r)
      traits->vec_dot(static_cast<int>(s.k), &want[static_cast<size_t>(r)], 0, o.q.data() + row_bytes * r, 0,
                      column.data(), 0, 1);
    expect_bits_on_every_worker_count(ggml_type_name(s.type), want, [&](int threads, bool crowded) {
      return product(s, o.q, o.x, threads, crowded);
    });
  }
}

struct Cut {
  int64_t row0, rows, col0, cols;
};

// Every cut of `whole` (rows and columns of its operands, on 2 threads) against the
// whole call (on 3 threads), element by element.
void expect_cuts_keep_bits(const Shape &whole, const std::vector<Cut> &cuts) {
  const Operands o = operands(whole);
  const std::vector<float> all = product(whole, o.q, o.x, 3);
  const size_t row_bytes = ggml_row_size(whole.type, whole.k);
  for (const Cut &c : cuts) {
    const Shape part{whole.k, c.rows, c.cols};
    const std::vector<uint8_t> q(o.q.begin() + static_cast<ptrdiff_t>(row_bytes * size_t(c.row0)),
                                 o.q.begin() + static_cast<ptrdiff_t>(row_bytes * size_t(c.row0 + c.rows)));
    const std::vector<float> x(o.x.begin() + c.col0 * whole.k, o.x.begin() + (c.col0 + c.cols) * whole.k);
    const std::vector<float> got = product(part, q, x, 2);
    for (int64_t col = 0; col < c.cols; ++col) {
      for (int64_t r = 0; r < c.rows; ++r) {
        const float want = all[size_t((c.col0 + col) * whole.rows + c.row0 + r)];
        ASSERT_EQ(std::memcmp(&got[size_t(col * c.rows + r)], &want, sizeof(float)), 0)
            << whole.k << "x" << whole.rows << "x" << whole.cols << ", rows " << c.row0 << "+" << c.rows
            << ", columns " << c.col0 << "+" << c.cols << ": row " << c.row0 + r << ", column " << c.col0 + col;
      }
    }
  }
}

// A column's result must not depend on the other columns of the call, nor a row's on
// the other rows: a batch of utterances, or a longer input, gets the very bits a single
// short one gets. Rows and columns are cut so that their tiles fall to different
// kernels (8-row tiles, leftover rows, 4-, 3-, 2- and 1-column tiles, and calls of a few
// columns that go row by row; a call of one column is a different product and is left
// out).
TEST(SharedMatrixProducts, AnElementKeepsItsBitsInEveryCallShape) {
  expect_cuts_keep_bits({256, 27, 13}, {
      {0, 7, 0, 13},   // the first rows alone are too few for an 8-row tile
      {3, 8, 0, 13},   // rows 3-10 as one 8-row tile, not two tiles' parts
      {20, 7, 0, 13},  // rows of the last 8-row tile and the leftover rows, together
      {0, 27, 0, 2},   // two columns
      {0, 27, 5, 3},   // three columns from the middle
      {0, 27, 6, 5},   // five columns row by row, the last pair of columns half empty
      {9, 18, 1, 6},   // six columns row by row, from a row inside an 8-row tile
      {0, 24, 3, 9},   // 4 + 4 + 1 columns, shifted against the whole call's tiles
  });
}

// Calls of many column tiles run down the columns and keep a column tile's layout from
// one row tile to the next; rows of nine blocks, as in a 288-wide model.
TEST(SharedMatrixProducts, ManyColumnsKeepTheirBitsInEveryCallShape) {
  expect_cuts_keep_bits({288, 43, 47}, {
      {3, 8, 0, 47},   // one 8-row tile across two of the whole call's
      {37, 6, 0, 47},  // leftover rows alone, against the whole call's 8-row tiles
      {0, 43, 5, 38},  // columns shifted against the whole call's tiles, 2 left over
      {8, 24, 1, 36},  // whole tiles both ways, shifted by one column
      {0, 43, 9, 11},  // few column tiles: a job takes a whole row of them
  });
}

}  // namespace
