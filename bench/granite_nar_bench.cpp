// granite_speech_nar on a file of the release shapes (16 encoder layers, a two-layer
// projector, a 40-layer decoder of width 2048, Q8_0 matrices, random weights), 8
// threads: load time; front-end, encoder, projector and decoder-pass times and the
// real-time factor for 5, 10 and 30 s of audio; peak resident memory beside the file
// size. The projector's time is what the run takes beyond the three timed stages. The
// file is written on demand into the build folder by a child process, so that writing
// it does not count towards the peak. Arguments (all optional): the thread count, then
// the audio lengths in seconds. The CPU time of each run is printed beside its wall
// time, as other processes may share the machine.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model_writer/granite_nar_file.h"
#include "platform/system.h"
#include "bench_support.h"
#include "sonaro.h"

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  auto write = [](const std::string &to) {
    parlivo::tools::build_granite_nar(parlivo::tools::granite_nar_release_desc()).write(to);
  };
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench("granite_nar", "granite-speech-nar-shaped-Q8_0.gguf", write, argc, argv,
                                  {5.0, 10.0, 30.0}, open))
    return 1;
  const std::vector<double> &lengths = open.lengths;
  parlivo::bench::BenchModel &bench_model = open.model;
  sonaro_session *const session = bench_model.session;
  const uint64_t file_size = bench_model.file_size;
  parlivo::bench::warm_up(session, parlivo::bench::sweep_audio);
  for (double seconds : lengths) {
    // The best of three, as other processes share the machine.
    const parlivo::bench::BestRun r = parlivo::bench::best_run(session, parlivo::bench::sweep_audio(seconds));
    const double total = r.total, cpu = r.cpu;
    const sonaro_status st = r.status;
    const sonaro_timings &t = r.timings;
    const double rest_ms = total * 1000.0 - t.mel_ms - t.encode_ms - t.decode_ms;
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; front end %.1f ms, encoder %.1f ms, "
                "projector and the rest %.1f ms, decoder pass %.1f ms\n",
                seconds, static_cast<int>(st), total, cpu, total / seconds, t.mel_ms, t.encode_ms, rest_ms,
                t.decode_ms);
    std::fflush(stdout);
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  return 0;
}
