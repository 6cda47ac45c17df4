// gigaam on a file of gigaam-v3-e2e-rnnt's shapes (16 layers of width 768, an LSTM
// predictor of 320, Q8_0 matrices and F16 convolutions, random weights), 8 threads:
// load time; front-end, encoder and decode times and the real-time factor for 5, 10
// and 30 s of audio and 60 s encoded in windows; a batch of eight 5 s utterances; peak
// resident memory beside the file size. Targets: 10 s within 0.36 s with the decoder
// within 30 ms, 60 s within 2.7 s, peak memory within the file size + 100 MB at 10 s.
// The file is written on demand into the build folder by a child process. Arguments
// (all optional): the thread count, then the audio lengths in seconds.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/gigaam_file.h"
#include "platform/system.h"
#include "sonaro.h"

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  std::vector<double> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  if (lengths.empty()) lengths = {5.0, 10.0, 30.0, 60.0};
  const std::filesystem::path path = std::filesystem::path(PARLIVO_BINARY_DIR) / "gigaam-v3-e2e-rnnt-shaped-Q8_0.gguf";
  auto write = [](const std::string &to) { parlivo::tools::build_gigaam(parlivo::tools::gigaam_release_desc()).write(to); };
  if (!parlivo::bench::ensure_model_file(path, write)) {
    std::fprintf(stderr, "gigaam bench: writing the model failed\n");
    return 1;
  }
  parlivo::bench::BenchModel bench_model;
  if (!parlivo::bench::open_bench_model(path, threads, 0, bench_model)) {
    std::fprintf(stderr, "gigaam bench: load failed\n");
    return 1;
  }
  sonaro_session *const session = bench_model.session;
  {
    const std::vector<float> warm = parlivo::bench::sweep_audio(2.0);
    sonaro_run(session, warm.data(), static_cast<int>(warm.size()), nullptr);
  }
  // Peak memory at 10 s first, before longer recordings raise it.
  parlivo::bench::report_runs(session, {10.0}, 1);
  const long peak10 = parlivo::bench::peak_rss_kb();
  std::printf("peak RSS after 10 s %.1f MB = file size + %.1f MB\n", peak10 / 1024.0,
              (peak10 * 1024.0 - static_cast<double>(bench_model.file_size)) / 1048576.0);
  parlivo::bench::report_runs(session, lengths);
  parlivo::bench::report_batch(session, 8, 5.0);
  const long peak = parlivo::bench::peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0,
              peak * 1024.0 / static_cast<double>(bench_model.file_size));
  return 0;
}
