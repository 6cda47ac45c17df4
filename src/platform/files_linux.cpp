/*
 * Reads and writes files through POSIX descriptors, turning failed calls into errors from errno.
 * Whole-file reads go through read_bounded and whole-file writes through write_and_sync; the
 * public functions then add the file's name with cannot. replace_file fills a separate file and
 * renames it over the target, whereas write_file changes the file where it stands. InputFile and
 * OutputFile hold a descriptor between calls and leave naming the file to the caller.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "json/json.h"

namespace parlivo::platform {

namespace {

// Owns one descriptor, so the early error returns below need no cleanup. A negative value, as
// after a failed open, means nothing is owned.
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
    // Forgotten even when the close failed: the destructor's second close could hit a descriptor
    // that has since been given the same number.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A write may take only part of the bytes, so the view shrinks by what was taken: 10 bytes with 4
// taken leaves 6 for the next round.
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

// Writes and syncs the whole of an open regular file.
Status write_and_sync(Fd &fd, std::string_view bytes) {
  if (auto st = write_all(fd.get(), bytes); !st) return st;
  // Comes before the close because it needs the descriptor; replace_file relies on the content
  // being on disk before its rename.
  if (::fsync(fd.get()) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);
  return {};
}

// A new file in place of whatever stood at `path` (a leftover, a link or a pipe put
// there is removed, never followed or waited on); the caller renames it.
Status write_new(const std::filesystem::path &path, std::string_view bytes, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return os_error(errno);
  // The umask cuts the mode given to open (0666 becomes 0644 under 022), so the mode is set again
  // in full.
  if (::fchmod(fd.get(), mode) != 0) return os_error(errno);
  return write_and_sync(fd, bytes);
}

// The whole file, or none when it does not exist; errors without the file's name.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path &path, size_t max_bytes) {
  // Without waiting: a named pipe put in the file's place must not hold the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // A missing folder on the way gives ENOENT too and also counts as no file.
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno);
  }
  struct stat st;
  // Asks about the descriptor rather than the path, so the answer holds for the very file read
  // below.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  // A device or a pipe has no end to read to (a link to /dev/zero never stops).
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("Not a regular file");
  // One byte past the limit shows the excess: with a limit of 10, a 50-byte file yields 11 bytes.
  // SIZE_MAX stays as it is, since adding 1 would wrap to 0 and nothing would be read.
  const size_t cap = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::string out;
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

}  // namespace

PathText path_text(const std::filesystem::path &path) {
  return PathText{path.native(), json::is_valid_utf8(path.native())};
}

Error cannot(const char *what, const std::filesystem::path &path, Error cause) {
  return std::move(cause).context(std::string(what) + " " + path.string());
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path &path,
                                                       size_t max_bytes) {
  auto got = read_bounded(path, max_bytes);
  if (!got) return cannot("Cannot read", path, std::move(got).error());
  return got;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path &path) {
  return read_file_if_exists(path, SIZE_MAX);
}

Result<std::string> read_file(const std::filesystem::path &path) {
  auto r = read_file_if_exists(path);
  if (!r) return r.error();
  // Here a missing file is an error; the errors passed on above already carry the path.
  if (!*r) return cannot("Cannot read", path, os_error(ENOENT));
  return std::move(**r);
}

// `temp` must be on the same filesystem as `target`, because rename does not cross to another.
Status replace_file(const std::filesystem::path &target, const std::filesystem::path &temp,
                    std::string_view bytes) {
  // A save that fails (a full disk, typically) leaves no temporary file behind.
  if (auto st = write_new(temp, bytes, 0600); !st) {
    ::unlink(temp.c_str());
    return cannot("Cannot write", temp, std::move(st).error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Built before the unlink, which may overwrite errno.
    Error failed = cannot("Cannot replace", target, os_error(errno));
    ::unlink(temp.c_str());
    return failed;
  }
  // Make the rename itself durable.
  Fd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place by now, so a failure here is not reported.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

namespace {

// Keeps the existing file, so links to it still lead to the new content, but the old content is
// gone once ftruncate has run.
Status write_in_place(const std::filesystem::path &path, std::string_view bytes, unsigned mode) {
  // Truncated only once it is known to be a regular file; a pipe does not hold the open.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (fd.get() < 0 && errno == ENXIO) return Error("Not a regular file");  // a pipe nobody reads
  if (fd.get() < 0) return os_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error("Not a regular file");
  // open applies its mode only to a file it creates, so an existing one gets it here.
  if (::fchmod(fd.get(), mode) != 0) return os_error(errno);
  if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
  return write_and_sync(fd, bytes);
}

}  // namespace

Status write_file(const std::filesystem::path &path, std::string_view bytes, unsigned mode) {
  if (auto st = write_in_place(path, bytes, mode); !st) return cannot("Cannot write", path, std::move(st).error());
  return {};
}

namespace {

FileInfo info_of(const struct stat &st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::Regular;
    info.size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::Directory;
  }
  return info;
}

}  // namespace

Error directory_error() { return os_error(EISDIR); }

Status move_replacing(const std::filesystem::path &from, const std::filesystem::path &to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

Result<FileInfo> file_info(const std::filesystem::path &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return info_of(st);
}

Result<InputFile> InputFile::open(const std::filesystem::path &path) {
  int fd;
  do {
    // A folder opens here as well; info() tells the caller what was opened.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return InputFile(fd);
}

InputFile::~InputFile() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Result<FileInfo> InputFile::info() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return os_error(errno);
  return info_of(st);
}

// May return fewer bytes than asked for, so a caller reads on until 0. An empty span gives 0 too.
Result<size_t> InputFile::read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<OutputFile> OutputFile::open(const std::filesystem::path &path, Mode mode, unsigned permissions) {
  // With O_APPEND each write lands at the current end, even if another process has added to the
  // file meanwhile.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return os_error(errno);
  return OutputFile(fd);
}

OutputFile::~OutputFile() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  return write_all(static_cast<int>(handle_),
                   std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

Status OutputFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return os_error(errno);
  return {};
}

Status OutputFile::close() {
  int fd = static_cast<int>(handle_);
  // Cleared first so that the destructor does not close the same number again.
  handle_ = kNone;
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace parlivo::platform
