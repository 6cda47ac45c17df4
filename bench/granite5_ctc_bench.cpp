// granite_speech5_ctc on a file of granite-speech-5.0-470m-turboctc's shapes (Q8_0
// matrices, random weights), 8 threads: load time; front-end, encoder and decode times
// and the real-time factor for 5, 10 and 30 s of audio; a batch of eight 5 s
// utterances; peak resident memory beside the file size. The file is written on demand
// into the build folder by a child process, so that writing it does not count towards
// the peak. Arguments (all optional): the thread count, then the audio lengths in
// seconds. The CPU time of each run is printed beside its wall time, as other
// processes may share the machine.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model_writer/granite5_file.h"
#include "platform/system.h"
#include "bench_support.h"
#include "sonaro.h"

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  auto write = [](const std::string &to) {
    parlivo::tools::build_granite5(parlivo::tools::granite5_release_desc()).write(to);
  };
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench("granite5_ctc", "granite-speech-5.0-470m-turboctc-shaped-Q8_0.gguf", write, argc,
                                  argv, {5.0, 10.0, 30.0}, open))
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
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; front end %.1f ms, encoder %.1f ms, "
                "decode %.1f ms\n",
                seconds, static_cast<int>(st), total, cpu, total / seconds, t.mel_ms, t.encode_ms, t.decode_ms);
    std::fflush(stdout);
    parlivo::bench::print_resident("after it");
  }
  {
    std::vector<std::vector<float>> pcm;
    std::vector<const float *> ptr;
    std::vector<int> n;
    for (int i = 0; i < 8; ++i) {
      pcm.push_back(parlivo::bench::sweep_audio(5.0 + 0.01 * i));
      n.push_back(static_cast<int>(pcm.back().size()));
    }
    for (const auto &p : pcm) ptr.push_back(p.data());
    double total = 1e30, cpu = 0;
    sonaro_status st = SONARO_OK;
    for (int rep = 0; rep < 2; ++rep) {
      const double r0 = now_s(), c0 = cpu_s();
      const sonaro_status s = sonaro_run_batch(session, ptr.data(), n.data(), 8, nullptr);
      const double took = now_s() - r0;
      if (took < total) total = took, cpu = cpu_s() - c0, st = s;
    }
    std::printf("batch of 8 x 5 s: status %d, total %.3f s (CPU %.3f s), RTF %.4f\n", static_cast<int>(st), total,
                cpu, total / 40.0);
    parlivo::bench::print_resident("after the batch");
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  return 0;
}
