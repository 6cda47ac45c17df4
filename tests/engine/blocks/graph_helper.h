// Test helpers for the graph builders: reference fixtures written by
// tools/reference/*.py, and a small runner that allocates weights and a graph on
// ggml's CPU backend, uploads inputs and reads results.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

namespace blocks_test {

struct Array {
  std::vector<int64_t> ne;  // ggml order, fastest first
  std::vector<float> data;
};

// Loads tests/engine/blocks/fixtures/<name>; fails the test on a bad file.
std::map<std::string, Array> load_fixture(const std::string& name);

class GraphRun {
 public:
  explicit GraphRun(size_t nodes = 16384);
  ~GraphRun();
  GraphRun(const GraphRun&) = delete;
  GraphRun& operator=(const GraphRun&) = delete;

  ggml_context* ctx() const { return ctx_; }
  ggml_cgraph* graph() const { return graph_; }
  ggml_backend_t backend() const { return backend_; }

  // A weight with the array's extents, stored as `type` (values converted).
  ggml_tensor* weight(const Array& a, ggml_type type = GGML_TYPE_F32);
  // A graph input filled from the array (F32) or from raw values.
  ggml_tensor* input(const Array& a);
  ggml_tensor* input_f32(const std::vector<float>& v, std::vector<int64_t> ne);
  ggml_tensor* input_f16(const std::vector<float>& v, std::vector<int64_t> ne);
  ggml_tensor* input_i32(const std::vector<int32_t>& v, std::vector<int64_t> ne);
  ggml_tensor* input_i64(const std::vector<int64_t>& v, std::vector<int64_t> ne);
  // An empty input whose values are set later with set().
  ggml_tensor* input_empty(ggml_type type, std::vector<int64_t> ne);

  // Expands the outputs, allocates and computes; false on any failure.
  bool compute(const std::vector<ggml_tensor*>& outputs, int threads = 2);
  // Computes again with the inputs set since (the graph is kept).
  bool recompute(int threads = 2);
  void set(ggml_tensor* t, const void* data, size_t bytes);
  std::vector<float> read(ggml_tensor* t) const;
  // Allocates and uploads the weights created so far (compute does it too).
  bool allocate_weights();

 private:
  ggml_backend_t backend_ = nullptr;
  ggml_context* wctx_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t wbuf_ = nullptr;
  ggml_gallocr_t galloc_ = nullptr;
  std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> pending_weights_, pending_inputs_;
};

// Largest |got - want| over max(1, |want|) style error; fails with the worst index.
void expect_close(const std::vector<float>& got, const Array& want, double tol, const char* what);
void expect_close(const std::vector<float>& got, const std::vector<float>& want, double tol, const char* what);

}  // namespace blocks_test
