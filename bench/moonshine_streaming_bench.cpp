// moonshine_streaming on a file of the release's shapes (Q8_0 matrices, F16
// convolutions, random weights scripted to end after 30 tokens), 8 threads: load time;
// single runs of 5 and 8.9 s (encoder time, per-token time, real-time factor), the
// refusal of 10 and 30 s; an 8.9 s stream fed in 20 and 240 ms pieces (feed latency,
// median and p95, with the re-decoding feeds apart; processing time over audio time;
// finalize latency); peak resident memory beside the file size. The file (about 30 MB)
// is written on demand into the build folder by a child process and deleted at the end
// unless MOONSHINE_STREAMING_BENCH_KEEP is set. Argument (optional): the thread count.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/moonshine_streaming_file.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::now_s;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void single_runs(sonaro_session *session) {
  for (double seconds : {5.0, 8.9, 10.0, 30.0}) {
    const std::vector<float> pcm = parlivo::bench::sweep_audio(seconds);
    sonaro_status st = SONARO_OK;
    double took = 0;
    sonaro_timings t;
    sonaro_timings_default(&t);
    parlivo::bench::best_of(
        seconds > 9 ? 1 : 3, [&] { st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr); },
        [&](double wall, double) {
          took = wall;
          sonaro_get_timings(session, &t);
        });
    const int tokens = sonaro_n_tokens(session);
    std::printf("%4.1f s audio: status %d, %d tokens, total %.3f s, RTF %.4f; encoder %.1f ms, decode %.1f ms "
                "(%.2f ms per token)\n",
                seconds, static_cast<int>(st), tokens, took, took / seconds, t.encode_ms, t.decode_ms,
                tokens > 0 ? t.decode_ms / tokens : 0.0);
    std::fflush(stdout);
  }
}

void stream_run(sonaro_session *session, double seconds, int piece_ms) {
  const std::vector<float> pcm = parlivo::bench::sweep_audio(seconds);
  const size_t piece = static_cast<size_t>(piece_ms) * 16;
  std::vector<double> plain, redecode;
  const double s0 = now_s();
  if (sonaro_stream_begin(session, nullptr, nullptr) != SONARO_OK) {
    std::printf("stream begin failed\n");
    return;
  }
  // Which feeds re-decode, from the release's geometry: 320-sample frames, 12 frames of
  // look-ahead, a re-decode every 12 new frames (240 ms) and at most 448 frames.
  int64_t fed = 0, encoded = 0, committed = 0;
  for (size_t at = 0; at < pcm.size(); at += piece) {
    const int n = static_cast<int>(std::min(piece, pcm.size() - at));
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    const double f0 = now_s();
    if (sonaro_stream_feed(session, pcm.data() + at, n, &u) != SONARO_OK) {
      std::printf("stream feed failed\n");
      return;
    }
    const double ms = (now_s() - f0) * 1000;
    fed += n;
    encoded = std::max(encoded, std::min<int64_t>(448, fed / 320 - 12));
    const bool redecoded = encoded - committed >= 12;
    if (redecoded) committed = encoded;
    (redecoded ? redecode : plain).push_back(ms);
  }
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  const double z0 = now_s();
  const sonaro_status st = sonaro_stream_finalize(session, &u);
  const double fin = now_s() - z0, total = now_s() - s0;
  std::printf("stream %.1f s in %d ms pieces: status %d; feeds %.2f ms median, %.2f ms p95 (%zu); re-decoding feeds "
              "%.2f ms median, %.2f ms p95 (%zu); processing %.3f x audio; finalize %.3f s\n",
              seconds, piece_ms, static_cast<int>(st), percentile(plain, 0.5), percentile(plain, 0.95), plain.size(),
              percentile(redecode, 0.5), percentile(redecode, 0.95), redecode.size(), total / seconds, fin);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::filesystem::path path =
      std::filesystem::path(PARLIVO_BINARY_DIR) / "moonshine-streaming-shaped-Q8_0.gguf";
  if (!parlivo::bench::ensure_model_file(path, [](const std::string &part) {
        parlivo::tools::build_moonshine_streaming(parlivo::tools::moonshine_streaming_release_desc(30)).write(part);
      })) {
    std::fprintf(stderr, "moonshine_streaming bench: writing the model failed\n");
    return 1;
  }
  parlivo::bench::BenchModel bench_model;
  if (!parlivo::bench::open_bench_model(path, threads, 0, bench_model)) {
    std::fprintf(stderr, "moonshine_streaming bench: load failed\n");
    return 1;
  }
  sonaro_session *const session = bench_model.session;
  parlivo::bench::warm_up(session, parlivo::bench::sweep_audio);
  single_runs(session);
  stream_run(session, 8.9, 240);
  stream_run(session, 8.9, 20);
  const long peak = parlivo::bench::peak_rss_kb();
  const double file_mb = static_cast<double>(bench_model.file_size) / 1048576.0;
  std::printf("peak RSS %.1f MB beside a %.1f MB file (bound %.1f MB)\n", peak / 1024.0, file_mb,
              file_mb + std::max(0.25 * file_mb, 64.0));
  if (std::getenv("MOONSHINE_STREAMING_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  return 0;
}
