// canary_qwen on a file of canary-qwen-2.5b's shapes (Q8_0 matrices, F16 convolutions,
// random weights), 8 threads: load time; encoder, prefill and per-token times; the
// real-time factor of 5, 10 and 30 s of audio with 30 output tokens; a batch of 8 x
// 10 s; and peak resident memory against the file size. The file (about 2.8 GB) is
// written on demand into the build folder by a child process and deleted at the end
// unless CANARY_QWEN_BENCH_KEEP is set. A random model never ends its output, so each
// run decodes to its budget; the prefill and per-token times come from the run's own
// profile lines (SONARO_PERF_DEBUG) and the figure for 30 tokens is mel + encoder +
// prefill + 30 x per-token. Arguments (optional): the thread count, then audio
// lengths in s.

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

#include "model_writer/canary_qwen_file.h"
#include "bench_support.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;
constexpr auto audio = parlivo::bench::sweep_audio;

// The decode phases of the last run.
parlivo::bench::DecodeProfile g_decode;

void on_log(int level, const char *text, void *) {
  parlivo::bench::echo_log(text);
  if (level == 4) parlivo::bench::read_decode_profile(text, g_decode);
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "canary_qwen", "canary-qwen-shaped-Q8_0.gguf",
          [](const std::string &part) {
            parlivo::tools::build_canary_qwen(parlivo::tools::canary_qwen_release_desc()).write(part);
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
  double one_10s = 0;
  for (double seconds : lengths) {
    const std::vector<float> pcm = audio(seconds);
    const double r0 = now_s();
    const sonaro_status st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    const double took = now_s() - r0;
    sonaro_timings t;
    sonaro_timings_default(&t);
    sonaro_get_timings(session, &t);
    const double with30 = (t.mel_ms + t.encode_ms + g_decode.prefill_ms + 30 * g_decode.per_step_ms) / 1000.0;
    if (seconds == 10.0) one_10s = with30;
    std::printf("%4.0f s audio: status %d, run %.3f s (%d steps); mel %.1f ms, encoder %.1f ms, prefill %.1f ms, "
                "%.2f ms per token; with 30 tokens %.3f s, RTF %.3f\n",
                seconds, static_cast<int>(st), took, g_decode.steps, t.mel_ms, t.encode_ms, g_decode.prefill_ms,
                g_decode.per_step_ms, with30, with30 / seconds);
    std::fflush(stdout);
  }
  {
    const std::vector<float> pcm = audio(10.0);
    std::vector<const float *> batch(8, pcm.data());
    std::vector<int> counts(8, static_cast<int>(pcm.size()));
    const double b0 = now_s();
    const sonaro_status st = sonaro_run_batch(session, batch.data(), counts.data(), 8, nullptr);
    const double took = now_s() - b0;
    std::printf("batch of 8 x 10 s: status %d, %.3f s to the budget (%.2f x one utterance to the budget)\n",
                static_cast<int>(st), took, one_10s > 0 ? took / one_10s : 0.0);
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  if (std::getenv("CANARY_QWEN_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  return 0;
}
