// Conversion to 16 kHz, noise suppression and speech filtering of a 60 s
// recording at 48 kHz stereo: noise throughout, with voiced bursts in it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/convert.h"
#include "denoise/denoise.h"
#include "speech/prepare.h"

namespace {

std::vector<float> recording(unsigned rate, unsigned channels, double seconds) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Two seconds of a voiced sound (a 140 Hz pulse train through formant-like
    // resonances), one second of noise alone.
    const bool voiced = std::fmod(t, 3.0) < 2.0;
    double v = 0;
    if (voiced)
      for (int h = 1; h < 25; ++h) {
        const double f = 140.0 * h;
        const double gain = 1.0 / (1.0 + std::pow((f - 700) / 300, 2)) +
                            0.5 / (1.0 + std::pow((f - 1200) / 300, 2));
        v += 0.1 * gain * std::sin(2 * M_PI * f * t);
      }
    for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(v) + noise(rng);
  }
  return out;
}

// The best of three runs, in seconds: the figure least disturbed by other work
// on the machine.
template <typename F>
double seconds_of(F &&f) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const double duration = 60.0;
  const std::vector<float> input = recording(48000, 2, duration);

  std::vector<float> mono;
  const double convert = seconds_of([&] { mono = *parlivo::prepare_engine_audio(input, 48000, 2); });
  std::vector<float> clean;
  const double denoise = seconds_of([&] { clean = *parlivo::denoise_recording(mono); });
  size_t speech = 0;
  const double filter = seconds_of([&] {
    const parlivo::PreparedAudio prepared = *parlivo::prepare_recording(clean, true);
    speech = prepared.samples.size();
  });

  auto line = [&](const char *what, double s) {
    std::printf("%-22s %8.1f ms  %5.2f %% of the audio\n", what, s * 1e3, 100.0 * s / duration);
  };
  std::printf("60 s at 48 kHz stereo (%zu samples in, %zu at 16 kHz, %zu of speech), best of 3 runs\n", input.size(),
              mono.size(), speech);
  line("conversion to 16 kHz", convert);
  line("noise suppression", denoise);
  line("speech filtering", filter);
  line("together", convert + denoise + filter);
  return 0;
}
