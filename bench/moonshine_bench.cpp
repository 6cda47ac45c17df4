// Moonshine on a file of the public release's shapes (width 288, 6 + 6 layers, Q8_0
// matrices, F16 stem, random encoder weights), 8 threads: load time, encoder time,
// per-token decode time, real-time factor for 5, 10 and 30 s of audio, and peak
// resident memory beside the file size and its budget. The file is written on demand
// into the build folder by a child process, so that writing it does not count towards
// the peak. Its decoder is scripted to stop after exactly 30 tokens. Arguments (all
// optional): the thread count, then the audio lengths in seconds. The CPU time of each
// run is printed beside its wall time, as other processes may share the machine.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_writer/moonshine_file.h"
#include "bench_support.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;
constexpr auto audio = parlivo::bench::sweep_audio;

constexpr int kTokens = 30;

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  std::vector<double> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  if (lengths.empty()) lengths = {5.0, 10.0, 30.0};
  const std::filesystem::path path = std::filesystem::path(PARLIVO_BINARY_DIR) / "moonshine-release-shaped-Q8_0.gguf";
  if (!parlivo::bench::ensure_model_file(path, [](const std::string &part) {
        parlivo::tools::build_moonshine(parlivo::tools::moonshine_release_desc(kTokens)).write(part);
      })) {
    std::fprintf(stderr, "moonshine bench: writing the model failed\n");
    return 1;
  }
  parlivo::bench::BenchModel bench_model;
  if (!parlivo::bench::open_bench_model(path, threads, 0, bench_model)) {
    std::fprintf(stderr, "moonshine bench: load failed\n");
    return 1;
  }
  sonaro_session *const session = bench_model.session;
  const uint64_t file_size = bench_model.file_size;
  {
    const std::vector<float> warm = audio(2.0);
    sonaro_run(session, warm.data(), static_cast<int>(warm.size()), nullptr);
  }
  for (double seconds : lengths) {
    // The best of three, as other processes share the machine.
    const std::vector<float> pcm = audio(seconds);
    double total = 1e30, cpu = 0;
    sonaro_status st = SONARO_OK;
    sonaro_timings t;
    sonaro_timings_default(&t);
    for (int rep = 0; rep < 3; ++rep) {
      const double r0 = now_s(), c0 = cpu_s();
      const sonaro_status s = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
      const double took = now_s() - r0;
      if (took < total) {
        total = took;
        cpu = cpu_s() - c0;
        st = s;
        sonaro_get_timings(session, &t);
      }
    }
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; encoder %.1f ms, decode %.1f ms "
                "(%.2f ms per token for %d tokens)\n",
                seconds, static_cast<int>(st), total, cpu, total / seconds, t.encode_ms, t.decode_ms,
                t.decode_ms / kTokens, kTokens);
    std::fflush(stdout);
  }
  const long peak = peak_rss_kb();
  const double budget = static_cast<double>(file_size) + std::max(0.25 * static_cast<double>(file_size), 64.0 * 1048576.0);
  std::printf("peak RSS %.1f MB = %.3f x file size (budget %.1f MB: file + max(a quarter of it, 64 MiB))\n",
              peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size), budget / 1048576.0);
  return 0;
}
