#include "config/switches.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

thread_local RunThreadCap::State t_run;

// The run's cap, measured again when the last measure is old enough.
int run_cap() {
  RunThreadCap::State &r = t_run;
  if (r.cap > 0 && r.measure != nullptr && r.now_ms != nullptr) {
    const int64_t now = r.now_ms();
    if (now - r.measured_ms >= RunThreadCap::kRemeasureMs || now < r.measured_ms) {
      r.cap = std::max(r.measure(r.session_threads), 1);
      r.measured_ms = now;
    }
  }
  return r.cap;
}

int capped(int n) {
  const int cap = run_cap();
  return (cap > 0 && n > cap) ? cap : n;
}

}  // namespace

int64_t steady_now_ms() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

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

bool parse_processor_ticks(const std::string &proc_stat, const std::string &self_stat, ProcessorTicks &out) {
  out.busy = out.total = out.own = 0;
  // "cpuN user nice system idle iowait irq softirq steal guest guest_nice": guest time
  // is counted in user time already.
  std::vector<bool> seen(out.cpus.size(), false);
  size_t at = 0;
  while (at < proc_stat.size()) {
    size_t end = proc_stat.find('\n', at);
    if (end == std::string::npos) end = proc_stat.size();
    const std::string line = proc_stat.substr(at, end - at);
    at = end + 1;
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream in(line.substr(3));
    int cpu = -1;
    in >> cpu;
    const auto it = std::find(out.cpus.begin(), out.cpus.end(), cpu);
    if (it == out.cpus.end()) continue;
    uint64_t v[8] = {};
    for (uint64_t &x : v)
      if (!(in >> x)) return false;
    uint64_t total = 0;
    for (uint64_t x : v) total += x;
    out.total += total;
    out.busy += total - v[3] - v[4];
    seen[size_t(it - out.cpus.begin())] = true;
  }
  if (out.cpus.empty() || std::find(seen.begin(), seen.end(), false) != seen.end()) return false;
  // "pid (name) S ppid ...": utime and stime are the 12th and 13th fields after the
  // name, which may itself hold spaces and parentheses.
  const size_t close = self_stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(self_stat.substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 1; i <= 11; ++i)
    if (!(in >> field)) return false;
  if (!(in >> utime >> stime)) return false;
  out.own = utime + stime;
  return true;
}

double busy_elsewhere_between(const ProcessorTicks &earlier, const ProcessorTicks &later) {
  if (earlier.cpus != later.cpus || later.total <= earlier.total || later.busy < earlier.busy ||
      later.own < earlier.own)
    return -1.0;
  const double busy = double(later.busy - earlier.busy) - double(later.own - earlier.own);
  const double share = std::clamp(busy / double(later.total - earlier.total), 0.0, 1.0);
  return share * double(later.cpus.size());
}

CompetitionMeter::CompetitionMeter(Read read) : read_(read) {}

int CompetitionMeter::measure(const std::vector<int> &cpus, int64_t now_ms) {
  if (have_base_ && base_.cpus == cpus && now_ms >= base_.taken_ms && now_ms - base_.taken_ms < kMinWindowMs)
    return last_;
  if (have_base_ && base_.cpus != cpus) last_ = 0;  // another mask: the old figure is not its
  ProcessorTicks now;
  now.cpus = cpus;
  now.taken_ms = now_ms;
  std::string stat, self;
  if (read_ == nullptr || !read_("/proc/stat", stat) || !read_("/proc/self/stat", self) ||
      !parse_processor_ticks(stat, self, now)) {
    have_base_ = false;
    return last_ = 0;
  }
  if (have_base_) {
    const double busy = busy_elsewhere_between(base_, now);
    if (busy >= 0.0) last_ = std::clamp(int(busy + 0.5), 0, int(cpus.size()));
  }
  base_ = now;
  have_base_ = true;
  return last_;
}

std::vector<int> affinity_processors() {
  std::vector<int> cpus;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
#endif
  return cpus;
}

#if defined(__linux__)
namespace {

bool read_proc_file(const char *path, std::string &text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return !text.empty();
}

struct ProcessMeter {
  std::mutex mutex;
  CompetitionMeter meter{read_proc_file};
};

ProcessMeter &process_meter() {
  // An object of the library's own, not a heap block: the meter is made when the
  // library is loaded, and a program that unloads the library must not lose it.
  static ProcessMeter m;
  return m;
}

// The first window opens when the engine is loaded, so the first run of a process
// measures the time since then.
const int g_first_window = [] {
  ProcessMeter &m = process_meter();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.meter.measure(affinity_processors(), steady_now_ms());
}();

}  // namespace

int busy_processors_elsewhere() {
  (void)g_first_window;
  ProcessMeter &m = process_meter();
  const std::vector<int> cpus = affinity_processors();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.meter.measure(cpus, steady_now_ms());
}
#else
// Elsewhere the system's own processor times stand in (os::busy_processors_elsewhere).
int busy_processors_elsewhere() { return os::busy_processors_elsewhere(); }
#endif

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

RunThreadCap::RunThreadCap(int32_t session_threads, int (*measure)(int32_t), int64_t (*now_ms)()) : saved_(t_run) {
  if (t_run.cap > 0) return;
  t_run.cap = std::max(measure(session_threads), 1);
  t_run.session_threads = session_threads;
  t_run.measured_ms = now_ms();
  t_run.measure = measure;
  t_run.now_ms = now_ms;
}

RunThreadCap::RunThreadCap(int32_t session_threads, ThreadCapSample &sample) : saved_(t_run) {
  if (t_run.cap > 0) return;
  const int64_t now = steady_now_ms();
  t_run.cap = std::max(sample.get(session_threads, now), 1);
  t_run.session_threads = session_threads;
  t_run.measured_ms = now;
  t_run.measure = measure_thread_cap;
  t_run.now_ms = steady_now_ms;
}

RunThreadCap::~RunThreadCap() { t_run = saved_; }

int RunThreadCap::current() { return run_cap(); }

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
