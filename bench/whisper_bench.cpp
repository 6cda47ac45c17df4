// Whisper on a file of whisper-large-v3-turbo's shapes (Q8_0 matrices; random
// encoder, a scripted decoder of the same sizes whose every window decodes exactly 30
// tokens), 8 threads: load time, encoder time per 30-s window, cross keys/values,
// per-token decode time, real-time factor for 5, 10 and 30 s of audio, and peak
// resident memory against the file size. The file is written on demand into the
// build folder by a child process, so that writing it does not count towards the
// peak. Arguments (all optional): the thread count, then the audio lengths in
// seconds. The CPU time of each run is printed beside its wall time, as other
// processes may share the machine. The encoder's rate (GFLOP/s per window, from the
// work of its convolutions, products and attention) is printed beside the processor's
// FMA ceiling, measured in the same run on the same threads; SONARO_CPU_KERNELS=avx2
// (make bench KERNELS=avx2) holds the run to the AVX2 kernels.
//
// With "legacy" as the first argument (then the thread count), the same model in the
// older binary format instead: its load time and peak resident memory against the
// file size (weights copied through one staging buffer), a batch of 4 x 10 s on the
// CPU against four single runs, and, with the device kind set to a GPU kind (the
// computation stays on the CPU backend), the batched decoder's time for 4 utterances
// against one single run's (for information).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "backend/backends.h"
#include "model_writer/whisper_file.h"
#include "model_writer/whisper_legacy.h"
#include "bench_support.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

constexpr int kTokens = 30;

constexpr auto audio = parlivo::bench::sweep_audio;
using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

// 29 words after the prompt, then end of text: 30 chosen tokens per window.
parlivo::tools::WhisperDesc bench_desc() {
  parlivo::tools::WhisperDesc d = parlivo::tools::whisper_turbo_desc();
  d.words.clear();
  for (int i = 0; i < kTokens - 1; ++i) d.words.push_back(" w" + std::to_string(i));
  std::string prev = "<|notimestamps|>";
  for (const std::string &w : d.words) {
    d.successors.emplace_back(prev, w);
    prev = w;
  }
  d.successors.emplace_back(prev, "<|endoftext|>");
  d.languages = {"en"};
  return d;
}

// The perf lines, and every warning and error, so that a refused run names its check.
void log_lines(int level, const char *text, void *) {
  const bool perf = level == SONARO_LOG_DEBUG && std::strstr(text, "[whisper-perf]") != nullptr;
  if (perf || level == SONARO_LOG_WARN || level == SONARO_LOG_ERROR) std::printf("    %s\n", text);
}

// The model file, written first when missing, then loaded (its load time in load_s).
sonaro_model *write_and_load(const std::filesystem::path &path, const std::function<void(const std::string &)> &write,
                             double &load_s) {
  if (!parlivo::bench::ensure_model_file(path, write)) {
    std::fprintf(stderr, "whisper bench: writing %s failed\n", path.c_str());
    return nullptr;
  }
  sonaro_log_set(log_lines, nullptr);
  sonaro_init_backends_default();
  const double t0 = now_s();
  sonaro_model *model = nullptr;
  if (sonaro_model_load_file(path.c_str(), nullptr, &model) != SONARO_OK) {
    std::fprintf(stderr, "whisper bench: loading %s failed\n", path.c_str());
    return nullptr;
  }
  load_s = now_s() - t0;
  return model;
}

double decode_ms(const sonaro_session *s, int utterance) {
  sonaro_timings t;
  sonaro_timings_default(&t);
  if (utterance < 0) sonaro_get_timings(s, &t);
  else sonaro_batch_get_timings(s, utterance, &t);
  return t.decode_ms;
}

int legacy_bench(int threads) {
  const std::filesystem::path path = std::filesystem::path(PARLIVO_BINARY_DIR) / "whisper-turbo-shaped-Q8_0.bin";
  double load_s = 0.0;
  sonaro_model *model = write_and_load(
      path, [](const std::string &part) { parlivo::tools::build_whisper_legacy(bench_desc()).write(part); }, load_s);
  if (model == nullptr) return 1;
  const auto file_size = std::filesystem::file_size(path);
  const long peak_load = peak_rss_kb();
  std::printf("legacy file %.1f MB (%llu bytes), load %.3f s, peak RSS after load %.1f MB = %.3f x file size\n",
              file_size / 1048576.0, static_cast<unsigned long long>(file_size), load_s, peak_load / 1024.0,
              peak_load * 1024.0 / static_cast<double>(file_size));
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = threads;
  sonaro_session *session = nullptr;
  if (sonaro_session_init(model, &sp, &session) != SONARO_OK) return 1;
  sonaro_run_params rp;
  sonaro_run_params_default(&rp);
  rp.timestamps = SONARO_TIMESTAMPS_NONE;
  rp.language = "en";
  const std::vector<float> pcm = audio(10.0);
  const float *batch[4] = {pcm.data(), pcm.data(), pcm.data(), pcm.data()};
  const int counts[4] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size()), static_cast<int>(pcm.size()),
                         static_cast<int>(pcm.size())};
  double singles = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double r0 = now_s();
    if (sonaro_run(session, pcm.data(), counts[0], &rp) != SONARO_OK) return 1;
    singles += now_s() - r0;
  }
  double r0 = now_s();
  const sonaro_status bs = sonaro_run_batch(session, batch, counts, 4, &rp);
  const double batch_s = now_s() - r0;
  std::printf("CPU: batch of 4 x 10 s: status %d, %.3f s; four single runs %.3f s; batch / singles = %.3f\n",
              static_cast<int>(bs), batch_s, singles, batch_s / singles);
  std::fflush(stdout);
  // The batched decoder with a GPU device kind, on the CPU backend.
  auto &plan =
      const_cast<sonaro::DevicePlan &>(static_cast<const sonaro::whisper::WhisperModel *>(model)->device_plan);
  plan.primary_kind = sonaro::kDeviceCuda;
  sonaro_session *gpu = nullptr;
  if (sonaro_session_init(model, &sp, &gpu) != SONARO_OK) return 1;
  if (sonaro_run(gpu, pcm.data(), counts[0], &rp) != SONARO_OK) return 1;
  const double one = decode_ms(gpu, -1);
  r0 = now_s();
  const sonaro_status gs = sonaro_run_batch(gpu, batch, counts, 4, &rp);
  const double gpu_batch_s = now_s() - r0;
  double four = 0.0;
  for (int i = 0; i < 4; ++i) four += decode_ms(gpu, i);
  std::printf("GPU kind (CPU backend): batch of 4: status %d, %.3f s, batched decode %.1f ms (%.2f ms per step of 4); "
              "one single run's decode %.1f ms (%.2f ms per step)\n",
              static_cast<int>(gs), gpu_batch_s, four, four / kTokens, one, one / kTokens);
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  sonaro_session_free(gpu);
  sonaro_session_free(session);
  sonaro_model_free(model);
  return 0;
}

// The encoder's work for one 30-s window: two convolutions of three taps (the second
// of stride 2) and the transformer layers over the window's positions.
double encoder_flops(const parlivo::tools::WhisperDesc &d) {
  const double t = d.n_audio_ctx, w = d.enc_d, ff = d.enc_ff;
  const double convs = 2 * 3 * d.n_mels * w * (2 * t) + 2 * 3 * w * w * t;
  const double layer = 4 * 2 * t * w * w + 2 * 2 * t * w * ff + 2 * 2 * t * t * w;
  return convs + d.enc_layers * layer;
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  if (argc > 1 && std::strcmp(argv[1], "legacy") == 0) return legacy_bench(argc > 2 ? std::atoi(argv[2]) : 8);
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  std::vector<double> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  if (lengths.empty()) lengths = {5.0, 10.0, 30.0};
  const std::filesystem::path path = std::filesystem::path(PARLIVO_BINARY_DIR) / "whisper-turbo-shaped-Q8_0.gguf";
  setenv("SONARO_PERF_DEBUG", "1", 1);
  double load_s = 0.0;
  sonaro_model *model = write_and_load(
      path, [](const std::string &part) { parlivo::tools::build_whisper(bench_desc()).write(part); }, load_s);
  if (model == nullptr) return 1;
  const auto file_size = std::filesystem::file_size(path);
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = threads;
  sonaro_session *session = nullptr;
  if (sonaro_session_init(model, &sp, &session) != SONARO_OK) return 1;
  std::printf("file %.1f MB (%llu bytes), load %.3f s, %d threads\n", file_size / 1048576.0,
              static_cast<unsigned long long>(file_size), load_s, threads);
  double ceiling = 0;
  parlivo::bench::print_kernels_and_ceiling(threads, ceiling);
  const double window_gflop = encoder_flops(bench_desc()) / 1e9;
  sonaro_run_params rp;
  sonaro_run_params_default(&rp);
  rp.timestamps = SONARO_TIMESTAMPS_NONE;
  rp.language = "en";
  for (double seconds : lengths) {
    const std::vector<float> pcm = audio(seconds);
    const double r0 = now_s(), c0 = cpu_s();
    const sonaro_status st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp);
    const double took = now_s() - r0, cpu = cpu_s() - c0;
    sonaro_timings t;
    sonaro_timings_default(&t);
    sonaro_get_timings(session, &t);
    const int windows = sonaro_get_whisper_decode_count(session);
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; mel %.1f ms, encoder %.1f ms per "
                "window, decode %.1f ms (%.2f ms per token, %d window(s) of %d tokens)\n",
                seconds, static_cast<int>(st), took, cpu, took / seconds, t.mel_ms, t.encode_ms, t.decode_ms,
                t.decode_ms / (kTokens * (windows > 0 ? windows : 1)), windows, kTokens);
    const double rate = t.encode_ms > 0 ? window_gflop / (t.encode_ms / 1e3) : 0;
    std::printf("       encoder %.1f GFLOP a window at %.1f GFLOP/s = %.2f x the FMA ceiling (%.0f GFLOP/s)\n",
                window_gflop, rate, ceiling > 0 ? rate / ceiling : 0.0, ceiling);
    std::fflush(stdout);
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  sonaro_session_free(session);
  sonaro_model_free(model);
  return 0;
}
