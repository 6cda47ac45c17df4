// Recognition while other programs keep the processors busy: canary on a file of
// canary-1b-v2's shapes (10 s of audio and 30 decoded tokens) and ecapa_tdnn language
// identification of 10 s, each on 8 threads, first on an otherwise idle machine and
// then beside 4 and beside 8 busy processes of the same priority. The busy processes
// are children of the benchmark: each spins until it is stopped at the end of its
// round, and dies with the benchmark. Each figure is the best of the round's runs;
// the ratio to the idle figure is what the dictation user feels. Beside it stand the
// processor time the run took (workers that wait by spinning make it grow) and, for
// canary, its stages, which show whether the encoder or the decoding steps lose. Targets: beside 4
// busy processes at most 2.5 x the idle time, beside 8 at most 4 x.
// Arguments (optional): the thread count (8), then the runs per round (3).

#if !defined(_WIN32)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ecapa_writer/ecapa_file.h"
#include "model_writer/canary_file.h"
#include "bench_support.h"
#include "sonaro.h"

namespace {

using parlivo::bench::now_s;

std::vector<float> audio(double seconds) { return parlivo::bench::sweep_audio(seconds); }

// Busy processes, stopped (and reaped) when the object goes.
#if defined(_WIN32)
// On Windows each is this program started again with "--spin", in a job that ends
// them all when the benchmark's handle to it closes (also when the benchmark dies).
class Busy {
 public:
  explicit Busy(int n) {
    if (n <= 0) return;
    job_ = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    for (int i = 0; i < n; ++i) {
      std::wstring command = L"\"" + std::wstring(self) + L"\" --spin";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
        continue;
      AssignProcessToJobObject(job_, pi.hProcess);
      ResumeThread(pi.hThread);
      CloseHandle(pi.hThread);
      processes_.push_back(pi.hProcess);
    }
  }
  ~Busy() {
    for (HANDLE p : processes_) TerminateProcess(p, 0);
    for (HANDLE p : processes_) {
      WaitForSingleObject(p, INFINITE);
      CloseHandle(p);
    }
    if (job_ != nullptr) CloseHandle(job_);
  }
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;

 private:
  HANDLE job_ = nullptr;
  std::vector<HANDLE> processes_;
};
#else
class Busy {
 public:
  explicit Busy(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(1800);  // never outlives a forgotten benchmark by long
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Busy() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;

 private:
  std::vector<pid_t> pids_;
};
#endif

// The best of `runs` calls of `once` beside `busy` spinning processes: its wall time,
// the processor time this process spent on it (user + system: what waiting workers
// burn shows here) and `detail`'s account of it (the stages), read right after it.
struct Best {
  double wall = -1, cpu = 0;
  std::string detail;
};
Best best_of(int runs, int busy, const std::function<bool()> &once, const std::function<std::string()> &detail) {
  Busy load(busy);
  Best best;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_s(), c0 = parlivo::bench::cpu_s();
    if (!once()) return Best{};
    const double wall = now_s() - t0;
    if (best.wall < 0 || wall < best.wall) {
      best.wall = wall;
      best.cpu = parlivo::bench::cpu_s() - c0;
      best.detail = detail ? detail() : std::string();
    }
  }
  return best;
}

void report(const char *what, int threads, const std::function<bool()> &once, int runs,
            const std::function<std::string()> &detail = nullptr) {
  once();  // warm-up
  const Best idle = best_of(runs, 0, once, detail);
  std::printf("%s, %d threads: idle %.3f s (CPU %.3f s)%s\n", what, threads, idle.wall, idle.cpu, idle.detail.c_str());
  std::fflush(stdout);
  const struct {
    int busy;
    double target;
  } rounds[] = {{4, 2.5}, {8, 4.0}};
  for (const auto &r : rounds) {
    const Best t = best_of(runs, r.busy, once, detail);
    std::printf("%s, %d threads, beside %d busy processes: %.3f s = %.2f x idle (target <= %.1f x), CPU %.3f s%s\n",
                what, threads, r.busy, t.wall, t.wall / idle.wall, r.target, t.cpu, t.detail.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
  if (argc > 1 && std::string(argv[1]) == "--spin") {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
  }
#endif
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  sonaro_log_set(nullptr, nullptr);
  sonaro_init_backends_default();
  const std::filesystem::path dir(PARLIVO_BINARY_DIR);

  // Canary: the same file as the canary benchmark's.
  const std::filesystem::path canary = dir / "canary-1b-v2-shaped-Q8_0.gguf";
  if (!parlivo::bench::ensure_model_file(canary, [](const std::string &p) {
        parlivo::tools::build_canary(parlivo::tools::canary_1b_v2_desc()).write(p);
      })) {
    std::fprintf(stderr, "contention bench: writing the canary model failed\n");
    return 1;
  }
  sonaro_model *model = nullptr;
  if (sonaro_model_load_file(canary.string().c_str(), nullptr, &model) != SONARO_OK) return 1;
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = threads;
  sp.n_ctx = 9 + 30;  // the prompt and exactly 30 decoded tokens
  sonaro_session *session = nullptr;
  if (sonaro_session_init(model, &sp, &session) != SONARO_OK) return 1;
  const std::vector<float> ten = audio(10.0);
  report("canary 10 s + 30 tokens", threads, [&] {
    const sonaro_status st = sonaro_run(session, ten.data(), static_cast<int>(ten.size()), nullptr);
    return st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED;
  }, runs, [&] {
    sonaro_timings t;
    sonaro_timings_default(&t);
    sonaro_get_timings(session, &t);
    char line[160];
    std::snprintf(line, sizeof line, "; front end %.1f ms, encoder %.1f ms, decode %.1f ms", t.mel_ms, t.encode_ms,
                  t.decode_ms);
    return std::string(line);
  });
  sonaro_session_free(session);
  sonaro_model_free(model);

  // Language identification: the same file as the ecapa benchmark's.
  const std::filesystem::path ecapa = dir / "ecapa_voxlingua107.gguf";
  if (!parlivo::bench::ensure_model_file(ecapa, [](const std::string &p) {
        parlivo::tools::EcapaFile(parlivo::tools::ecapa_voxlingua107_desc()).write(p);
      })) {
    std::fprintf(stderr, "contention bench: writing the ecapa model failed\n");
    return 1;
  }
  if (sonaro_model_load_file(ecapa.string().c_str(), nullptr, &model) != SONARO_OK) return 1;
  sonaro_langid_session_params lp;
  sonaro_langid_session_params_default(&lp);
  lp.n_threads = threads;
  sonaro_langid_session *lid = nullptr;
  if (sonaro_langid_session_init(model, &lp, &lid) != SONARO_OK) return 1;
  report("ecapa_tdnn 10 s language identification", threads, [&] {
    sonaro_langid_params p;
    sonaro_langid_params_default(&p);
    return sonaro_langid_run(lid, ten.data(), static_cast<int>(ten.size()), &p) == SONARO_OK;
  }, runs);
  sonaro_langid_session_free(lid);
  sonaro_model_free(model);
  return 0;
}
