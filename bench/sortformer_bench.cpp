// Sortformer on a file of diar_streaming_sortformer_4spk-v2.1's shapes (Q8_0
// matrices, F16 convolutions, random weights), 8 threads: for latency presets 1 to 3
// (very high, high, low), the diarization of 60 s and of 10 minutes with the time per
// chunk, the real-time factor and the peak resident memory against the file size (the
// same at 10 minutes as at 1: the speaker cache and FIFO are bounded). The file is
// written on demand into the build folder by a child process. Arguments (all
// optional): the thread count, then the audio lengths in seconds.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/sortformer_file.h"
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
  if (lengths.empty()) lengths = {60.0, 600.0};
  const std::filesystem::path path =
      std::filesystem::path(PARLIVO_BINARY_DIR) / "diar_streaming_sortformer_4spk-v2.1-shaped-Q8_0.gguf";
  const auto write = [](const std::string &p) {
    parlivo::tools::build_sortformer(parlivo::tools::sortformer_4spk_v2_1_desc()).write(p);
  };
  if (!parlivo::bench::ensure_model_file(path, write)) {
    std::fprintf(stderr, "sortformer bench: writing the model failed\n");
    return 1;
  }
  const double t0 = now_s();
  sonaro_model *model = nullptr;
  if (sonaro_model_load_file(path.c_str(), nullptr, &model) != SONARO_OK) {
    std::fprintf(stderr, "sortformer bench: load failed\n");
    return 1;
  }
  const uint64_t file_size = std::filesystem::file_size(path);
  std::printf("load %.2f s, file %.1f MB, %d threads\n", now_s() - t0, file_size / 1048576.0, threads);
  sonaro_diarize_session_params sp;
  sonaro_diarize_session_params_default(&sp);
  sp.n_threads = threads;
  sonaro_diarize_session *session = nullptr;
  if (sonaro_diarize_session_init(model, &sp, &session) != SONARO_OK) {
    std::fprintf(stderr, "sortformer bench: session failed\n");
    return 1;
  }
  // Encoder frames per chunk of each preset (very high, high, low latency).
  const int chunk_frames[] = {340, 124, 6};
  // SORTFORMER_BENCH_LATENCY=k runs preset k alone.
  const char *only = std::getenv("SORTFORMER_BENCH_LATENCY");
  parlivo::bench::print_resident("after the session");
  for (int latency = 1; latency <= 3; ++latency) {
    if (only != nullptr && std::atoi(only) != latency) continue;
    sonaro_sortformer_params ext;
    sonaro_sortformer_params_default(&ext);
    ext.latency = latency;
    sonaro_diarize_params p;
    sonaro_diarize_params_default(&p);
    p.ext = &ext;
    for (double seconds : lengths) {
      const std::vector<float> pcm = parlivo::bench::sweep_audio(seconds);
      const double r0 = now_s(), c0 = cpu_s();
      const sonaro_status st = sonaro_diarize_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
      const double took = now_s() - r0, cpu = cpu_s() - c0;
      const double chunks = seconds / (chunk_frames[latency - 1] * 0.08);
      std::printf("latency %d, %5.0f s audio: status %d, %d segments, total %.2f s (CPU %.2f s), RTF %.4f, "
                  "%.1f ms per chunk; peak RSS %.1f MB = %.3f x file size\n",
                  latency, seconds, static_cast<int>(st), sonaro_diarize_n_segments(session), took, cpu,
                  took / seconds, 1000.0 * took / chunks, peak_rss_kb() / 1024.0,
                  peak_rss_kb() * 1024.0 / static_cast<double>(file_size));
      // The caller's own samples are part of the peak; the engine's share is the rest.
      const double audio_mb = pcm.size() * sizeof(float) / 1048576.0;
      std::printf("  peak less the caller's %.1f MB of audio: %.1f MB = %.3f x file size\n", audio_mb,
                  peak_rss_kb() / 1024.0 - audio_mb, (peak_rss_kb() / 1024.0 - audio_mb) * 1048576.0 / file_size);
      parlivo::bench::print_resident("after the run");
    }
  }
  sonaro_diarize_session_free(session);
  sonaro_model_free(model);
  return 0;
}
