#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlivo::test {

struct Finished {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A child process with its standard output and error captured to files.
class Process {
 public:
  // `env` entries "NAME=value" replace or add variables; "NAME" alone removes one.
  Process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
          const std::filesystem::path &cwd = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout`; no value if the process still runs.
  std::optional<Finished> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path dir_;
};

// Runs to the end (or kills after `timeout`).
Finished run_process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60),
                     const std::filesystem::path &cwd = {});

// The program under test.
std::filesystem::path parlivo_binary();

// The environment entry for a long-running instance of the program: memory errors
// still end it, but its leak check at exit is off. That check stops every thread,
// and the instance exits with the tray's, the connection listener's and the audio
// library's threads still running; the checker's tracer then crashes now and then
// ("Tracer caught signal 11") and turns a clean exit into status 1. The code's own
// leaks are checked by the tests that run it in their process.
inline constexpr const char *kInstanceSanitizerOptions = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0";

}  // namespace parlivo::test
