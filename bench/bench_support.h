#pragma once

// Measuring helpers the benchmarks share: peak resident memory, wall and CPU clocks
// and a deterministic test signal.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace parlivo::bench {

// The process's peak resident set in KiB (-1 when unknown).
inline long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of the process, in seconds.
inline double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A gliding tone of `seconds` at 16 kHz.
inline std::vector<float> audio(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200.0 + 50 * std::sin(i / 8000.0)) * i / 16000.0));
  return pcm;
}

}  // namespace parlivo::bench
