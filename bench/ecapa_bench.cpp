// Language identification of 10 s of 16 kHz audio with an ecapa_tdnn file of the
// shipped model's shapes (1024 channels, 60 mels, 107 labels, F16 linear weights),
// median over repeated runs on 8 threads, with the load time and the peak memory.
// Target: a median of at most 60 ms. The processor time of a run (all threads) is
// printed too: on a shared, loaded machine it tells the work from the waiting. The
// model file is written into the build folder on the first run and kept there.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "ecapa_writer/ecapa_file.h"
#include "sonaro.h"

namespace {

// Processor time of the whole process (every thread), in milliseconds.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void quiet(int level, const char *text, void *) {
  if (level == SONARO_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

// Optional arguments: thread count (8) and number of timed runs (15).
int main(int argc, char **argv) {
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  sonaro_log_set(quiet, nullptr);
  const std::string path = std::string(PARLIVO_BINARY_DIR) + "/ecapa_voxlingua107.gguf";
  if (!std::filesystem::exists(path)) {
    parlivo::tools::EcapaFile f(parlivo::tools::ecapa_voxlingua107_desc());
    f.write(path);
  }
  std::printf("model file: %s, %ju bytes\n", path.c_str(), static_cast<uintmax_t>(std::filesystem::file_size(path)));
  const double before_load = peak_mib();

  sonaro_model *model = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  if (sonaro_model_load_file(path.c_str(), nullptr, &model) != SONARO_OK) {
    std::printf("load failed\n");
    return 1;
  }
  const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  sonaro_langid_session_params sp;
  sonaro_langid_session_params_default(&sp);
  sp.n_threads = threads;
  sonaro_langid_session *session = nullptr;
  if (sonaro_langid_session_init(model, &sp, &session) != SONARO_OK) {
    std::printf("session failed\n");
    return 1;
  }

  std::vector<float> pcm(16000 * 10);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = double(i) / 16000.0;
    pcm[i] = float(0.3 * std::sin(2.0 * M_PI * 220.0 * t) * (0.6 + 0.4 * std::sin(2.0 * M_PI * 0.9 * t)) +
                   0.05 * std::sin(double(i) * double(i) * 1e-3));
  }
  std::vector<double> times, mel, enc, cpu;
  std::vector<float> logits;
  for (int i = 0; i <= runs; ++i) {
    logits.clear();
    const double cpu0 = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    const sonaro_status st =
        sonaro::ecapa_tdnn::run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &logits);
    sonaro::per_run_reset(*session);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (st != SONARO_OK) {
      std::printf("run failed: %d\n", st);
      return 1;
    }
    if (i == 0) continue;  // warm-up
    times.push_back(ms);
    cpu.push_back(cpu_ms() - cpu0);
    mel.push_back(session->mel_us / 1000.0);
    enc.push_back(session->encode_us / 1000.0);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("load: %.1f ms\n", load_ms);
  std::printf("10 s of audio, %d threads, median of %d runs: %.2f ms (features %.2f ms, network %.2f ms); "
              "target 60 ms\n",
              threads, runs, median(times), median(mel), median(enc));
  std::printf("processor time per run (all threads), median: %.2f ms\n", median(cpu));
  std::printf("peak memory: %.1f MiB (%.1f MiB before the load)\n", peak_mib(), before_load);
  sonaro_langid_session_free(session);
  sonaro_model_free(model);
  return 0;
}
