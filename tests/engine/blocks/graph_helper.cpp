/*
 * Reads reference arrays from fixture files and runs small ggml graphs on the CPU backend. Weights
 * live in one context, inputs and graph nodes in another, and neither context holds tensor data,
 * so values wait in queues as raw bytes until a buffer exists. compute() expands the outputs,
 * allocates the weights and then the graph, and ends in recompute(), which uploads the queued
 * inputs and runs. Create weights before the first allocation, and call compute() once before
 * recompute() or read().
 */
#include "graph_helper.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <ggml-alloc.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

namespace blocks_test {

// The layout is a 4-byte magic and a 32-bit array count, then for each array the key length, key,
// number of extents, 64-bit extents and 32-bit floats, all in host byte order. The checks do not
// stop the test, so a bad file still returns a map.
std::map<std::string, Array> load_fixture(const std::string& name) {
  std::map<std::string, Array> out;
  const std::string path = std::string(PARLIVO_SOURCE_DIR) + "/tests/engine/blocks/fixtures/" + name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "cannot open " << path;
  char magic[4] = {};
  uint32_t n = 0;
  f.read(magic, 4);
  f.read(reinterpret_cast<char*>(&n), 4);
  EXPECT_EQ(std::memcmp(magic, "SNFX", 4), 0) << path;
  for (uint32_t i = 0; i < n && f.good(); ++i) {
    uint32_t len = 0, dims = 0;
    f.read(reinterpret_cast<char*>(&len), 4);
    std::string key(len, '\0');
    f.read(key.data(), len);
    f.read(reinterpret_cast<char*>(&dims), 4);
    Array a;
    a.ne.resize(dims);
    int64_t count = 1;
    for (auto& e : a.ne) {
      f.read(reinterpret_cast<char*>(&e), 8);
      count *= e;
    }
    a.data.resize(size_t(count));
    f.read(reinterpret_cast<char*>(a.data.data()), std::streamsize(count * 4));
    out[key] = std::move(a);
  }
  EXPECT_TRUE(f.good()) << "truncated fixture " << path;
  return out;
}

namespace {

// Pads missing extents with 1, so {3} becomes 3 x 1 x 1 x 1.
ggml_tensor* new_tensor(ggml_context* ctx, ggml_type type, const std::vector<int64_t>& ne) {
  int64_t e[4] = {1, 1, 1, 1};
  for (size_t i = 0; i < ne.size() && i < 4; ++i) e[i] = ne[i];
  return ggml_new_tensor_4d(ctx, type, e[0], e[1], e[2], e[3]);
}

// Sizes the output by rows because block types store whole rows: 6 values in rows of 3 as F16 take
// 2 * 6 = 12 bytes. row must divide the number of values.
std::vector<uint8_t> convert(const std::vector<float>& v, ggml_type type, int64_t row) {
  const size_t bytes = ggml_row_size(type, row) * (v.size() / size_t(row));
  std::vector<uint8_t> out(bytes);
  if (type == GGML_TYPE_F32) {
    std::memcpy(out.data(), v.data(), bytes);
  } else {
    ggml_quantize_chunk(type, v.data(), out.data(), 0, int64_t(v.size()) / row, row, nullptr);
  }
  return out;
}

}  // namespace

// Both contexts are sized for tensor metadata only: up to 256 weights in one, the graph and its
// nodes in the other.
GraphRun::GraphRun(size_t nodes) {
  backend_ = ggml_backend_cpu_init();
  ggml_init_params wp = {ggml_tensor_overhead() * 256, nullptr, true};
  wctx_ = ggml_init(wp);
  ggml_init_params gp = {ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true};
  ctx_ = ggml_init(gp);
  graph_ = ggml_new_graph_custom(ctx_, nodes, false);
}

// Buffers go before the backend they came from. The graph needs no call of its own since it lives
// inside ctx_.
GraphRun::~GraphRun() {
  if (galloc_) ggml_gallocr_free(galloc_);
  if (wbuf_) ggml_backend_buffer_free(wbuf_);
  ggml_free(ctx_);
  ggml_free(wctx_);
  ggml_backend_free(backend_);
}

ggml_tensor* GraphRun::weight(const Array& a, ggml_type type) {
  ggml_tensor* t = new_tensor(wctx_, type, a.ne);
  pending_weights_.emplace_back(t, convert(a.data, type, t->ne[0]));
  return t;
}

ggml_tensor* GraphRun::input(const Array& a) { return input_f32(a.data, a.ne); }

// The input flag must be set before the graph is allocated, because the allocator uses it to give
// inputs memory that does not overlap.
ggml_tensor* GraphRun::input_empty(ggml_type type, std::vector<int64_t> ne) {
  ggml_tensor* t = new_tensor(ctx_, type, ne);
  ggml_set_input(t);
  return t;
}

ggml_tensor* GraphRun::input_f32(const std::vector<float>& v, std::vector<int64_t> ne) {
  ggml_tensor* t = input_empty(GGML_TYPE_F32, ne);
  pending_inputs_.emplace_back(t, convert(v, GGML_TYPE_F32, t->ne[0]));
  return t;
}

ggml_tensor* GraphRun::input_f16(const std::vector<float>& v, std::vector<int64_t> ne) {
  ggml_tensor* t = input_empty(GGML_TYPE_F16, ne);
  pending_inputs_.emplace_back(t, convert(v, GGML_TYPE_F16, t->ne[0]));
  return t;
}

ggml_tensor* GraphRun::input_i32(const std::vector<int32_t>& v, std::vector<int64_t> ne) {
  ggml_tensor* t = input_empty(GGML_TYPE_I32, ne);
  std::vector<uint8_t> raw(v.size() * 4);
  std::memcpy(raw.data(), v.data(), raw.size());
  pending_inputs_.emplace_back(t, std::move(raw));
  return t;
}

ggml_tensor* GraphRun::input_i64(const std::vector<int64_t>& v, std::vector<int64_t> ne) {
  ggml_tensor* t = input_empty(GGML_TYPE_I64, ne);
  std::vector<uint8_t> raw(v.size() * 8);
  std::memcpy(raw.data(), v.data(), raw.size());
  pending_inputs_.emplace_back(t, std::move(raw));
  return t;
}

// Works once: later calls return true without doing anything, as does a run with no weights.
bool GraphRun::allocate_weights() {
  if (wbuf_ || pending_weights_.empty()) return true;
  wbuf_ = ggml_backend_alloc_ctx_tensors(wctx_, backend_);
  if (!wbuf_) return false;
  for (auto& [t, raw] : pending_weights_) ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
  pending_weights_.clear();
  return true;
}

// A null output, such as from a builder that failed, gives false. The output flag keeps the
// allocator from reusing that memory for later nodes, so read() sees the result.
bool GraphRun::compute(const std::vector<ggml_tensor*>& outputs, int threads) {
  for (ggml_tensor* t : outputs) {
    if (!t) return false;
    ggml_set_output(t);
    ggml_build_forward_expand(graph_, t);
  }
  if (!allocate_weights()) return false;
  galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
  if (!ggml_gallocr_alloc_graph(galloc_, graph_)) return false;
  return recompute(threads);
}

// Uploads happen here because input tensors have no memory until compute() has allocated the
// graph.
bool GraphRun::recompute(int threads) {
  for (auto& [t, raw] : pending_inputs_) ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
  pending_inputs_.clear();
  ggml_backend_cpu_set_n_threads(backend_, threads);
  return ggml_backend_graph_compute(backend_, graph_) == GGML_STATUS_SUCCESS;
}

// Copies the bytes, so the caller's data may go away at once. They reach the tensor at the next
// compute() or recompute().
void GraphRun::set(ggml_tensor* t, const void* data, size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  std::memcpy(raw.data(), data, bytes);
  pending_inputs_.emplace_back(t, std::move(raw));
}

// Everything comes back as float, so I32 values beyond 2^24 may be rounded. An unsupported type or
// layout fails the test and returns zeros.
std::vector<float> GraphRun::read(ggml_tensor* t) const {
  std::vector<float> out(size_t(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * 4);
  } else if (t->type == GGML_TYPE_F16 && ggml_is_contiguous(t)) {
    std::vector<ggml_fp16_t> h(out.size());
    ggml_backend_tensor_get(t, h.data(), 0, h.size() * 2);
    for (size_t i = 0; i < h.size(); ++i) out[i] = ggml_fp16_to_fp32(h[i]);
  } else if (t->type == GGML_TYPE_I32) {
    std::vector<int32_t> v(out.size());
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4);
    for (size_t i = 0; i < v.size(); ++i) out[i] = float(v[i]);
  } else {
    ADD_FAILURE() << "read: unsupported tensor layout";
  }
  return out;
}

// The error is relative for large values and absolute below 1: 201 against 200 counts as 0.005,
// and 0.02 against 0.01 as 0.01. A size mismatch ends this function but not the calling test.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double err = std::fabs(double(got[i]) - want[i]) / std::max(1.0, std::fabs(double(want[i])));
    if (!(err <= worst)) {
      worst = err;
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << what << ": worst error at element " << at << " got " << got[at] << " want " << want[at];
}

void expect_close(const std::vector<float>& got, const Array& want, double tol, const char* what) {
  expect_close(got, want.data, tol, what);
}

}  // namespace blocks_test
