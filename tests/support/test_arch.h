#pragma once

// A small architecture for loader tests and fuzzing, "test_arch", registered while a
// TestArchRegistration lives. Its load hook does what a real one does: required and
// optional keys, languages and capability flags, a device plan, weight tensors checked
// by name, type and shape, and the weights placed through load_model_weights.
//
// Keys: "test.dim" (u32, required), "test.roles" (i32, optional; the role bits the
// model declares, 0 = let the loader decide), "test.features" (u32, optional),
// "test.max_ctx" (i32, optional; a decoder context of that many positions).
// Tensors: "w.a" (F32, F16 or Q8_0; dim x 2) and "w.b" (F32; dim).
// Its descriptor has session and run hooks; the run hook only marks a result.

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/backends.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "ggml.h"
#include "support/gguf_writer.h"
#include "weights/weights.h"

namespace parlivo::test {

struct TestArchModel : sonaro_model {
  ~TestArchModel() override;
  int32_t dim = 0;
  sonaro::DevicePlan plan;
  ggml_context *weights = nullptr;
  sonaro::load_common::WeightStorage storage;
  ggml_tensor *a = nullptr;
  ggml_tensor *b = nullptr;
};

// How many test_arch models were destroyed so far in this process.
int test_arch_models_destroyed();

const sonaro::ArchOps &test_arch_ops();

class TestArchRegistration {
 public:
  TestArchRegistration();
  ~TestArchRegistration();
  TestArchRegistration(const TestArchRegistration &) = delete;
  TestArchRegistration &operator=(const TestArchRegistration &) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A valid test_arch file: the keys above (dim given) and seeded weights; callers may
// change or add anything before writing it.
GgufWriter test_arch_file(int32_t dim = 32);
// The values test_arch_file stores in "w.a" and "w.b".
std::vector<float> test_arch_values_a(int32_t dim);
std::vector<float> test_arch_values_b(int32_t dim);

}  // namespace parlivo::test
