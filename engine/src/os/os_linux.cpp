// The operating-system layer on Linux (see os.h).
#if !defined(_WIN32)

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "os/os.h"

namespace sonaro::os {

const char *getenv_utf8(const char *name) { return name ? std::getenv(name) : nullptr; }

FILE *fopen_utf8(const char *path, const char *mode) { return std::fopen(path, mode); }

bool file_name_byte_allowed(unsigned char) { return true; }

bool file_stem_allowed(const std::string &) { return true; }

bool seek(FILE *f, uint64_t offset) {
  // The cast to the signed off_t would turn an offset above INT64_MAX negative, so such an offset
  // fails before the call.
  return offset <= static_cast<uint64_t>(INT64_MAX) && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::filesystem::path path_from_utf8(const std::string &utf8) { return std::filesystem::path(utf8); }
std::string path_to_utf8(const std::filesystem::path &path) { return path.string(); }

bool ReadFile::open(const char *path) {
  // Closing first lets one object be opened again without leaking its descriptor, and leaves it
  // closed when the new open fails.
  close();
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

bool ReadFile::read_at(uint64_t offset, void *out, size_t size) const {
  if (handle_ == kNone) return false;
  char *at = static_cast<char *>(out);
  // pread may give fewer bytes than asked, so the loop moves on by what arrived until nothing is
  // left. A size of zero succeeds without a read.
  while (size > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    // Each request is capped at 1 GiB: a read of 2.5 GiB takes at least three calls.
    const size_t chunk = std::min<size_t>(size, size_t(1) << 30);
    // pread takes its own offset and leaves the descriptor's position alone, which lets threads
    // share one handle.
    const ssize_t got = ::pread(static_cast<int>(handle_), at, chunk, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the end of the file
    at += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

void ReadFile::close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  // Resetting the handle makes a second close do nothing; the destructor closes again after an
  // explicit call.
  handle_ = kNone;
}

bool write_private_file(const std::string &path, const void *data, size_t bytes, bool &opened) {
  opened = false;
  // The mode 0600 applies only when the file is created here; one that exists keeps its mode.
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  opened = true;
  const char *p = static_cast<const char *>(data);
  bool ok = true;
  while (bytes > 0) {
    const ssize_t w = ::write(fd, p, bytes);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += w;
    bytes -= static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

size_t page_size() {
  static const size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t(4096);
  }();
  return page;
}

namespace {

void set_error(std::string *text, const char *message) {
  // This reads errno, so it has to run before any cleanup call such as close, which may overwrite
  // the value.
  if (text != nullptr) *text = std::string(message) + ": error " + std::to_string(static_cast<unsigned long>(errno));
}

}  // namespace

bool map_read_only(const char *path, void **base, size_t *size, std::string *error) {
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    set_error(error, "open failed");
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    set_error(error, "fstat failed");
    ::close(fd);
    return false;
  }
  // mmap refuses a length of zero, so an empty file is told apart here and gets a text without an
  // error number.
  if (st.st_size == 0) {
    if (error) *error = "empty file";
    ::close(fd);
    return false;
  }
  void *mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    set_error(error, "mmap failed");
    ::close(fd);
    return false;
  }
  ::close(fd);  // the mapping keeps the file
  // In place of a prefetch: ask for the whole file to be read ahead.
  ::madvise(mapped, static_cast<size_t>(st.st_size), MADV_WILLNEED);
  *base = mapped;
  *size = static_cast<size_t>(st.st_size);
  return true;
}

void unmap(void *base, size_t size) {
  if (base != nullptr) ::munmap(base, size);
}

void release_mapped_pages(const void *data, size_t bytes) {
  uintptr_t begin, end;
  // Rounding inward spares the partial pages at both ends, which may hold a neighbour's bytes.
  if (page_range(data, bytes, false, &begin, &end))
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

bool discard_private_pages(void *data, size_t bytes) {
  uintptr_t begin, end;
  // A range that holds no whole page also gives false, so the caller clears it.
  if (!page_range(data, bytes, false, &begin, &end)) return false;
  // Private anonymous memory: dropped pages come back zero-filled.
  if (::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED) != 0) return false;
  const uintptr_t from = reinterpret_cast<uintptr_t>(data), to = from + bytes;
  // The request covered whole pages only, so the ends are cleared by hand. With 4096-byte pages,
  // 10000 bytes at address 5000 drop 8192 to 12287, and these fills clear 5000 to 8191 and 12288
  // to 14999.
  std::fill(reinterpret_cast<char *>(from), reinterpret_cast<char *>(begin), 0);
  std::fill(reinterpret_cast<char *>(end), reinterpret_cast<char *>(to), 0);
  return true;
}

void populate_mapped_pages(const void *data, size_t bytes) {
#if defined(MADV_POPULATE_READ)
  uintptr_t begin, end;
  // A refusal (an older kernel) leaves the pages to fault one by one.
  if (page_range(data, bytes, true, &begin, &end))
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_READ);
#else
  (void)data;
  (void)bytes;
#endif
}

void populate_private_pages(void *data, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  // Rounding outward does no harm to neighbours: the request faults pages in as writable without
  // changing their contents.
  uintptr_t begin, end;
  // A refusal (an older kernel) leaves the pages to fault one by one as before.
  if (page_range(data, bytes, true, &begin, &end))
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

void prefer_huge_pages(void *data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t base = reinterpret_cast<uintptr_t>(data);
  // Only 2 MiB blocks that lie wholly inside the range are asked for: 6 MiB starting at 3 MiB
  // gives 4 to 8 MiB, two huge pages. A range without such a block is left alone.
  const uintptr_t begin = (base + kHuge - 1) / kHuge * kHuge;
  const uintptr_t end = (base + bytes) / kHuge * kHuge;
  if (base != 0 && end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

int affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  // Processors of one core list the same siblings, so the set holds one text per core. Processors
  // 0, 1 and 4 with the lists "0,4", "1,5" and "0,4" count as two cores.
  std::set<std::string> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
    std::string siblings;
    // One unreadable list gives 0 for the whole count, since skipping the processor could report
    // too few cores.
    if (!std::getline(in, siblings) || siblings.empty()) return 0;
    cores.insert(siblings);
  }
  return static_cast<int>(cores.size());
}

const char *const kModulePrefix = "libggml-";
const char *const kModuleExtension = ".so";

// RTLD_NOW resolves the module's symbols at once, so an unresolved one shows here as null and not
// at a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
void *open_module(const std::filesystem::path &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void *module_symbol(void *module, const char *name) { return module ? dlsym(module, name) : nullptr; }

void close_module(void *module) {
  if (module != nullptr) dlclose(module);
}

}  // namespace sonaro::os

#endif  // !_WIN32
