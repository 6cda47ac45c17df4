// ggml's CPU kernel sets: which one a process takes (the widest the processor runs,
// at most the one SONARO_CPU_KERNELS names), and that the 8-bit products give the
// same bits whichever set computes them, so a figure or a reference taken with the
// AVX2 kernels holds for the wider ones. tests.cmake runs these again, with the
// other kernel tests, in a process held to the AVX2 kernels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_kernels.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr unsigned kAvx2 = PARLIVO_CPU_AVX2, kVnni = PARLIVO_CPU_AVX_VNNI, kWide = PARLIVO_CPU_AVX512;

TEST(CpuKernels, ARequestCapsTheSetAtTheWidestTheProcessorRuns) {
  struct Case {
    const char *request;
    unsigned runnable, chosen;
    bool noted;
  } cases[] = {
      // No request: the widest the processor runs.
      {nullptr, kAvx2 | kVnni | kWide, kWide, false},
      {"", kAvx2 | kVnni, kVnni, false},
      {nullptr, kAvx2 | kWide, kWide, false},
      {nullptr, kAvx2, kAvx2, false},
      // A request is the widest set allowed.
      {"avx2", kAvx2 | kVnni | kWide, kAvx2, false},
      {"avx-vnni", kAvx2 | kVnni | kWide, kVnni, false},
      {"avx-vnni", kAvx2 | kWide, kAvx2, false},  // AVX-512 without AVX-VNNI (Zen 4)
      {"avx512", kAvx2 | kVnni, kVnni, false},
      {"avx512", kAvx2 | kVnni | kWide, kWide, false},
      // Requests that cannot be met: the widest set, with a note.
      {"avx512f", kAvx2 | kWide, kWide, true},
      {"AVX2", kAvx2 | kWide, kWide, true},
      {"avx2", 0, 0, true},
      // Nothing runs.
      {nullptr, 0, 0, false},
  };
  for (const Case &c : cases) {
    char note[160] = "stale";
    EXPECT_EQ(parlivo_cpu_kernels_choose(c.request, c.runnable, note, sizeof note), c.chosen)
        << (c.request ? c.request : "(none)") << " on " << c.runnable;
    EXPECT_EQ(note[0] != '\0', c.noted) << (c.request ? c.request : "(none)") << ": " << note;
    if (c.noted) {
      EXPECT_NE(std::strstr(note, PARLIVO_CPU_KERNELS_ENV), nullptr) << note;
    }
  }
  char small[8];
  EXPECT_EQ(parlivo_cpu_kernels_choose("nonsense", kAvx2, small, sizeof small), kAvx2);
  EXPECT_LT(std::strlen(small), sizeof small);
  EXPECT_EQ(parlivo_cpu_kernels_choose("nonsense", kAvx2, nullptr, 0), kAvx2);
}

TEST(CpuKernels, TheSetInUseIsTheOneTheSwitchAllows) {
  const std::string in_use = parlivo_cpu_kernels();
  if (in_use == "native") GTEST_SKIP() << "a native build has one set";
  const unsigned runnable = parlivo_cpu_kernels_runnable();
  ASSERT_NE(runnable & kAvx2, 0u);
  const unsigned want = parlivo_cpu_kernels_choose(std::getenv(PARLIVO_CPU_KERNELS_ENV), runnable, nullptr, 0);
  EXPECT_EQ(in_use, parlivo_cpu_kernel_set_name(want));
  // ggml's own account of its instructions is the set's.
  EXPECT_EQ(ggml_cpu_has_avx2(), 1);
  EXPECT_EQ(ggml_cpu_has_avx512() != 0, want == kWide);
  EXPECT_EQ(ggml_cpu_has_avx512_vnni() != 0, want == kWide);
  EXPECT_EQ(ggml_cpu_has_avx_vnni() != 0, want == kVnni);
  // A set the processor does not run gives no backend.
  for (unsigned set : {kAvx2, kVnni, kWide}) {
    ggml_backend_t b = parlivo_cpu_kernels_backend(set);
    EXPECT_EQ(b != nullptr, (runnable & set) != 0) << parlivo_cpu_kernel_set_name(set);
    if (b != nullptr) ggml_backend_free(b);
  }
  EXPECT_EQ(parlivo_cpu_kernels_backend(8), nullptr);
}

struct Shape {
  int64_t k, rows, cols;
};

// Q8_0 weights [k, rows] times F32 activations [k, cols] on `cpu`.
std::vector<float> product(ggml_backend_t cpu, const Shape &s, const std::vector<uint8_t> &q,
                           const std::vector<float> &x) {
  ggml_init_params ip{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, s.k, s.rows);
  ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.k, s.cols);
  ggml_tensor *y = ggml_mul_mat(ctx, w, b);
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_tensor_set(w, q.data(), 0, ggml_nbytes(w));
  ggml_backend_tensor_set(b, x.data(), 0, ggml_nbytes(b));
  std::vector<float> out(static_cast<size_t>(ggml_nelements(y)), NAN);
  ggml_backend_tensor_set(y, out.data(), 0, ggml_nbytes(y));
  EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
  ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  return out;
}

TEST(CpuKernels, EverySetGivesTheAvx2BitsOfAnEightBitProduct) {
  if (std::string(parlivo_cpu_kernels()) == "native") GTEST_SKIP() << "a native build has one set";
  ggml_backend_t avx2 = parlivo_cpu_kernels_backend(kAvx2);
  ASSERT_NE(avx2, nullptr);
  ggml_backend_t in_use = ggml_backend_cpu_init();
  const Shape shapes[] = {
      {1024, 64, 1},     // a decoding step: one column
      {256, 27, 13},     // tile remainders in both directions
      {288, 43, 47},     // nine blocks a row
      {1024, 256, 160},  // whole wide tiles
      {512, 100, 3},
      {320, 36, 5},      // a few columns, the last of them alone
  };
  uint32_t seed = 12345;
  auto uniform = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
  };
  for (const Shape &s : shapes) {
    std::vector<float> wf(static_cast<size_t>(s.k * s.rows)), x(static_cast<size_t>(s.k * s.cols));
    for (float &v : wf) v = uniform();
    for (float &v : x) v = uniform() * 3.0f;
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, s.k) * static_cast<size_t>(s.rows));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), q.data(), 0, s.rows, s.k, nullptr);
    const std::vector<float> want = product(avx2, s, q, x);
    for (float v : want) ASSERT_TRUE(std::isfinite(v));
    std::vector<std::pair<std::string, ggml_backend_t>> others = {{"the set in use", in_use}};
    for (unsigned set : {kVnni, kWide})
      if (ggml_backend_t b = parlivo_cpu_kernels_backend(set)) others.emplace_back(parlivo_cpu_kernel_set_name(set), b);
    for (const auto &[name, cpu] : others) {
      const std::vector<float> got = product(cpu, s, q, x);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
            << name << ", " << s.k << "x" << s.rows << " by " << s.cols << " columns, element " << i << ": " << got[i]
            << " vs " << want[i];
    }
    for (size_t i = 1; i < others.size(); ++i) ggml_backend_free(others[i].second);
  }
  ggml_backend_free(in_use);
  ggml_backend_free(avx2);
}

}  // namespace
