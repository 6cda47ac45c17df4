/*
 * Implements the system services on Linux with environment variables, file locks and kernel calls.
 * InstanceLock puts two independent locks on one descriptor: flock() on the whole file for the
 * instance, and a record lock on the first byte for the transcription mark. Closing the descriptor
 * gives up both.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace parlivo::platform {

std::optional<std::filesystem::path> data_folder() {
  const char *xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and HOME is tried, so the result does not depend on the
  // current directory.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "parlivo";
  const char *home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "share" / "parlivo";
  return std::nullopt;
}

Status create_data_folder(const std::filesystem::path &folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  // Only the last folder is made with mode 0700; its parents get the default mode. EEXIST is no
  // failure here, because the stat() below checks that what exists is a directory.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // The folder holds recordings, the vocabulary and the command token: an older or
  // hand-made folder is made private too, when it is the user's own.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return os_error(errno);
  return {};
}

Result<InstanceLock> InstanceLock::open(const std::filesystem::path &file) {
  // flock() belongs to the open file, not the process: without O_CLOEXEC a started program would
  // inherit the descriptor and could keep the lock after this process ends.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Result<bool> InstanceLock::try_lock() {
  for (;;) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return os_error(errno);
  }
}

namespace {

// A length of 1 matters, as 0 would mean up to the end of the file. The byte need not exist, so an
// empty lock file will do.
struct flock first_byte(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return l;
}

}  // namespace

// A record lock, independent of the whole-file flock() that is the instance lock.
Status InstanceLock::mark_transcription() {
  // Record locks belong to the process, and closing any descriptor of this file in the process
  // drops them. Do not open and close the lock file elsewhere while the mark is needed.
  struct flock l = first_byte(F_WRLCK);
  if (::fcntl(static_cast<int>(handle_), F_SETLK, &l) != 0) return os_error(errno);
  return {};
}

bool InstanceLock::held_by_transcription() const {
  struct flock l = first_byte(F_WRLCK);
  // F_GETLK takes no lock: it sets l_type to F_UNLCK when the lock could be had. The process's own
  // mark does not conflict, so the holder itself gets false.
  if (::fcntl(static_cast<int>(handle_), F_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

std::vector<std::string> program_arguments(int argc, char **argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// The console is inherited.
void attach_parent_console(std::span<const std::string>) {}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value());
  return p;
}

Status random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom() may return fewer bytes than asked: after 256 of 600, the next call asks for the
    // remaining 344.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void return_large_blocks_to_system() {
  // glibc's own starting threshold, fixed (setting it turns the raising off).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

unsigned processor_count() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 0;
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> names;
  if (const char *list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) names.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(var);
    // A variable that is set but empty counts as unset. LANGUAGE "ro:en" with only LANG
    // "ro_RO.UTF-8" set gives "ro", "en", "ro_RO.UTF-8".
    if (value != nullptr && *value != '\0') {
      names.emplace_back(value);
      break;
    }
  }
  return names;
}

}  // namespace parlivo::platform
