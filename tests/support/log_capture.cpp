/*
 * Captures log output for tests in two ways. LogCapture registers itself as the engine's log
 * callback and stores lines under a mutex, while its readers work on a copy or under the same
 * lock. StderrCapture points descriptor 2 at a temporary file and puts the saved descriptor back
 * when destroyed.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sonaro.h"

namespace parlivo::test {

// The engine is given `this`, so the object must outlive the registration; the destructor clears
// it.
LogCapture::LogCapture() { sonaro_log_set(&LogCapture::callback, this); }

LogCapture::~LogCapture() { sonaro_log_set(nullptr, nullptr); }

void LogCapture::callback(int level, const char *text, void *user_data) {
  auto *self = static_cast<LogCapture *>(user_data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back({level, text != nullptr ? text : ""});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Loops over the copy from lines(), which has already released the non-recursive mutex. An empty
// `part` matches every line.
std::vector<LogLine> LogCapture::matching(std::string_view part) const {
  std::vector<LogLine> out;
  for (const LogLine &l : lines())
    if (l.text.find(part) != std::string::npos) out.push_back(l);
  return out;
}

bool LogCapture::has_line(int level, std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogLine &l : lines_)
    if (l.level == level && l.text == text) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::string LogCapture::dump() const {
  std::ostringstream out;
  for (const LogLine &l : lines()) out << "[" << l.level << "] " << l.text << "\n";
  return out.str();
}

namespace {

#if defined(_WIN32)
// mkstemp, but the file may be opened again by its name while the descriptor holds it
// (text() reads it so): mingw-w64's mkstemp opens it for its descriptor alone.
int make_temp_file(char *path) {
  const size_t n = std::strlen(path);
  if (n < 6) return -1;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned long long counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned long long v = (static_cast<unsigned long long>(_getpid()) << 32) ^ static_cast<unsigned long long>(clock()) ^
                           (++counter * 0x9E3779B97F4A7C15ull);
    // Fills the last six characters with base-36 digits, lowest first: 37 would give "bbaaaa".
    for (size_t i = n - 6; i < n; ++i, v /= 36) path[i] = kChars[v % 36];
    int fd = -1;
    // _O_EXCL refuses an existing file, so a name clash leads to another attempt while other
    // errors give up.
    if (_sopen_s(&fd, path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) == 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}
#else
int make_temp_file(char *path) { return mkstemp(path); }
#endif

}  // namespace

StderrCapture::StderrCapture() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "parlivo-stderr-XXXXXX").string();
  int fd = make_temp_file(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  // Flushed before the switch so that earlier buffered text still reaches the old standard error.
  std::fflush(stderr);
  saved_fd_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushed while descriptor 2 is still the file, so captured text does not spill into the
  // restored stream.
  std::fflush(stderr);
  if (saved_fd_ >= 0) {
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  // A separate stream reads the file, leaving descriptor 2's write position alone.
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace parlivo::test
