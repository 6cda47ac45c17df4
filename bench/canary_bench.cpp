// Canary on a file of canary-1b-v2's shapes (Q8_0 matrices, random weights), 8 threads:
// load time, encoder time, per-token decode time, real-time factor for 5, 10, 30 and
// 60 s of audio, and peak resident memory. Per length the stages (front-end, encoder,
// decoder) are printed, with the encoder's cost per second of audio relative to the
// shortest length (1.00 = linear in the length). The file is written on demand into the build
// folder by a child process, so that writing it does not count towards the peak.
// Each run decodes exactly 30 tokens: the session's context leaves room for the
// prompt and 30 more positions. Arguments (all optional): the thread count, then the
// audio lengths in seconds. The CPU time of each run is printed beside its wall time,
// as other processes may share the machine.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/canary_file.h"
#if !defined(_WIN32)
#include "platform/system.h"
#endif
#include "sonaro.h"

namespace {

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

using audio_fn = std::vector<float> (*)(double);
constexpr audio_fn audio = parlivo::bench::sweep_audio;

}  // namespace

int main(int argc, char **argv) {
#if !defined(_WIN32)
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
#endif
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "canary", "canary-1b-v2-shaped-Q8_0.gguf",
          [](const std::string &part) {
            parlivo::tools::build_canary(parlivo::tools::canary_1b_v2_desc()).write(part);
          },
          argc, argv, {5.0, 10.0, 30.0, 60.0}, open, 9 + 30))
    return 1;
  const std::vector<double> &lengths = open.lengths;
  parlivo::bench::BenchModel &bm = open.model;
  sonaro_session *session = bm.session;
  const auto file_size = bm.file_size;
  // One warm-up run, then the measured ones.
  parlivo::bench::warm_up(session, audio);
  double enc_per_s0 = 0;
  for (double seconds : lengths) {
    // The best of three, as other processes share the machine.
    const parlivo::bench::BestRun r = parlivo::bench::best_run(session, audio(seconds));
    const double total = r.total, cpu = r.cpu;
    const sonaro_status st = r.status;
    const sonaro_timings &t = r.timings;
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; mel %.1f ms, encoder %.1f ms, "
                "decode %.1f ms (%.2f ms per token for 30 tokens)\n",
                seconds, static_cast<int>(st), total, cpu, total / seconds, t.mel_ms, t.encode_ms, t.decode_ms,
                t.decode_ms / 30.0);
    if (enc_per_s0 <= 0) enc_per_s0 = t.encode_ms / seconds;
    std::printf("       encoder %.1f ms per second of audio = %.2f x the shortest length's\n", t.encode_ms / seconds,
                t.encode_ms / seconds / enc_per_s0);
    std::fflush(stdout);
  }
  std::printf("targets: encoder <= 0.7 x 373 / 806 / 2481 / 5207 ms at 5 / 10 / 30 / 60 s and within 1.10 of linear; "
              "10 s + 30 tokens <= 0.6 s; decode <= 5 ms per token; peak <= 1.25 x file size\n");
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  return 0;
}
