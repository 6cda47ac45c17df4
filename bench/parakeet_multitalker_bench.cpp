// Parakeet multi-talker transcription on a file of the benchmark's shapes: a
// 24-layer, 1024-wide cache-aware RNN-T (context (70,13)) with speaker and background
// kernels and a diarizer of diar_streaming_sortformer_4spk-v2.1's shapes embedded
// (Q8_0 matrices, random weights), 8 threads. Over 30 s with two speakers (a low and
// a high sweep taking turns and overlapping) it reports the diarizer's time, the
// per-speaker streaming and finalisation times, the real-time
// factor and the peak resident memory, for both speaker modes. The diarizer's random
// weights decide how many slots are active (the figure printed says how many), so
// the speakers' streams are also timed alone on two speakers whose turns are given
// (the sweeps' turns, one probability frame per encoder frame). A last run shows the
// peak of a run alone once the speakers' weights have been read. The file is written
// on demand into the build folder. Arguments (optional): the thread count, then the
// audio length in seconds.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/parakeet/multitalker.h"
#include "bench_support.h"
#include "model_writer/sortformer_file.h"
#include "platform/system.h"
#include "sonaro.h"

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

namespace {

// Two voices: a low and a high tone, each speaking in turns of 4 s with an overlap
// of 1 s every turn.
std::vector<float> two_voices(double seconds) {
  const size_t n = static_cast<size_t>(seconds * 16000);
  std::vector<float> pcm(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0, phase = std::fmod(t, 8.0);
    double v = 0.0;
    if (phase < 5.0) v += 0.3 * std::sin(2 * M_PI * (300.0 + 20.0 * phase) * t);
    if (phase >= 4.0) v += 0.3 * std::sin(2 * M_PI * (3000.0 + 100.0 * phase) * t);
    pcm[i] = static_cast<float>(v);
  }
  return pcm;
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30.0;
  const std::filesystem::path path =
      std::filesystem::path(PARLIVO_BINARY_DIR) / "parakeet-multitalker-24x1024-shaped-Q8_0.gguf";
  const auto write = [](const std::string &p) { parlivo::tools::build_multitalker_bench().write(p); };
  if (!parlivo::bench::ensure_model_file(path, write)) {
    std::fprintf(stderr, "multitalker bench: writing the model failed\n");
    return 1;
  }
  const double t0 = now_s();
  sonaro_model *model = nullptr;
  if (sonaro_model_load_file(path.c_str(), nullptr, &model) != SONARO_OK) {
    std::fprintf(stderr, "multitalker bench: load failed\n");
    return 1;
  }
  const uint64_t file_size = std::filesystem::file_size(path);
  std::printf("load %.2f s, file %.1f MB, %d threads, diarization %s\n", now_s() - t0, file_size / 1048576.0, threads,
              sonaro_model_supports(model, SONARO_FEATURE_DIARIZATION) ? "offered" : "NOT offered");
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = threads;
  sonaro_session *session = nullptr;
  if (sonaro_session_init(model, &sp, &session) != SONARO_OK) {
    std::fprintf(stderr, "multitalker bench: session failed\n");
    return 1;
  }
  const std::vector<float> pcm = two_voices(seconds);
  for (const char *mode : {"injection", "masked"}) {
    setenv("SONARO_MULTITALKER_MODE", mode, 1);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.diarize = SONARO_REQUEST_ON;
    const double r0 = now_s(), c0 = cpu_s();
    const sonaro_status st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), &p);
    const double took = now_s() - r0, cpu = cpu_s() - c0;
    sonaro_timings tm;
    sonaro_timings_default(&tm);
    sonaro_get_timings(session, &tm);
    // The speakers the diarizer found: the ids of its segments.
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < sonaro_n_speaker_segments(session); ++i) {
      sonaro_speaker_segment g;
      sonaro_speaker_segment_default(&g);
      if (sonaro_get_speaker_segment(session, i, &g) == SONARO_OK && (ids.empty() || ids.back() != g.speaker_id))
        ids.push_back(g.speaker_id);
    }
    const double diar_s = static_cast<sonaro::parakeet::ParakeetSession *>(session)->diar_us / 1e6;
    std::printf("%s, %.0f s audio: status %d, %zu active speakers, %d segments; total %.2f s (CPU %.2f s), RTF "
                "%.3f; features %.2f s, diarizer %.2f s, speakers' streaming %.2f s, finalisation %.2f s; "
                "peak RSS %.1f MB = %.3f x file size\n",
                mode, seconds, static_cast<int>(st), ids.size(), sonaro_n_segments(session), took, cpu,
                took / seconds, tm.mel_ms / 1000.0, diar_s, tm.encode_ms / 1000.0 - diar_s, tm.decode_ms / 1000.0,
                peak_rss_kb() / 1024.0, peak_rss_kb() * 1024.0 / static_cast<double>(file_size));
    std::fflush(stdout);
  }
  unsetenv("SONARO_MULTITALKER_MODE");
  // The speakers' streams alone, on two given speakers.
  auto &ps = *static_cast<sonaro::parakeet::ParakeetSession *>(session);
  const auto &pm = *static_cast<const sonaro::parakeet::ParakeetModel *>(model);
  const int32_t P = static_cast<int32_t>(seconds / 0.08);
  std::vector<float> probs(static_cast<size_t>(P) * 4, 0.05f);
  for (int32_t t = 0; t < P; ++t) {
    const double phase = std::fmod(t * 0.08, 8.0);
    probs[static_cast<size_t>(t) * 4] = phase < 5.0 ? 0.9f : 0.05f;
    probs[static_cast<size_t>(t) * 4 + 1] = phase >= 4.0 ? 0.9f : 0.05f;
  }
  for (bool inject : {true, false}) {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    std::vector<sonaro::parakeet::SpeakerTranscript> parts;
    int64_t mel_us = 0, stream_us = 0, final_us = 0;
    const double r0 = now_s(), c0 = cpu_s();
    const sonaro_status st = sonaro::parakeet::run_multitalker_reference(
        ps, pm, pcm.data(), static_cast<int>(pcm.size()), &p, probs.data(), P, 4, {0, 1}, inject, parts, mel_us,
        stream_us, final_us);
    const double took = now_s() - r0, cpu = cpu_s() - c0;
    std::printf("two given speakers, %s, %.0f s audio: status %d, %zu transcripts; total %.2f s (CPU %.2f s), RTF "
                "%.3f; features %.2f s, streaming %.2f s (%lld chunks, %lld chunk graphs built), finalisation "
                "%.3f s; peak RSS %.1f MB\n",
                inject ? "injection" : "masked", seconds, static_cast<int>(st), parts.size(), took, cpu,
                took / seconds, mel_us / 1e6, stream_us / 1e6, static_cast<long long>(ps.speaker_chunks),
                static_cast<long long>(ps.speaker_graph_builds), final_us / 1e6, peak_rss_kb() / 1024.0);
    std::fflush(stdout);
  }
  // A later run of the session, its peak alone: the speakers' weights were read by
  // the streams above, the diarizer's are read again.
  {
    const double before_mb = peak_rss_kb() / 1024.0;
    const bool reset = parlivo::bench::reset_peak_rss();
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.diarize = SONARO_REQUEST_ON;
    const double r0 = now_s();
    const sonaro_status st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), &p);
    const double diar_s = ps.diar_us / 1e6;
    std::printf("again after the speakers' streams, injection: status %d, total %.2f s, diarizer %.2f s; peak RSS of "
                "this run %.1f MB%s (%.1f MB before it)\n",
                static_cast<int>(st), now_s() - r0, diar_s, peak_rss_kb() / 1024.0,
                reset ? "" : " (could not be measured alone)", before_mb);
    std::fflush(stdout);
  }
  sonaro_session_free(session);
  sonaro_model_free(model);
  return 0;
}
