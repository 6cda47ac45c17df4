// Parakeet live streams on files of the 17-layer, 512-wide streaming shapes (Q8_0
// matrices, random weights), 8 threads: a long stream fed in 20 ms pieces, for the
// cache-aware chunks of right context 13 and 1 and the buffered (70, 13, 13) window.
// Per chunk (or window) encoder and decoder time, graph builds, real-time factor, the
// lag after the last feed, and resident memory after the first and the last minute.
// Arguments (all optional): the thread count, the stream length in minutes (default
// 10), then the runs to take: "13", "1" (cache-aware right contexts) or "buffered",
// comma-separated (default all three). The files are written on demand into the build folder (one at a time:
// each is deleted after its runs).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/parakeet_file.h"
#include "platform/system.h"
#include "sonaro.h"

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;

namespace {

long current_rss_kb() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * 4;
}

int g_builds = 0;
void count_builds(int, const char *text, void *) {
  if (std::strstr(text, "chunk graph built") != nullptr) ++g_builds;
}

void run_stream(sonaro_session *s, double minutes, const void *ext, const char *label, double chunk_s) {
  const int feed = 320;  // 20 ms
  const std::vector<float> piece = parlivo::bench::sweep_audio(60.0);
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  sonaro_stream_params sp;
  sonaro_stream_params_default(&sp);
  sp.ext = ext;
  g_builds = 0;
  if (sonaro_stream_begin(s, &p, &sp) != SONARO_OK) {
    std::printf("%s: stream_begin failed\n", label);
    return;
  }
  const int64_t total = static_cast<int64_t>(minutes * 60 * 16000);
  const double t0 = now_s(), c0 = cpu_s();
  long rss_1min = 0;
  sonaro_stream_update u{};
  u.struct_size = sizeof u;
  sonaro_timings warm{};
  int builds_warm = 0;
  for (int64_t at = 0; at < total; at += feed) {
    const float *x = piece.data() + (at % static_cast<int64_t>(piece.size()));
    if (sonaro_stream_feed(s, x, feed, &u) != SONARO_OK) {
      std::printf("%s: feed failed at %.1f s (status %d)\n", label, at / 16000.0, sonaro_stream_last_status(s));
      return;
    }
    if (at + feed >= 16000 * 60 && rss_1min == 0) {
      rss_1min = current_rss_kb();
      sonaro_timings_default(&warm);
      sonaro_get_timings(s, &warm);
      builds_warm = g_builds;
    }
  }
  const int64_t lag = u.pending_ms;
  sonaro_timings t;
  sonaro_timings_default(&t);
  sonaro_get_timings(s, &t);
  const double wall = now_s() - t0, cpu = cpu_s() - c0;
  const long rss_end = current_rss_kb();
  sonaro_stream_finalize(s, nullptr);
  const double steady_s = minutes * 60 - 60;
  const double chunks = steady_s > 0 ? steady_s / chunk_s : 1;
  std::printf("%s: %.1f min in 20 ms feeds, wall %.2f s (CPU %.2f s), RTF %.4f; steady state per %s: encoder %.2f ms, "
              "decoder %.2f ms, mel %.2f ms; graph builds %d (%d after the first minute); lag %lld ms; RSS %.1f MB "
              "after 1 min, %.1f MB at the end (+%.1f MB); %d tokens\n",
              label, minutes, wall, cpu, wall / (minutes * 60), chunk_s < 0.5 ? "chunk" : "chunk/window",
              (t.encode_ms - warm.encode_ms) / chunks, (t.decode_ms - warm.decode_ms) / chunks,
              (t.mel_ms - warm.mel_ms) / chunks, g_builds, g_builds - builds_warm, static_cast<long long>(lag),
              rss_1min / 1024.0, rss_end / 1024.0, (rss_end - rss_1min) / 1024.0, sonaro_n_tokens(s));
  std::fflush(stdout);
}

bool with_model(bool buffered, int threads, const std::function<void(sonaro_session *)> &body) {
  const std::filesystem::path path = std::filesystem::path(PARLIVO_BINARY_DIR) /
                                     (buffered ? "parakeet-stream-buffered-Q8_0.gguf" : "parakeet-stream-Q8_0.gguf");
  const auto write = [buffered](const std::string &p) {
    parlivo::tools::build_parakeet(parlivo::tools::parakeet_streaming_desc(buffered)).write(p);
  };
  if (!parlivo::bench::ensure_model_file(path, write)) return false;
  {
    parlivo::bench::BenchModel m;
    if (!parlivo::bench::open_bench_model(path, threads, 0, m)) return false;
    sonaro_log_set(count_builds, nullptr);
    body(m.session);
    sonaro_log_set(nullptr, nullptr);
  }
  std::filesystem::remove(path);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const double minutes = argc > 2 ? std::atof(argv[2]) : 10.0;
  const std::string runs = argc > 3 ? std::string(",") + argv[3] + "," : ",13,1,buffered,";
  const auto wanted = [&](const char *run) { return runs.find(std::string(",") + run + ",") != std::string::npos; };
  const bool ok_cache = !(wanted("13") || wanted("1")) || with_model(false, threads, [&](sonaro_session *s) {
    for (int right : {13, 1}) {
      if (!wanted(std::to_string(right).c_str())) continue;
      sonaro_parakeet_stream_params e;
      sonaro_parakeet_stream_params_default(&e);
      e.att_context_right = right;
      const std::string label = "cache-aware, right context " + std::to_string(right);
      run_stream(s, minutes, &e, label.c_str(), (right + 1) * 0.08);
    }
  });
  const bool ok_buffered = !wanted("buffered") || with_model(true, threads, [&](sonaro_session *s) {
    sonaro_parakeet_buffered_params e;
    sonaro_parakeet_buffered_params_default(&e);
    e.left_ms = 70 * 80;
    e.chunk_ms = 13 * 80;
    e.right_ms = 13 * 80;
    run_stream(s, minutes, &e, "buffered (70, 13, 13)", 13 * 0.08);
  });
  if (!ok_cache || !ok_buffered) {
    std::fprintf(stderr, "parakeet_stream bench: a model failed to write or load\n");
    return 1;
  }
  return 0;
}
