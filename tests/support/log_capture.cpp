#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sonaro.h"

namespace parlivo::test {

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

StderrCapture::StderrCapture() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "parlivo-stderr-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  std::fflush(stderr);
  saved_fd_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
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
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace parlivo::test
