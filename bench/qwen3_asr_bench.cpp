// qwen3_asr on a file of the public release's shapes (Q8_0 matrices, random weights),
// 8 threads: load time; encoder, prefill and per-token times; the real-time factor of
// 5, 10 and 30 s of audio with 30 output tokens; a batch of 8 x 10 s; and peak
// resident memory against the file size. The file (about 2.2 GB) is written on demand
// into the build folder by a child process and deleted at the end unless
// QWEN3_BENCH_KEEP is set. A random model never ends its output, so each run decodes
// to its budget; the per-token time comes from the run's own step loop
// (SONARO_PERF_DEBUG) and the figure for 30 tokens is mel + encoder + prefill +
// 30 x per-token. Arguments (optional): the thread count, then audio lengths in s.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_writer/qwen3_file.h"
#include "bench_support.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;
constexpr auto audio = parlivo::bench::sweep_audio;

// The figures of the last perf breakdown the run logged.
struct Perf {
  double mel = 0, enc = 0, prefill = 0, per_step = 0;
  int steps = 0;
};
Perf g_perf;
// The batch's phases from its own profile line: front-ends and encoder, the batched
// prefill, and the step loop.
struct BatchPerf {
  double enc = 0, prefill = 0, per_step = 0;
  int steps = 0;
};
BatchPerf g_batch;

void on_log(int level, const char *text, void *) {
  parlivo::bench::echo_log(text);
  if (level == 4 && std::strstr(text, "qwen3_asr run_batch:") != nullptr) {
    const char *p = std::strstr(text, "steps=");
    if (p) g_batch.steps = std::atoi(p + 6);
    if ((p = std::strstr(text, "enc_pass="))) g_batch.enc = std::atof(p + 9);
    if ((p = std::strstr(text, "prefill_pass="))) g_batch.prefill = std::atof(p + 13);
    if ((p = std::strstr(text, "step_loop="))) {
      double loop = 0;
      std::sscanf(p, "step_loop=%lfms (%lf", &loop, &g_batch.per_step);
    }
    return;
  }
  if (level != 4 || std::strstr(text, "qwen3_asr perf breakdown") == nullptr) return;
  const char *p = std::strstr(text, "mel ");
  if (p) g_perf.mel = std::atof(p + 4);
  if ((p = std::strstr(text, "enc_compute"))) g_perf.enc = std::atof(p + 11);
  if ((p = std::strstr(text, "prefill_compute"))) g_perf.prefill = std::atof(p + 15);
  if ((p = std::strstr(text, "step_loop"))) {
    double loop = 0;
    std::sscanf(p, "step_loop %lf ms (%d steps, %lf", &loop, &g_perf.steps, &g_perf.per_step);
  }
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "qwen3_asr", "qwen3-asr-shaped-Q8_0.gguf",
          [](const std::string &part) {
            parlivo::tools::build_qwen3(parlivo::tools::qwen3_release_desc()).write(part);
          },
          argc, argv, {5.0, 10.0, 30.0}, open, 0, [] { setenv("SONARO_PERF_DEBUG", "1", 1); }))
    return 1;
  const std::vector<double> &lengths = open.lengths;
  const std::filesystem::path &path = open.path;
  parlivo::bench::BenchModel &bench_model = open.model;
  // The runs' profile lines are read from the log.
  sonaro_log_set(on_log, nullptr);
  sonaro_session *const session = bench_model.session;
  const auto file_size = bench_model.file_size;
  double one_10s = 0, one_10s_budget = 0;
  for (double seconds : lengths) {
    const std::vector<float> pcm = audio(seconds);
    const double r0 = now_s();
    const sonaro_status st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    const double took = now_s() - r0;
    const double with30 = (g_perf.mel + g_perf.enc + g_perf.prefill + 30 * g_perf.per_step) / 1000.0;
    if (seconds == 10.0) {
      one_10s = with30;
      one_10s_budget = took;
    }
    std::printf("%4.0f s audio: status %d, run %.3f s (%d steps); mel %.1f ms, encoder %.1f ms, prefill %.1f ms, "
                "%.2f ms per token; with 30 tokens %.3f s, RTF %.3f\n",
                seconds, static_cast<int>(st), took, g_perf.steps, g_perf.mel, g_perf.enc, g_perf.prefill,
                g_perf.per_step, with30, with30 / seconds);
    parlivo::bench::print_resident("after the run");
  }
  {
    const std::vector<float> pcm = audio(10.0);
    std::vector<const float *> batch(8, pcm.data());
    std::vector<int> counts(8, static_cast<int>(pcm.size()));
    const double b0 = now_s();
    const sonaro_status st = sonaro_run_batch(session, batch.data(), counts.data(), 8, nullptr);
    const double took = now_s() - b0;
    // Like with like: the batch to the budget against one run to the budget, and the
    // batch's phases with 30 steps against one run's with 30 tokens.
    const double batch30 = (g_batch.enc + g_batch.prefill + 30 * g_batch.per_step) / 1000.0;
    std::printf("batch of 8 x 10 s: status %d, %.3f s to the budget (%d steps; %.2f x one utterance to the budget, "
                "%.3f s)\n",
                static_cast<int>(st), took, g_batch.steps, one_10s_budget > 0 ? took / one_10s_budget : 0.0,
                one_10s_budget);
    std::printf("batch of 8 x 10 s with 30 tokens: %.3f s (front-ends and encoder %.1f ms, prefill %.1f ms, %.2f ms per "
                "step) = %.2f x one utterance with 30 tokens (%.3f s)\n",
                batch30, g_batch.enc, g_batch.prefill, g_batch.per_step, one_10s > 0 ? batch30 / one_10s : 0.0,
                one_10s);
    parlivo::bench::print_resident("after the batch");
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  if (std::getenv("QWEN3_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  return 0;
}
