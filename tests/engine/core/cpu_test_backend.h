// A CPU backend for the kernel tests: `threads` workers, and with `crowded` a kept
// thread pool whose workers claim their shares, as on crowded processors.
#pragma once

#include <cmath>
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
