#include "config/switches.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cpu_pool.h"
#include "core/step_governor.h"
#include "core/log.h"
#include "os/os.h"
#include "sonaro.h"

namespace sonaro {

const char *env_value(const char *name) {
  if (name == nullptr) return nullptr;
  const char *v = os::getenv_utf8(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

bool env_flag(const char *name) {
  const char *v = env_value(name);
  return v != nullptr && v[0] != '0';
}

void apply_flash_overrides(bool *first, bool *second) {
  if (env_flag("SONARO_NO_FLASH")) {
    if (first) *first = false;
    if (second) *second = false;
  }
  if (env_flag("SONARO_FORCE_FLASH")) {
    if (first) *first = true;
    if (second) *second = true;
  }
}

int affinity_processor_count() { return os::affinity_processors(); }

int available_processor_count() {
  const int n = affinity_processor_count();
  if (n > 0) return n;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

int default_thread_count(int requested) {
  const int available = available_processor_count();
  return (requested >= 1 && requested <= available) ? requested : available;
}

int default_threads_for(int logical, int physical) {
  if (logical < 1) logical = 1;
  if (physical < 1 || physical > logical) physical = logical;
  int n = physical;
  if (physical == logical && n > 4) n -= 1;
  return std::clamp(n, 1, 8);
}

int affinity_core_count() {
  const int logical = affinity_processor_count();
  if (logical < 1) return available_processor_count();
  const int cores = os::affinity_cores();
  return cores >= 1 ? cores : logical;
}

namespace {

thread_local int t_run_cap = 0;

int capped(int n) { return (t_run_cap > 0 && n > t_run_cap) ? t_run_cap : n; }

}  // namespace

int configured_thread_count(int requested) {
  if (requested >= 1) return requested;
  return default_threads_for(available_processor_count(), affinity_core_count());
}

int session_thread_count(int requested) { return capped(configured_thread_count(requested)); }

int contended_thread_count(int threads, int processors, int busy_elsewhere) {
  threads = std::max(threads, 1);
  processors = std::max(processors, 1);
  const int floor = (threads + 1) / 2;
  const int free = processors - std::max(busy_elsewhere, 0);
  if (free < floor) return std::max(floor, std::min(threads, processors));
  return std::min(free, threads);
}

int fair_processor_share(int threads, int processors, int busy_elsewhere) {
  threads = std::max(threads, 1);
  const int64_t runnable = int64_t(threads) + std::max(busy_elsewhere, 0);
  const int64_t share = (2 * int64_t(std::max(processors, 1)) * threads + runnable) / (2 * runnable);
  return static_cast<int>(std::clamp<int64_t>(share, 1, threads));
}

int busy_processors_elsewhere() { return os::busy_processors_elsewhere(); }

int measure_thread_cap(int32_t session_threads) {
  const int processors = available_processor_count(), busy = busy_processors_elsewhere();
  const int cap = contended_thread_count(configured_thread_count(session_threads), processors, busy);
  // Workers that share their processors with other busy programs wait without
  // spinning: what they would burn comes out of the computing workers' share.
  const bool crowded = processors_crowded(cap, processors, busy);
  set_crowded_processors(crowded);
  set_crowded_step_threads(crowded ? fair_processor_share(cap, processors, busy) : 0);
  return cap;
}

int ThreadCapSample::get(int32_t session_threads, int64_t now_ms, int (*measure)(int32_t)) {
  if (taken_ms_ < 0 || threads_ != session_threads || now_ms < taken_ms_ || now_ms - taken_ms_ >= kPeriodMs) {
    cap_ = measure(session_threads);
    threads_ = session_threads;
    taken_ms_ = now_ms;
  }
  return cap_;
}

RunThreadCap::RunThreadCap(int32_t session_threads) : saved_(t_run_cap) {
  if (t_run_cap > 0) return;
  t_run_cap = measure_thread_cap(session_threads);
}

RunThreadCap::RunThreadCap(int32_t session_threads, ThreadCapSample &sample) : saved_(t_run_cap) {
  if (t_run_cap > 0) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  t_run_cap = sample.get(session_threads, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

RunThreadCap::~RunThreadCap() { t_run_cap = saved_; }

int RunThreadCap::current() { return t_run_cap; }

int set_backend_threads(ggml_backend_sched_t sched, int n) {
  n = n < 1 ? session_thread_count(n) : capped(n);
  if (sched == nullptr) return n;
  using SetThreads = void (*)(ggml_backend_t, int);
  const int count = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < count; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    void *proc = reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
    if (proc != nullptr) reinterpret_cast<SetThreads>(proc)(backend, n);
  }
  return n;
}

namespace {

// Last seen compute-buffer size per backend of each scheduler. Entries are never
// removed; the table is never destroyed, so late threads at exit cannot trip on it.
struct BufferSizes {
  std::mutex mutex;
  std::unordered_map<const void *, std::vector<uint64_t>> sizes;
};

BufferSizes &buffer_sizes() {
  static BufferSizes *table = new BufferSizes;
  return *table;
}

}  // namespace

void make_resident(const void *data, size_t bytes) { os::populate_private_pages(const_cast<void *>(data), bytes); }

namespace {

// A scheduler's host compute buffers are new memory in each run (the per-run reset
// frees the scheduler, and large blocks go back to the system when freed), so every
// run met each of their pages first as a fault, taken by whichever worker touched
// it, the workers' faults waiting on one another. A new buffer is made resident in
// one request per buffer before the graph runs.
void make_compute_buffers_resident(ggml_cgraph *graph) {
  ggml_backend_buffer_t seen[4] = {};
  int n_seen = 0;
  const int n = ggml_graph_n_nodes(graph);
  for (int i = 0; i < n; ++i) {
    const ggml_tensor *t = ggml_graph_node(graph, i);
    ggml_backend_buffer_t b = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
    if (b == nullptr || ggml_backend_buffer_get_usage(b) != GGML_BACKEND_BUFFER_USAGE_COMPUTE ||
        !ggml_backend_buffer_is_host(b) || std::find(seen, seen + n_seen, b) != seen + n_seen)
      continue;
    if (n_seen < 4) seen[n_seen++] = b;
    make_resident(ggml_backend_buffer_get_base(b), ggml_backend_buffer_get_size(b));
  }
}

}  // namespace

void forget_sched_buffers(ggml_backend_sched_t sched) {
  BufferSizes &table = buffer_sizes();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.sizes.erase(sched);
}

bool sched_alloc_logged(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *owner, int line,
                        int64_t extent) {
  if (sched == nullptr || graph == nullptr) return false;
  if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;

  thread_local std::vector<std::pair<std::string, uint64_t>> changes;
  changes.clear();
  {
    BufferSizes &table = buffer_sizes();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::vector<uint64_t> &slots = table.sizes[sched];
    const int n = ggml_backend_sched_get_n_backends(sched);
    if (slots.size() != static_cast<size_t>(n)) slots.resize(n, std::numeric_limits<uint64_t>::max());
    for (int i = 0; i < n; ++i) {
      ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
      const uint64_t size = ggml_backend_sched_get_buffer_size(sched, backend);
      if (size != slots[i]) {
        slots[i] = size;
        const char *name = ggml_backend_name(backend);
        changes.emplace_back(name ? name : "?", size);
      }
    }
  }
  // A buffer changes size exactly when the scheduler makes a new one: only then are
  // its pages fresh (asking again for resident pages costs a walk over all of them,
  // about 20 microseconds a megabyte, at every allocation of a per-token graph).
  if (!changes.empty()) make_compute_buffers_resident(graph);
  for (const auto &[name, size] : changes) {
    const double mb = static_cast<double>(size) / 1e6;
    if (extent >= 0)
      engine_log(SONARO_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", owner, line, name.c_str(), mb,
                 static_cast<long long>(extent));
    else
      engine_log(SONARO_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB", owner, line, name.c_str(), mb);
  }
  return true;
}

}  // namespace sonaro
