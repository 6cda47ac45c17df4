// Parakeet on a file of tdt-0.6b-v2's shapes (Q8_0 matrices, F16 convolutions, random
// weights), 8 threads: load time, encoder time, decode time in total and per emitted
// token, real-time factor for 5, 10 and 30 s of audio, and peak resident memory
// against the file size. The file is written on demand into the build folder by a
// child process, so that writing it does not count towards the peak. Arguments (all
// optional): the thread count, then the audio lengths in seconds. The CPU time of each
// run is printed beside its wall time, as other processes may share the machine.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model_writer/parakeet_file.h"
#include "platform/system.h"
#include "sonaro.h"
#include "bench_support.h"

constexpr auto audio = parlivo::bench::sweep_audio;
using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  std::vector<double> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  if (lengths.empty()) lengths = {5.0, 10.0, 30.0};
  const std::filesystem::path path = std::filesystem::path(PARLIVO_BINARY_DIR) / "parakeet-tdt-0.6b-v2-shaped-Q8_0.gguf";
  const auto write = [](const std::string &p) { parlivo::tools::build_parakeet(parlivo::tools::parakeet_tdt_0_6b_v2_desc()).write(p); };
  if (!parlivo::bench::ensure_model_file(path, write)) {
    std::fprintf(stderr, "parakeet bench: writing the model failed\n");
    return 1;
  }
  parlivo::bench::BenchModel bench_model;
  if (!parlivo::bench::open_bench_model(path, threads, 0, bench_model)) {
    std::fprintf(stderr, "parakeet bench: load failed\n");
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
    int tokens = 0;
    for (int rep = 0; rep < 3; ++rep) {
      const double r0 = now_s(), c0 = cpu_s();
      const sonaro_status s = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
      const double took = now_s() - r0;
      if (took < total) {
        total = took;
        cpu = cpu_s() - c0;
        st = s;
        sonaro_get_timings(session, &t);
        tokens = sonaro_n_tokens(session);
      }
    }
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; mel %.1f ms, encoder %.1f ms, "
                "decode %.1f ms for %d tokens (%.2f ms per token)\n",
                seconds, static_cast<int>(st), total, cpu, total / seconds, t.mel_ms, t.encode_ms, t.decode_ms, tokens,
                tokens > 0 ? t.decode_ms / tokens : 0.0);
    std::fflush(stdout);
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size (target 1.25 x file + 151 MB = %.1f MB)\n", peak / 1024.0,
              peak * 1024.0 / static_cast<double>(file_size), 1.25 * file_size / 1048576.0 + 151.0);
  return 0;
}
