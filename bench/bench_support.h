#pragma once

// Pieces the model benchmarks share: clocks, peak resident memory, and a model file
// written on demand by a child process (so that writing it does not count towards the
// benchmark's own peak; the Windows build writes it in the benchmark itself: run it
// once more for the peak).

#include <immintrin.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_kernels.h"
#include "sonaro.h"

namespace parlivo::bench {

#if defined(_WIN32)
inline PROCESS_MEMORY_COUNTERS memory_counters() {
  PROCESS_MEMORY_COUNTERS c{};
  GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
  return c;
}
inline long peak_rss_kb() { return static_cast<long>(memory_counters().PeakWorkingSetSize / 1024); }
inline bool reset_peak_rss() { return false; }
// The working set; Windows does not split it into private and mapped pages here.
struct Resident {
  long anon_kb = -1, file_kb = -1;
};
inline Resident resident_now() { return Resident{static_cast<long>(memory_counters().WorkingSetSize / 1024), 0}; }
inline void print_resident(const char *when) {
  std::printf("resident %s: %.1f MB (working set); peak so far %.1f MB\n", when, resident_now().anon_kb / 1024.0,
              peak_rss_kb() / 1024.0);
  std::fflush(stdout);
}
#else
inline long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Starts the peak of resident memory afresh from the resident set now (Linux's
// clear_refs value 5): false where that cannot be done.
inline bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// The resident set now, split into anonymous memory (buffers, caches, copies) and
// pages of mapped files (weights used in place), in kB.
struct Resident {
  long anon_kb = -1, file_kb = -1;
};
inline Resident resident_now() {
  std::ifstream f("/proc/self/status");
  std::string line;
  Resident r;
  while (std::getline(f, line)) {
    if (line.rfind("RssAnon:", 0) == 0) r.anon_kb = std::stol(line.substr(8));
    if (line.rfind("RssFile:", 0) == 0) r.file_kb = std::stol(line.substr(8));
  }
  return r;
}
inline void print_resident(const char *when) {
  const Resident r = resident_now();
  std::printf("resident %s: %.1f MB anonymous + %.1f MB of mapped files; peak so far %.1f MB\n", when,
              r.anon_kb / 1024.0, r.file_kb / 1024.0, peak_rss_kb() / 1024.0);
  std::fflush(stdout);
}

#endif

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double cpu_s() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME &t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#endif
}


// The processor's FP32 multiply-add ceiling: `threads` threads at once (on the
// processors of the process's affinity mask), each running 12 independent chains of
// vector multiply-adds in registers. The best of three rounds of about 0.2 s.
__attribute__((target("avx2,fma"))) inline float fma_chains_256(uint64_t iters, float seed) {
  const __m256 m = _mm256_set1_ps(0.9999999f), c = _mm256_set1_ps(1e-7f);
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(seed + static_cast<float>(i));
  for (uint64_t n = 0; n < iters; ++n)
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
  __m256 sum = a[0];
  for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, a[i]);
  float out[8];
  _mm256_storeu_ps(out, sum);
  return out[0];
}
__attribute__((target("avx512f"))) inline float fma_chains_512(uint64_t iters, float seed) {
  const __m512 m = _mm512_set1_ps(0.9999999f), c = _mm512_set1_ps(1e-7f);
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(seed + static_cast<float>(i));
  for (uint64_t n = 0; n < iters; ++n)
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
  __m512 sum = a[0];
  for (int i = 1; i < 12; ++i) sum = _mm512_add_ps(sum, a[i]);
  float out[16];
  _mm512_storeu_ps(out, sum);
  return out[0];
}

// GFLOP/s of `threads` threads of `bits`-wide (256 or 512) multiply-adds; 0 where the
// processor lacks that width.
inline double fma_ceiling_gflops(int threads, int bits) {
  __builtin_cpu_init();
  if (bits == 512 ? !__builtin_cpu_supports("avx512f")
                  : !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")))
    return 0.0;
  auto chains = [bits](uint64_t iters) {
    return bits == 512 ? fma_chains_512(iters, 1.0f) : fma_chains_256(iters, 1.0f);
  };
  const double lanes = bits / 32.0, per_iter = 12 * lanes * 2;
  // Iterations for about 0.2 s on one thread.
  uint64_t iters = 1 << 16;
  for (;;) {
    const double t0 = now_s();
    volatile float sink = chains(iters);
    (void)sink;
    const double took = now_s() - t0;
    if (took > 0.02) {
      iters = static_cast<uint64_t>(static_cast<double>(iters) * 0.2 / took);
      break;
    }
    iters *= 4;
  }
  double best = 0.0;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
      team.emplace_back([&] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        volatile float sink = chains(iters);
        (void)sink;
      });
    while (ready.load() < threads) std::this_thread::yield();
    const double t0 = now_s();
    go.store(true, std::memory_order_release);
    for (std::thread &th : team) th.join();
    const double took = now_s() - t0;
    best = std::max(best, threads * static_cast<double>(iters) * per_iter / took / 1e9);
  }
  return best;
}

// The kernels in use and the FMA ceilings of `threads` threads, printed as one line;
// the ceiling at the width of those kernels in `ceiling` (256-bit for AVX2 and
// AVX-VNNI). SONARO_CPU_KERNELS=avx2 (make bench KERNELS=avx2) holds a run to the
// AVX2 kernels.
inline void print_kernels_and_ceiling(int threads, double &ceiling) {
  const std::string kernels = parlivo_cpu_kernels();
  const double c256 = fma_ceiling_gflops(threads, 256), c512 = fma_ceiling_gflops(threads, 512);
  ceiling = kernels == "avx512" || (kernels == "native" && __builtin_cpu_supports("avx512f")) ? c512 : c256;
  std::printf("kernels %s; FMA ceiling on %d threads: %.0f GFLOP/s (256-bit)", kernels.c_str(), threads, c256);
  if (c512 > 0) std::printf(", %.0f GFLOP/s (512-bit)", c512);
#if !defined(_WIN32)  // Windows keeps no load average
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf(" (load %.2f %.2f %.2f)", load[0], load[1], load[2]);
#endif
  std::printf("\n");
  std::fflush(stdout);
}

// FLOPs of a conformer layer (two feed-forward halves, relative-position attention,
// convolution module) over `t` frames of width `d`, feed-forward width `ff` and a
// depthwise kernel of `kernel` taps, counting each multiply-add as two.
inline double conformer_layer_flops(double t, double d, double ff, double kernel) {
  const double p = 2 * t - 1;
  const double halves = 2 * 2 * (2 * t * d * ff);
  const double proj = 4 * 2 * t * d * d + 2 * p * d * d;                   // q, k, v, out and positions
  const double scores = 2 * t * t * d + 2 * t * p * d + 2 * t * t * d;     // content, position, values
  const double conv = 2 * t * d * 2 * d + 2 * t * d * d + 2 * t * d * kernel;
  return halves + proj + scores + conv;
}

// Runs `run` `reps` times and calls `keep(wall seconds, CPU seconds)` after each run
// that was the fastest so far, while its results are still in place.
template <class Run, class Keep>
void best_of(int reps, Run &&run, Keep &&keep) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const double r0 = now_s(), c0 = cpu_s();
    run();
    const double took = now_s() - r0;
    if (took < best) {
      best = took;
      keep(took, cpu_s() - c0);
    }
  }
}

// BENCH_LOG=1 shows the engine's log (buffer sizes, weight placement) on stderr; a
// benchmark that reads the log through its own callback passes each line here.
inline bool echo_log_wanted() { return std::getenv("BENCH_LOG") != nullptr; }
inline void echo_log(const char *text) {
  if (echo_log_wanted()) std::fprintf(stderr, "%s\n", text);
}

// The decode phases of a single run of a decoder-only recogniser, from the
// "[profile_decode]" lines it logs under SONARO_PERF_DEBUG: the prefill's compute and
// the step loop's steps and compute per step.
struct DecodeProfile {
  double prefill_ms = 0, per_step_ms = 0;
  int steps = 0;
};
// Fills `out` from a log line holding the profile; false (out unchanged) for any other.
inline bool read_decode_profile(const char *text, DecodeProfile &out) {
  if (std::strstr(text, "[profile_decode]") == nullptr) return false;
  const char *p = std::strstr(text, "steps=");
  if (p) out.steps = std::atoi(p + 6);
  if ((p = std::strstr(text, "prefill_compute="))) out.prefill_ms = std::atof(p + 16);
  if ((p = std::strstr(text, " compute=")) && out.steps > 0) out.per_step_ms = std::atof(p + 9) / out.steps;
  return true;
}

// A model loaded from `path` with a session of `threads` threads; the load time in
// seconds. Prints the file's size and the load time; null members when either fails.
struct BenchModel {
  sonaro_model *model = nullptr;
  sonaro_session *session = nullptr;
  uint64_t file_size = 0;
  double load_s = 0;
  ~BenchModel() {
    if (session != nullptr) sonaro_session_free(session);
    if (model != nullptr) sonaro_model_free(model);
  }
};
inline bool open_bench_model(const std::filesystem::path &path, int threads, int32_t n_ctx, BenchModel &out) {
  out.file_size = std::filesystem::file_size(path);
  if (echo_log_wanted())
    sonaro_log_set([](int, const char *text, void *) { echo_log(text); }, nullptr);
  else
    sonaro_log_set(nullptr, nullptr);
  sonaro_init_backends_default();
  const double t0 = now_s();
  if (sonaro_model_load_file(path.string().c_str(), nullptr, &out.model) != SONARO_OK) return false;
  out.load_s = now_s() - t0;
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = threads;
  sp.n_ctx = n_ctx;
  if (sonaro_session_init(out.model, &sp, &out.session) != SONARO_OK) return false;
  std::printf("file %.1f MB (%llu bytes), load %.3f s, %d threads\n", out.file_size / 1048576.0,
              static_cast<unsigned long long>(out.file_size), out.load_s, threads);
  print_resident("after load");
  return true;
}

// A tone sweeping around 200 Hz at 16 kHz.
inline std::vector<float> sweep_audio(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200.0 + 50 * std::sin(i / 8000.0)) * i / 16000.0));
  return pcm;
}


// A recording of the given length in seconds at 16 kHz.
using AudioOf = std::function<std::vector<float>(double seconds)>;

// The fastest of `reps` runs on `pcm`: its status, wall and CPU seconds, the session's
// timings and the tokens of its result, read while they were in place.
struct BestRun {
  sonaro_status status = SONARO_OK;
  double total = 0, cpu = 0;
  sonaro_timings timings{};
  int tokens = 0;
};
inline BestRun best_run(sonaro_session *session, const std::vector<float> &pcm, int reps = 3) {
  BestRun r;
  sonaro_timings_default(&r.timings);
  sonaro_status last = SONARO_OK;
  best_of(
      reps, [&] { last = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr); },
      [&](double wall, double c) {
        r.total = wall;
        r.cpu = c;
        r.status = last;
        sonaro_get_timings(session, &r.timings);
        r.tokens = sonaro_n_tokens(session);
      });
  return r;
}

// For each length: the best of `reps` runs of the sweep (or of `audio`), printed with its status, wall
// and CPU time, real-time factor, the session's three timings and the tokens of the
// result (the decoder's workload).
inline void report_runs(sonaro_session *session, const std::vector<double> &lengths, int reps = 3,
                        const AudioOf &audio = sweep_audio) {
  for (double seconds : lengths) {
    const BestRun r = best_run(session, audio(seconds), reps);
    const sonaro_timings &t = r.timings;
    std::printf(
        "%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; front end %.1f ms, encoder %.1f ms, "
        "decode %.1f ms (%d tokens)\n",
        seconds, static_cast<int>(r.status), r.total, r.cpu, r.total / seconds, t.mel_ms, t.encode_ms, t.decode_ms,
        r.tokens);
    std::fflush(stdout);
  }
}

// A batch of `count` sweeps (or recordings of `audio`) of about `seconds` each, the
// best of two runs.
inline void report_batch(sonaro_session *session, int count, double seconds, const AudioOf &audio = sweep_audio) {
  std::vector<std::vector<float>> pcm;
  std::vector<const float *> ptr;
  std::vector<int> n;
  for (int i = 0; i < count; ++i) {
    pcm.push_back(audio(seconds + 0.01 * i));
    n.push_back(static_cast<int>(pcm.back().size()));
  }
  for (const auto &p : pcm) ptr.push_back(p.data());
  sonaro_status st = SONARO_OK;
  double total = 0, cpu = 0;
  best_of(
      2, [&] { st = sonaro_run_batch(session, ptr.data(), n.data(), count, nullptr); },
      [&](double wall, double c) { total = wall, cpu = c; });
  std::printf("batch of %d x %.0f s: status %d, total %.3f s (CPU %.3f s), RTF %.4f\n", count, seconds,
              static_cast<int>(st), total, cpu, total / (count * seconds));
}

// Writes `path` through `write` (given the temporary path) in a child process unless
// it exists; false when writing failed.
inline bool ensure_model_file(const std::filesystem::path &path, const std::function<void(const std::string &)> &write) {
  if (std::filesystem::exists(path)) return true;
  std::printf("writing %s ...\n", path.string().c_str());
  std::fflush(stdout);
#if defined(_WIN32)
  try {
    write(path.string() + ".part");
  } catch (...) {
    return false;
  }
#else
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      write(path.string() + ".part");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
#endif
  std::filesystem::rename(path.string() + ".part", path);
  return true;
}

// The opening every model benchmark shares: the thread count (the first argument,
// default 8) and the audio lengths in seconds (the arguments after it, else the
// `lengths` given); the file `file_name` of the build folder written through `write`
// unless it is there; `before_load` (what the runs read from the environment, say);
// then the model loaded with a session of that many threads and a decoder context of
// `n_ctx` (0: the model's own). false after a message naming `arch`.
struct BenchOpening {
  int threads = 8;
  std::vector<double> lengths;
  std::filesystem::path path;
  BenchModel model;
};
inline bool open_bench(const char *arch, const char *file_name, const std::function<void(const std::string &)> &write,
                       int argc, char **argv, std::vector<double> lengths, BenchOpening &out, int32_t n_ctx = 0,
                       const std::function<void()> &before_load = {}) {
  out.threads = argc > 1 ? std::atoi(argv[1]) : 8;
  if (argc > 2) lengths.clear();
  for (int i = 2; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  out.lengths = std::move(lengths);
  out.path = std::filesystem::path(PARLIVO_BINARY_DIR) / file_name;
  if (!ensure_model_file(out.path, write)) {
    std::fprintf(stderr, "%s bench: writing the model failed\n", arch);
    return false;
  }
  if (before_load) before_load();
  if (!open_bench_model(out.path, out.threads, n_ctx, out.model)) {
    std::fprintf(stderr, "%s bench: load failed\n", arch);
    return false;
  }
  return true;
}

// One run on 2 s of `audio` before the measured ones.
inline void warm_up(sonaro_session *session, const AudioOf &audio = sweep_audio) {
  const std::vector<float> warm = audio(2.0);
  sonaro_run(session, warm.data(), static_cast<int>(warm.size()), nullptr);
}

// A speech recogniser's figures on the sweep (or on `audio`): load, peak memory after
// 10 s, the single runs of `lengths` (or those of the arguments after the thread
// count), `after_runs` when given (a benchmark's own extra runs), then a batch of
// eight 5 s utterances.
inline int recogniser_bench(const char *arch, const char *file_name,
                            const std::function<void(const std::string &)> &write, std::vector<double> lengths,
                            int argc, char **argv, const AudioOf &audio = sweep_audio,
                            const std::function<void(sonaro_model *, sonaro_session *)> &after_runs = {}) {
  BenchOpening open;
  if (!open_bench(arch, file_name, write, argc, argv, std::move(lengths), open)) return 1;
  const BenchModel &bench_model = open.model;
  sonaro_session *const session = bench_model.session;
  warm_up(session, audio);
  // Peak memory at 10 s first, before longer recordings raise it.
  report_runs(session, {10.0}, 1, audio);
  const long peak10 = peak_rss_kb();
  std::printf("peak RSS after 10 s %.1f MB = file size + %.1f MB\n", peak10 / 1024.0,
              (peak10 * 1024.0 - static_cast<double>(bench_model.file_size)) / 1048576.0);
  report_runs(session, open.lengths, 3, audio);
  if (after_runs) after_runs(bench_model.model, session);
  report_batch(session, 8, 5.0, audio);
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0,
              peak * 1024.0 / static_cast<double>(bench_model.file_size));
  return 0;
}

}  // namespace parlivo::bench
