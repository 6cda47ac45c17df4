#pragma once

// Pieces the benchmarks on release-shaped model files share: the clocks, the peak
// resident memory, a test recording, and the model file written on demand.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_writer/file_desc.h"

namespace parlivo::bench {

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

// Writes the file `build` describes to `path` unless it exists, in a child process so
// that writing it does not count towards the benchmark's peak memory. False (after a
// message naming `owner`) when writing failed.
template <class Build>
bool write_once(const std::filesystem::path &path, const char *owner, Build &&build) {
  if (std::filesystem::exists(path)) return true;
  std::printf("writing %s ...\n", path.c_str());
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      tools::FileDesc f = build();
      f.write(path.string() + ".part");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s bench: writing the model failed\n", owner);
    return false;
  }
  std::filesystem::rename(path.string() + ".part", path);
  return true;
}

}  // namespace parlivo::bench
