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
  const auto write = [](const std::string &p) { parlivo::tools::build_parakeet(parlivo::tools::parakeet_tdt_0_6b_v2_desc()).write(p); };
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench("parakeet", "parakeet-tdt-0.6b-v2-shaped-Q8_0.gguf", write, argc, argv,
                                  {5.0, 10.0, 30.0}, open))
    return 1;
  const std::vector<double> &lengths = open.lengths;
  parlivo::bench::BenchModel &bench_model = open.model;
  sonaro_session *const session = bench_model.session;
  const uint64_t file_size = bench_model.file_size;
  parlivo::bench::warm_up(session, audio);
  for (double seconds : lengths) {
    // The best of three, as other processes share the machine.
    const parlivo::bench::BestRun r = parlivo::bench::best_run(session, audio(seconds));
    const double total = r.total, cpu = r.cpu;
    const sonaro_status st = r.status;
    const sonaro_timings &t = r.timings;
    const int tokens = r.tokens;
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
