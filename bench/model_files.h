#pragma once

// Release-shaped model files of the benchmarks, written on demand into the build folder.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace parlivo::bench {

// Writes the file in a child process (so that its memory stays out of this one),
// into "<path>.part" first; true when the file exists afterwards.
inline bool write_once(const std::filesystem::path &path, const std::function<void(const std::string &)> &write) {
  if (std::filesystem::exists(path)) return true;
  std::printf("writing %s ...\n", path.c_str());
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      write(path.string() + ".part");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::filesystem::rename(path.string() + ".part", path);
  return true;
}

}  // namespace parlivo::bench
