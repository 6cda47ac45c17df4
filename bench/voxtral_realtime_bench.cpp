// voxtral_realtime on a file of voxtral-mini-4b-realtime-2602's shapes (random
// weights, Q8_0 or Q4_K matrices): load time; offline runs of 5, 10 and 30 s with plain
// steps (K = 0) and with one proposal per verification (K = 1), giving the encoder
// time per audio second, the decoder time per position (with the prompt's prefill and
// without it), the share of positions committed by accepted proposals and the
// real-time factor; then a stream fed in
// pieces of 160 ms: its processing time per audio second, the time from a feed to its
// text (the feeds that ran a step), and its resident memory after the first minute and
// at the end; peak resident memory against the file size, of the offline runs and of
// the whole benchmark. The file (about 4.6 GB at Q8_0) is written on demand into the
// build folder and deleted at the end unless VOXTRAL_RT_BENCH_KEEP is set. Arguments
// (optional): q8 or q4k, the thread count, the stream's length in seconds (600), then
// offline lengths in s.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/voxtral_rt_file.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

// The last run's decoded positions, decoder computations and prefill time, from its
// perf line.
int g_positions = 0, g_computations = 0;
double g_prefill_ms = 0;
void on_log(int level, const char *text, void *) {
  if (level != 4 || std::strstr(text, "voxtral_realtime perf:") == nullptr) return;
  std::sscanf(std::strstr(text, "perf:") + 5, "%d positions in %d", &g_positions, &g_computations);
  if (const char *p = std::strstr(text, "prefill of ")) g_prefill_ms = std::atof(p + 11);
}

long current_rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();
  const bool q4k = argc > 1 && std::strcmp(argv[1], "q4k") == 0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const double stream_s = argc > 3 ? std::atof(argv[3]) : 600.0;
  std::vector<double> lengths;
  for (int i = 4; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  if (lengths.empty()) lengths = {5.0, 10.0, 30.0};
  const std::filesystem::path path =
      std::filesystem::path(PARLIVO_BINARY_DIR) / (q4k ? "voxtral-rt-shaped-Q4_K.gguf" : "voxtral-rt-shaped-Q8_0.gguf");
  const ggml_type type = q4k ? GGML_TYPE_Q4_K : GGML_TYPE_Q8_0;
  if (!parlivo::bench::ensure_model_file(path, [type](const std::string &part) {
        parlivo::tools::build_voxtral_rt(parlivo::tools::voxtral_rt_release_desc(type)).write(part);
      })) {
    std::fprintf(stderr, "voxtral_realtime bench: writing the model failed\n");
    return 1;
  }
  parlivo::bench::BenchModel bench_model;
  if (!parlivo::bench::open_bench_model(path, threads, 0, bench_model)) {
    std::fprintf(stderr, "voxtral_realtime bench: load failed\n");
    return 1;
  }
  sonaro_session *const session = bench_model.session;
  setenv("SONARO_PERF_DEBUG", "1", 1);
  sonaro_log_set(on_log, nullptr);
  for (double seconds : lengths) {
    const std::vector<float> pcm = parlivo::bench::sweep_audio(seconds);
    for (int32_t k : {0, 1}) {
      sonaro_run_params p;
      sonaro_run_params_default(&p);
      p.speculative_tokens = k;
      const double t0 = now_s();
      const sonaro_status st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), &p);
      const double took = now_s() - t0;
      const int positions = std::max(g_positions, 1);
      sonaro_timings tm;
      sonaro_timings_default(&tm);
      sonaro_get_timings(session, &tm);
      const double mel = tm.mel_ms, enc = tm.encode_ms, dec = tm.decode_ms;
      std::printf("%4.0f s offline, K=%d: status %d, %.3f s (RTF %.3f); mel %.1f ms, encoder %.1f ms (%.1f ms per "
                  "audio s), decoder %.1f ms per position over %d positions (%.1f ms per position after the "
                  "prompt's prefill of %.0f ms), %d computations (%.0f%% of positions from accepted proposals)\n",
                  seconds, k, static_cast<int>(st), took, took / seconds, mel, enc, enc / seconds, dec / positions,
                  positions, (dec - g_prefill_ms) / positions, g_prefill_ms, g_computations,
                  100.0 * (positions - g_computations) / positions);
      std::fflush(stdout);
    }
  }
  if (stream_s > 0) {
    // The stream's caches (its decoder ring over the whole window) come on top.
    const long offline_peak = peak_rss_kb();
    std::printf("peak RSS of the offline runs %.1f MB = %.3f x file size\n", offline_peak / 1024.0,
                offline_peak * 1024.0 / static_cast<double>(bench_model.file_size));
    parlivo::bench::print_resident("after the offline runs");
    const std::vector<float> pcm = parlivo::bench::sweep_audio(stream_s);
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    if (sonaro_stream_begin(session, nullptr, nullptr) != SONARO_OK) return 1;
    const size_t piece = 2560;
    const double cpu0 = parlivo::bench::cpu_s();
    double busy = 0, worst = 0, step_sum = 0;
    int steps = 0;
    long rss_minute = 0;
    for (size_t at = 0; at < pcm.size(); at += piece) {
      const double t0 = now_s();
      const int n = static_cast<int>(std::min(piece, pcm.size() - at));
      if (sonaro_stream_feed(session, pcm.data() + at, n, &u) != SONARO_OK) return 1;
      const double took = now_s() - t0;
      busy += took;
      if (took > 0.01) {
        ++steps;
        step_sum += took;
        worst = std::max(worst, took);
      }
      if (rss_minute == 0 && at >= 60 * 16000) rss_minute = current_rss_kb();
      if (at + n == 300 * 16000 && stream_s > 300) {
        std::printf("stream's first 300 s: %.3f s per audio second (%.3f s of processor time)\n", busy / 300.0,
                    (parlivo::bench::cpu_s() - cpu0) / 300.0);
        std::fflush(stdout);
      }
    }
    const double cpu_feeds = parlivo::bench::cpu_s() - cpu0, f0 = now_s();
    sonaro_stream_finalize(session, &u);
    const double fin = now_s() - f0;
    const long rss_end = current_rss_kb();
    std::printf("stream of %.0f s: %.3f s per audio second (%.3f s of processor time); feed to text %.3f s on "
                "average, %.3f s at worst (%d steps), finalize %.3f s; resident %.1f MB after a minute, %.1f MB at "
                "the end (%+.1f%%)\n",
                stream_s, busy / stream_s, cpu_feeds / stream_s, steps > 0 ? step_sum / steps : 0.0, worst, steps,
                fin, rss_minute / 1024.0, rss_end / 1024.0,
                rss_minute > 0 ? 100.0 * (rss_end - rss_minute) / rss_minute : 0.0);
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0,
              peak * 1024.0 / static_cast<double>(bench_model.file_size));
  if (std::getenv("VOXTRAL_RT_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  return 0;
}
