#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace parlivo::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Opens, writes and syncs; the caller renames or keeps it.
Status write_synced(const std::filesystem::path &path, std::string_view bytes, unsigned mode,
                    bool force_mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return os_error(errno);
  if (force_mode && ::fchmod(fd.get(), mode) != 0) return os_error(errno);
  if (auto st = write_all(fd.get(), bytes); !st) return st;
  if (::fsync(fd.get()) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path &path,
                                                       size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno);
  }
  const size_t cap = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), cap)));
  char buf[65536];
  while (out.size() < cap) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path &path) {
  return read_file_if_exists(path, SIZE_MAX);
}

Result<std::string> read_file(const std::filesystem::path &path) {
  auto r = read_file_if_exists(path);
  if (!r) return r.error();
  if (!*r) return os_error(ENOENT);
  return std::move(**r);
}

Status replace_file(const std::filesystem::path &target, const std::filesystem::path &temp,
                    std::string_view bytes) {
  if (auto st = write_synced(temp, bytes, 0600, true); !st) return st;
  if (::rename(temp.c_str(), target.c_str()) != 0) return os_error(errno);
  // Make the rename itself durable.
  Fd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status write_file(const std::filesystem::path &path, std::string_view bytes, unsigned mode) {
  return write_synced(path, bytes, mode, true);
}

}  // namespace parlivo::platform
