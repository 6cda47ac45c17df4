// granite_speech on a file of the 2b release's shapes (a 16-layer encoder of width
// 1024, a two-layer query transformer, a 40-layer decoder of width 2048 with 32/8
// heads, Q8_0 matrices, random weights), 8 threads: load time; for 5, 10 and 30 s of
// audio the front-end, encoder-with-projector and decoder times, the tokens decoded,
// the time per token (prefill included) and the real-time factor those give for a
// 30-token answer; a batch of 8 x 10 s; peak resident memory beside the file size.
// The file is written on demand into the build folder by a child process, so that
// writing it does not count towards the peak. Arguments (all optional): the thread
// count, then the audio lengths in seconds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/granite_speech_file.h"
#include "platform/system.h"
#include "sonaro.h"

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  std::vector<double> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  if (lengths.empty()) lengths = {5.0, 10.0, 30.0};
  const std::filesystem::path path =
      std::filesystem::path(PARLIVO_BINARY_DIR) / "granite-speech-4.1-2b-shaped-Q8_0.gguf";
  auto write = [](const std::string &to) {
    parlivo::tools::build_granite_speech(parlivo::tools::granite_speech_release_desc()).write(to);
  };
  if (!parlivo::bench::ensure_model_file(path, write)) {
    std::fprintf(stderr, "granite_speech bench: writing the model failed\n");
    return 1;
  }
  parlivo::bench::BenchModel bench_model;
  if (!parlivo::bench::open_bench_model(path, threads, 0, bench_model)) {
    std::fprintf(stderr, "granite_speech bench: load failed\n");
    return 1;
  }
  sonaro_session *const session = bench_model.session;
  {
    const std::vector<float> warm = parlivo::bench::sweep_audio(2.0);
    sonaro_run(session, warm.data(), static_cast<int>(warm.size()), nullptr);
  }
  for (double seconds : lengths) {
    const std::vector<float> pcm = parlivo::bench::sweep_audio(seconds);
    double total = 1e30, cpu = 0;
    sonaro_status st = SONARO_OK;
    sonaro_timings t;
    sonaro_timings_default(&t);
    int32_t tokens = 1;
    for (int rep = 0; rep < 2; ++rep) {
      const double r0 = now_s(), c0 = cpu_s();
      const sonaro_status s = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
      const double took = now_s() - r0;
      if (took < total) {
        total = took;
        cpu = cpu_s() - c0;
        st = s;
        sonaro_get_timings(session, &t);
        const char *raw = sonaro_raw_text(session);
        tokens = std::max<int32_t>(1, sonaro_tokenize(bench_model.model, raw != nullptr ? raw : "", nullptr, 0) * -1);
      }
    }
    const double per_token = t.decode_ms / tokens;
    const double rtf30 = (t.mel_ms + t.encode_ms + 30.0 * per_token) / (seconds * 1000.0);
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s); front end %.1f ms, encoder+projector %.1f ms, "
                "decoder %.1f ms for %d tokens (%.1f ms/token, prefill included); RTF for 30 tokens %.3f\n",
                seconds, static_cast<int>(st), total, cpu, t.mel_ms, t.encode_ms, t.decode_ms, tokens, per_token,
                rtf30);
    std::fflush(stdout);
  }
  parlivo::bench::report_batch(session, 8, 10.0);
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(bench_model.file_size));
  return 0;
}
