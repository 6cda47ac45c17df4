// funasr_nano on a file of fun-asr-nano-2512's shapes (Q8_0 matrices, random weights),
// 8 threads: load time; front-end, encoder, adaptor, prefill and per-token times; the
// real-time factor of 5, 10 and 30 s of audio with 30 output tokens; a batch of 8 x
// 10 s; and peak resident memory against the file size. The file (about 0.9 GB) is
// written on demand into the build folder by a child process and deleted at the end
// unless FUNASR_BENCH_KEEP is set. A random model never ends its output, so each run
// decodes to its budget; the times come from the run's own perf line
// (SONARO_PERF_DEBUG) and the figure for 30 tokens is front-end + encoder + adaptor +
// prefill + 30 x per-token. Arguments (optional): the thread count, then audio lengths
// in seconds.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/funasr_file.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

struct Perf {
  double fe = 0, enc = 0, adaptor = 0, prefill = 0, steps_ms = 0;
  int T_prompt = 0, steps = 0;
};
Perf g_perf;

void on_log(int level, const char *text, void *) {
  parlivo::bench::echo_log(text);
  if (level == 4 && std::strstr(text, "funasr_nano perf:") != nullptr) {
    std::sscanf(std::strstr(text, "front-end"),
                "front-end %lf ms, encoder %lf ms, adaptor %lf ms, prefill %lf ms (T_prompt=%d), steps %d in %lf ms",
                &g_perf.fe, &g_perf.enc, &g_perf.adaptor, &g_perf.prefill, &g_perf.T_prompt, &g_perf.steps,
                &g_perf.steps_ms);
    return;
  }
  if (level <= 2) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "funasr_nano", "fun-asr-nano-shaped-Q8_0.gguf",
          [](const std::string &part) {
            parlivo::tools::build_funasr(parlivo::tools::funasr_release_desc()).write(part);
          },
          argc, argv, {5.0, 10.0, 30.0}, open, 0, [] { setenv("SONARO_PERF_DEBUG", "1", 1); }))
    return 1;
  const std::vector<double> &lengths = open.lengths;
  const std::filesystem::path &path = open.path;
  parlivo::bench::BenchModel &bm = open.model;
  sonaro_log_set(on_log, nullptr);
  double one_10s = 0;
  for (double seconds : lengths) {
    const std::vector<float> pcm = parlivo::bench::sweep_audio(seconds);
    g_perf = Perf{};
    const double r0 = parlivo::bench::now_s();
    const sonaro_status st = sonaro_run(bm.session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    const double took = parlivo::bench::now_s() - r0;
    const double per_token = g_perf.steps > 0 ? g_perf.steps_ms / g_perf.steps : 0.0;
    const double with30 = (g_perf.fe + g_perf.enc + g_perf.adaptor + g_perf.prefill + 30 * per_token) / 1000.0;
    if (seconds == 10.0) one_10s = took;
    std::printf("%4.0f s audio: status %d, run %.3f s (%d steps); front-end %.1f ms, encoder %.1f ms, adaptor %.1f ms, "
                "prefill %.1f ms (%d rows), %.2f ms per token; with 30 tokens %.3f s, RTF %.3f\n",
                seconds, static_cast<int>(st), took, g_perf.steps, g_perf.fe, g_perf.enc, g_perf.adaptor,
                g_perf.prefill, g_perf.T_prompt, per_token, with30, with30 / seconds);
    parlivo::bench::print_resident("after the run");
    std::fflush(stdout);
  }
  {
    const std::vector<float> pcm = parlivo::bench::sweep_audio(10.0);
    std::vector<const float *> batch(8, pcm.data());
    std::vector<int> counts(8, static_cast<int>(pcm.size()));
    const double b0 = parlivo::bench::now_s();
    const sonaro_status st = sonaro_run_batch(bm.session, batch.data(), counts.data(), 8, nullptr);
    const double took = parlivo::bench::now_s() - b0;
    std::printf("batch of 8 x 10 s: status %d, %.3f s to the budget (%.2f x one utterance to the budget)\n",
                static_cast<int>(st), took, one_10s > 0 ? took / one_10s : 0.0);
    parlivo::bench::print_resident("after the batch");
  }
  const long peak = parlivo::bench::peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0,
              peak * 1024.0 / static_cast<double>(bm.file_size));
  if (std::getenv("FUNASR_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  return 0;
}
