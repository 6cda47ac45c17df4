#include "core/cpu_pool.h"

#include <algorithm>

#include "config/switches.h"
#include "core/handles.h"
#include "core/log.h"
#include "core/teardown.h"
#include "ggml-cpu.h"

// In the patched copy of ggml's CPU code the build compiles (patches/ggml/0001-barrier-sleeps.patch).
extern "C" void ggml_threadpool_set_crowded(int crowded);

namespace sonaro {
namespace {

// ggml's polling level of the session pools: a worker that finds no new graph spins
// for 131072 pause instructions per level (about 3 ms here), enough to bridge the
// host work between two decode steps, and then sleeps until the next graph. Level 0
// would put every worker to sleep after each of the decoder's small graphs.
constexpr uint32_t kPoolPoll = 1;

}  // namespace

std::vector<ggml_backend_t> session_backends(SessionCore &s, const std::vector<ggml_backend_t> &backends) {
  if (s.cpu_backend == nullptr) {
    const int n = configured_thread_count(s.n_threads);
    ggml_threadpool_params params = ggml_threadpool_params_default(n);
    params.poll = kPoolPoll;
    ggml_threadpool_t pool = ggml_threadpool_new(&params);
    ggml_backend_t cpu = pool != nullptr ? ggml_backend_cpu_init() : nullptr;
    if (cpu == nullptr) {
      if (pool != nullptr) ggml_threadpool_free(pool);
      engine_log(SONARO_LOG_ERROR, "session CPU backend with %d threads could not be made", n);
      return {};
    }
    ggml_backend_cpu_set_n_threads(cpu, n);
    ggml_backend_cpu_set_threadpool(cpu, pool);
    s.cpu_pool = pool;
    s.cpu_backend = cpu;
  }
  std::vector<ggml_backend_t> list = backends;
  for (ggml_backend_t &b : list)
    if (b != nullptr && ggml_backend_is_cpu(b)) b = s.cpu_backend;
  return list;
}

ggml_backend_sched_t new_session_sched(SessionCore &s, const std::vector<ggml_backend_t> &backends,
                                       size_t graph_size, const char *owner) {
  std::vector<ggml_backend_t> list = session_backends(s, backends);
  ggml_backend_sched_t sched =
      list.empty() ? nullptr
                   : ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), graph_size, false, true);
  if (sched == nullptr && owner != nullptr) engine_log(SONARO_LOG_ERROR, "%s run: ggml_backend_sched_new failed", owner);
  if (sched != nullptr) forget_sched_buffers(sched);
  return sched;
}

namespace {

void run_body(ggml_tensor *, int ith, int nth, void *userdata) {
  (*static_cast<const std::function<void(int, int)> *>(userdata))(ith, nth);
}

}  // namespace

bool run_on_cpu_pool(SessionCore &s, const std::function<void(int, int)> &body) {
  if (s.cpu_backend == nullptr) return false;
  // One input, one custom node and a graph of one node, in memory of their own.
  const size_t bytes = 2 * (ggml_tensor_overhead() + 64) + ggml_graph_overhead_custom(1, false) + 256;
  ggml_init_params ip{bytes, nullptr, false};
  ggml_context *ctx = ggml_init(ip);
  if (ctx == nullptr) return false;
  ggml_tensor *in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  ggml_tensor *args[] = {in};
  ggml_tensor *node = ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, args, 1, run_body, GGML_N_TASKS_MAX,
                                     const_cast<std::function<void(int, int)> *>(&body));
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 1, false);
  ggml_build_forward_expand(graph, node);
  const bool ok = ggml_backend_graph_compute(s.cpu_backend, graph) == GGML_STATUS_SUCCESS;
  ggml_free(ctx);
  return ok;
}

bool processors_crowded(int threads, int processors, int busy_elsewhere) {
  return std::max(processors, 1) - std::max(busy_elsewhere, 0) < std::max(threads, 1);
}

void set_crowded_processors(bool crowded) { ggml_threadpool_set_crowded(crowded ? 1 : 0); }

void release_cpu_pool(SessionCore &s) noexcept {
  free_backend_contained(s.cpu_backend);
  s.cpu_backend = nullptr;
  if (s.cpu_pool != nullptr) ggml_threadpool_free(s.cpu_pool);
  s.cpu_pool = nullptr;
}

}  // namespace sonaro
