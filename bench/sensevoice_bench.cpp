// Sensevoice on a file of sensevoice-small's shapes (Q8_0 matrices, random weights):
// load time; front-end, encoder and CTC times and the real-time factor at 5, 10 and
// 30 s of audio; a batch of eight 5 s utterances; peak resident memory beside the file
// size. The file is written on demand into the build folder by a child process.
// Arguments (all optional): the thread count (8), then the audio lengths in seconds.
// Each figure is the best of three runs, with its CPU time beside it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/sensevoice_file.h"
#include "platform/system.h"
#include "sonaro.h"


int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "sensevoice", "sensevoice-small-shaped-Q8_0.gguf",
          [](const std::string &part) {
            parlivo::tools::build_sensevoice(parlivo::tools::sensevoice_small_desc()).write(part);
          },
          argc, argv, {5.0, 10.0, 30.0}, open))
    return 1;
  const std::vector<double> &lengths = open.lengths;
  parlivo::bench::BenchModel &bm = open.model;
  sonaro_session *session = bm.session;
  const auto file_size = bm.file_size;
  parlivo::bench::warm_up(session, parlivo::bench::sweep_audio);
  for (double seconds : lengths) {
    const parlivo::bench::BestRun r = parlivo::bench::best_run(session, parlivo::bench::sweep_audio(seconds));
    const double best = r.total, cpu = r.cpu;
    const sonaro_status st = r.status;
    const sonaro_timings &t = r.timings;
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; front-end %.1f ms, encoder %.1f ms, "
                "CTC %.1f ms\n",
                seconds, static_cast<int>(st), best, cpu, best / seconds, t.mel_ms, t.encode_ms, t.decode_ms);
    std::fflush(stdout);
  }
  {
    std::vector<std::vector<float>> utts;
    for (int i = 0; i < 8; ++i) utts.push_back(parlivo::bench::sweep_audio(5.0));
    std::vector<const float *> ptr;
    std::vector<int> n;
    for (const auto &u : utts) {
      ptr.push_back(u.data());
      n.push_back(static_cast<int>(u.size()));
    }
    double best = 0, cpu = 0;
    sonaro_status st = SONARO_OK, last = SONARO_OK;
    parlivo::bench::best_of(
        3, [&] { last = sonaro_run_batch(session, ptr.data(), n.data(), 8, nullptr); },
        [&](double wall, double c) {
          best = wall;
          cpu = c;
          st = last;
        });
    std::printf("batch of 8 x 5 s: status %d, total %.3f s (CPU %.3f s), RTF %.4f\n", static_cast<int>(st), best, cpu,
                best / 40.0);
  }
  const long peak = parlivo::bench::peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  return 0;
}
