// A CPU backend for the kernel tests: `threads` workers, and with `crowded` a kept
// thread pool whose workers claim their shares, as on crowded processors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/cpu_pool.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

struct TestCpu {
  TestCpu(int threads, bool crowded) : cpu(ggml_backend_cpu_init()) {
    ggml_backend_cpu_set_n_threads(cpu, threads);
    if (crowded) {
      ggml_threadpool_params params = ggml_threadpool_params_default(threads);
      pool = ggml_threadpool_new(&params);
      ggml_backend_cpu_set_threadpool(cpu, pool);
      sonaro::set_crowded_processors(true);
    }
  }
  ~TestCpu() {
    sonaro::set_crowded_processors(false);
    ggml_backend_free(cpu);
    if (pool != nullptr) ggml_threadpool_free(pool);
  }
  TestCpu(const TestCpu &) = delete;
  TestCpu &operator=(const TestCpu &) = delete;

  ggml_backend_t cpu;
  ggml_threadpool_t pool = nullptr;
};

// Computes `graph` with `y` filled with NaN first, so that a stale value cannot pass for
// a result: every element has to be written. Returns `y`.
inline std::vector<float> compute_over_stale(ggml_backend_t cpu, ggml_cgraph *graph, ggml_tensor *y, bool &ok) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(y)), NAN);
  ggml_backend_tensor_set(y, out.data(), 0, ggml_nbytes(y));
  ok = ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS;
  ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
  return out;
}

// `want` (finite, from one worker) against `got(threads, crowded)` on 1, 3 and 8 workers,
// plain and crowded: every element with the same bits.
template <class Got>
void expect_bits_on_every_worker_count(const char *what, const std::vector<float> &want, Got got_of) {
  for (float v : want) ASSERT_TRUE(std::isfinite(v)) << what;
  for (bool crowded : {false, true})
    for (int threads : {1, 3, 8}) {
      const std::vector<float> got = got_of(threads, crowded);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
            << what << " on " << threads << " threads" << (crowded ? " (crowded)" : "") << ", element " << i
            << ": " << got[i] << " vs " << want[i];
    }
}
