#pragma once

// Test fixtures around the engine's log: LogCapture installs a callback that keeps
// every line the engine (and ggml) logs while it lives; StderrCapture catches what the
// process writes to its standard error.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parlivo::test {

struct LogLine {
  int level = 0;
  std::string text;
};

class LogCapture {
 public:
  // Installs the capturing callback. On destruction the engine's log is silenced
  // (it has no way back to standard error).
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogLine> lines() const;
  // Lines whose text contains `part`.
  std::vector<LogLine> matching(std::string_view part) const;
  std::size_t count(std::string_view part) const { return matching(part).size(); }
  bool contains(std::string_view part) const { return count(part) > 0; }
  // Whether a line of exactly `text` was logged at `level`.
  bool has_line(int level, std::string_view text) const;
  void clear();
  // Every line, one per row, for failure messages.
  std::string dump() const;

 private:
  static void callback(int level, const char *text, void *user_data);

  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Redirects file descriptor 2 into a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  int saved_fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace parlivo::test
