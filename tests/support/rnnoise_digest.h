// A fixed recording run through the noise suppressor, reduced to one digest. The
// Linux and the Windows build compile the same RNNoise source and must clean a
// recording the same way: both check their digest against the same value.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "denoise/suppressor.h"

namespace parlivo::test {

// The digest both builds give (FNV-1a over the bits of every output sample and
// speech probability).
inline constexpr uint64_t kRnnoiseDigest = 0x7d93d197e8d855c1ull;

// 500 frames: a 200 Hz triangle wave that sounds in 60 frames of every 100, over
// steady noise, made with integer arithmetic alone (no mathematical library whose
// last bits could differ between the systems).
inline uint64_t rnnoise_digest() {
  const std::unique_ptr<FrameSuppressor> s = make_rnnoise_suppressor();
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  };
  uint32_t seed = 12345;
  std::vector<float> in(kSuppressorFrame), out(kSuppressorFrame);
  for (int frame = 0; frame < 500; ++frame) {
    for (size_t i = 0; i < kSuppressorFrame; ++i) {
      seed = seed * 1103515245u + 12345u;
      const int noise = static_cast<int>((seed >> 8) & 0xfff) - 2048;  // ±2048
      const int k = static_cast<int>(frame * kSuppressorFrame + i) % 240;  // 200 Hz at 48 kHz
      const int triangle = (k < 120 ? k - 60 : 180 - k) * 160;            // ±9600
      in[i] = static_cast<float>((frame % 100 < 60 ? triangle : 0) + noise);
    }
    const float p = s->process(out.data(), in.data());
    mix(&p, sizeof p);
    mix(out.data(), out.size() * sizeof(float));
  }
  return h;
}

}  // namespace parlivo::test
