// Log-mel features of 60 s of 16 kHz audio with the speech model's front-end settings
// (128 mels, 512-point FFT, 25 ms window, 10 ms hop, pre-emphasis 0.97, reflect padding,
// symmetric Hann window, per-feature normalisation), median over repeated runs, for
// 1 to 8 worker threads. Also the 400-point mixed-radix path that the language
// identifier takes, for comparison. Target: at most 40 ms on 8 threads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "frontend/mel.h"

namespace {

double median_ms(const sonaro::MelFrontend &fe, const std::vector<float> &pcm, int threads, int runs) {
  std::vector<double> times;
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  fe.compute(pcm.data(), pcm.size(), out, mels, frames, threads, 0);  // warm-up
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (fe.compute(pcm.data(), pcm.size(), out, mels, frames, threads, 0) != 0) {
      std::printf("compute failed\n");
      return -1.0;
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void bench(const char *label, const sonaro::MelFrontendConfig &config, const std::vector<float> &pcm) {
  const sonaro::MelFrontend fe(config);
  const int runs = 21;
  std::printf("%s (%d frames, median of %d runs)\n", label, fe.frame_count(pcm.size()), runs);
  double one = 0.0;
  for (int threads : {1, 2, 4, 8}) {
    const double ms = median_ms(fe, pcm, threads, runs);
    if (threads == 1) one = ms;
    std::printf("  %d thread%s: %7.2f ms  (speed-up %.2fx)\n", threads, threads == 1 ? " " : "s", ms,
                ms > 0.0 ? one / ms : 0.0);
  }
}

}  // namespace

int main() {
  std::vector<float> pcm(16000 * 60);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = double(i) / 16000.0;
    pcm[i] = float(0.3 * std::sin(2.0 * M_PI * 440.0 * t) * (0.6 + 0.4 * std::sin(2.0 * M_PI * 0.7 * t)) +
                   0.05 * std::sin(double(i) * double(i) * 1e-3));
  }

  sonaro::MelFrontendConfig canary;
  canary.sample_rate = 16000;
  canary.n_mels = 128;
  canary.n_fft = 512;
  canary.win_length = 400;
  canary.hop_length = 160;
  canary.pre_emphasis = 0.97f;
  canary.f_min = 0.0f;
  canary.f_max = 8000.0f;
  canary.pad_mode = "reflect";
  canary.window = "hann_symmetric";
  canary.normalize = "per_feature";
  bench("log-mel, 60 s, speech-model settings", canary, pcm);

  sonaro::MelFrontendConfig langid = canary;
  langid.n_mels = 60;
  langid.n_fft = 400;
  langid.pre_emphasis = 0.0f;
  langid.pad_mode = "constant";
  langid.window = "hamming_periodic";
  langid.normalize = "sentence_mean";
  langid.top_db = 80.0f;
  bench("log-mel, 60 s, 400-point mixed-radix path", langid, pcm);
  return 0;
}
