#pragma once

// Engine switches (environment variables beginning with "SONARO_") and the small
// per-run helpers every architecture's run uses: flash-attention overrides, thread
// counts and scheduler graph allocation with its size log.
//
// Switches in use, with the code that reads them:
//   SONARO_NO_FLASH, SONARO_FORCE_FLASH        apply_flash_overrides (every use)
//   SONARO_NO_MMAP, SONARO_NO_REPACK           weight placement (every load)
//   SONARO_BACKENDS                            allowed backend families (once per process)
//   SONARO_CPU_KERNELS                         the widest of ggml's CPU kernel sets to use
//                                              (cmake/ggml_cpu/cpu_kernels.h, once per process)
//   SONARO_NO_REPETITION_GUARD                 repetition guard (once per process)
//   SONARO_DUMP_DIR                            debug tensor dumps (once per process)
//   SONARO_PERF_DEBUG                          timing lines of batch runs and profiles (the
//                                              parakeet long-form scan per block, "ops": per node)
//   SONARO_PREFILL_CHUNK, SONARO_NO_GATE_UP_ALIAS,
//   SONARO_BATCH_CACHE_BYTES                   decoder-only language models
//   SONARO_CONV_DIRECT_PW / _NO_DIRECT_PW / _DIRECT_DW / _NO_DIRECT_DW  convolutions
//   SONARO_TEST_DEV_INIT_THROW, SONARO_TEST_METAL_NO_SIMDGROUP_MM,
//   SONARO_TEST_TEARDOWN_THROW                 fault injection in device setup and teardown
//   and the architectures' own switches (multi-talker, sortformer streaming,
//   moonshine_streaming encoder window, voxtral_realtime timing).

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace sonaro {

// The variable's value, or null when it is unset or empty.
const char *env_value(const char *name);
// True when the variable is set, non-empty and does not begin with the digit 0 (so
// "false" and "off" count as on).
bool env_flag(const char *name);

// SONARO_NO_FLASH turns both choices off, then SONARO_FORCE_FLASH turns both on.
void apply_flash_overrides(bool *first, bool *second);

// Processors in the process affinity mask; 0 when the mask cannot be read.
int affinity_processor_count();
// The processors available: the affinity count, else the hardware concurrency, at
// least 1.
int available_processor_count();

// `requested` when it lies between 1 and the processors available, else that count.
int default_thread_count(int requested);

// The default thread count of `logical` processors in the affinity mask that belong
// to `physical` cores: one thread per physical core (two threads of one core share its
// arithmetic units and only wait on each other at every barrier), one processor left
// to the desktop when the cores are all the processors there are and more than four,
// at most eight, at least one.
int default_threads_for(int logical, int physical);
// Physical cores among the processors of the affinity mask (os::affinity_cores); the
// logical count when the topology cannot be read.
int affinity_core_count();
// A session's configured thread count: `requested` when above 0, else
// default_threads_for the affinity mask. The size of the session's thread pool.
int configured_thread_count(int requested);
// The count a graph of the current run uses: configured_thread_count, at most the
// run's cap (see RunThreadCap) while a run is going on in this thread.
int session_thread_count(int requested);

// Sets n threads (n below 1: session_thread_count(n)), at most the run's cap, on every
// backend of the scheduler that offers "ggml_backend_set_n_threads". Returns the count
// used.
int set_backend_threads(ggml_backend_sched_t sched, int n);

// Threads for a run of `threads` on `processors` processors while `busy_elsewhere` of
// them are taken by other processes: the free processors, never over `threads`, as
// long as they are at least half of `threads` (rounded up). Every graph node then ends
// at a barrier that waits for its slowest worker, so no worker is given a processor
// that another busy program shares. With fewer free processors the processors are
// crowded and the workers claim their shares (set_crowded_processors): a worker taken
// off its processor between two shares holds nobody up, and each worker is one more
// claim on the processors beside the other programs, so the run keeps every thread up
// to one per processor (never under half of `threads`).
int contended_thread_count(int threads, int processors, int busy_elsewhere);
// Processors' worth of time `threads` runnable workers can expect while
// `busy_elsewhere` other busy tasks share the `processors` with them (every runnable
// task taking an equal part): processors x threads / (threads + busy_elsewhere),
// rounded to the nearest count, from 1 to `threads`.
int fair_processor_share(int threads, int processors, int busy_elsewhere);
// The time the processors `cpus` spent on other work than this process's, from two
// readings of the kernel's counters: /proc/stat (every processor's busy and idle time)
// and /proc/self/stat (this process's time, which its affinity mask keeps on those
// processors). Processors on the machine outside the mask do not count: a run pinned
// to some processors competes only with what runs on those.
struct ProcessorTicks {
  std::vector<int> cpus;   // the processors read
  uint64_t busy = 0;       // their time neither idle nor waiting on input/output
  uint64_t total = 0;      // all of their time
  uint64_t own = 0;        // this process's time (user and system)
  int64_t taken_ms = 0;    // when read
};
// The sums over `cpus` of the "cpuN" lines of a /proc/stat text and the user and system
// times of a /proc/<pid>/stat text; false when either text lacks what is needed (a
// processor of `cpus` without its line, say).
bool parse_processor_ticks(const std::string &proc_stat, const std::string &self_stat, ProcessorTicks &out);
// Processors' worth of time other work took from `later.cpus` between two readings:
// their busy time less this process's, as a part of all their time, times the count.
// Negative when the readings do not make a window (other processors, no time between).
double busy_elsewhere_between(const ProcessorTicks &earlier, const ProcessorTicks &later);

// Measures busy_elsewhere_between over a window of at least kMinWindowMs: each measure
// ends the window the previous one began, so a figure is the average of the time
// since the last measure, never one instant's count of runnable tasks. A measure too
// soon after the last gives the last figure (0 before the first window closes).
class CompetitionMeter {
 public:
  static constexpr int64_t kMinWindowMs = 200;
  using Read = bool (*)(const char *path, std::string &text);
  explicit CompetitionMeter(Read read);
  // Processors' worth of other work on `cpus` (rounded to the nearest count, 0 to the
  // count of `cpus`), read at `now_ms`.
  int measure(const std::vector<int> &cpus, int64_t now_ms);

 private:
  Read read_;
  bool have_base_ = false;
  ProcessorTicks base_;
  int last_ = 0;
};

// The processors of the calling thread's affinity mask.
std::vector<int> affinity_processors();
// Processors' worth of the affinity mask's processors that other processes kept busy
// lately (a CompetitionMeter of the process over /proc, the first window opened when
// the engine was loaded); 0 when it cannot be read.
int busy_processors_elsewhere();

// Milliseconds of the steady clock.
int64_t steady_now_ms();

// The cap a run of `session_threads` takes now: contended_thread_count of the
// session's configured count on the processors available. Also tells the worker
// pools whether those processors are crowded (set_crowded_processors) and, when they
// are, the decoding steps their fair share of them (set_crowded_step_threads).
int measure_thread_cap(int32_t session_threads);

// A cap measured at most once a period for one caller. A stream's feeds come every few
// milliseconds: measuring reads the processors' and the process's times from /proc,
// which costs more on each feed than the load moves between two of them.
class ThreadCapSample {
 public:
  static constexpr int64_t kPeriodMs = 1000;
  // The last measure while it is younger than kPeriodMs and was taken for the same
  // count, else a new one from `measure`.
  int get(int32_t session_threads, int64_t now_ms, int (*measure)(int32_t) = measure_thread_cap);
  // The next get measures afresh.
  void clear() { taken_ms_ = -1; }

 private:
  int cap_ = 0;
  int32_t threads_ = 0;
  int64_t taken_ms_ = -1;
};

// For the life of a run in the calling thread: caps every session thread count at
// contended_thread_count of the session's configured count, measured when the run
// begins (or taken from `sample`) and again, at the next graph, once the last measure
// is kRemeasureMs old, so a long run follows the other work on its processors rather
// than the moment it began. A run nested in another keeps the outer run's cap.
// Results of graphs do not depend on the thread count, so the cap changes only the
// time a run takes. `measure` and `now_ms` stand in for the system in tests.
class RunThreadCap {
 public:
  static constexpr int64_t kRemeasureMs = 1000;
  explicit RunThreadCap(int32_t session_threads, int (*measure)(int32_t) = measure_thread_cap,
                        int64_t (*now_ms)() = steady_now_ms);
  RunThreadCap(int32_t session_threads, ThreadCapSample &sample);
  ~RunThreadCap();
  RunThreadCap(const RunThreadCap &) = delete;
  RunThreadCap &operator=(const RunThreadCap &) = delete;
  // The cap in force in this thread; 0 outside a run.
  static int current();

  // The calling thread's run: its cap (0 outside a run) and how to measure it again.
  struct State {
    int cap = 0;
    int32_t session_threads = 0;
    int64_t measured_ms = 0;
    int (*measure)(int32_t) = nullptr;
    int64_t (*now_ms)() = nullptr;
  };

 private:
  State saved_;
};

// Makes the pages of host memory [data, data + bytes) resident in one request, so that
// the writes that follow meet no page faults (each one costly in a virtual machine,
// and serialised between threads). Where the system has no such request, nothing.
void make_resident(const void *data, size_t bytes);

// Allocates the graph on the scheduler. After a success, every backend whose compute
// buffer changed size since the last allocation on this scheduler (a new buffer) gets
// one level-4 line "<owner>@<line>: sched buffer <backend> -> <MB> MB [(extent N)]",
// and the new host buffers are made resident.
bool sched_alloc_logged(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *owner, int line,
                        int64_t extent);
// Forgets the buffer sizes recorded for a scheduler (a new one may have an old one's
// address): its first allocation then counts as new buffers.
void forget_sched_buffers(ggml_backend_sched_t sched);

}  // namespace sonaro
