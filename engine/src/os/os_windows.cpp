// The operating-system layer on Windows (see os.h). Paths and environment values are
// UTF-8 at the interface and UTF-16 at every system call.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "os/os.h"

namespace sonaro::os {

namespace {

std::wstring widen(const char *utf8) {
  if (utf8 == nullptr || *utf8 == '\0') return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string narrow(const wchar_t *wide) {
  if (wide == nullptr || *wide == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

void set_error(std::string *text, const char *message) {
  const unsigned long code = GetLastError();
  if (text != nullptr) *text = std::string(message) + ": error " + std::to_string(code);
}

// PrefetchVirtualMemory (Windows 8 and later), looked up once per process.
using PrefetchFn = BOOL(WINAPI *)(HANDLE, ULONG_PTR, PWIN32_MEMORY_RANGE_ENTRY, ULONG);
PrefetchFn prefetch_function() {
  static const PrefetchFn fn = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    void *fn = kernel ? reinterpret_cast<void *>(GetProcAddress(kernel, "PrefetchVirtualMemory")) : nullptr;
    return reinterpret_cast<PrefetchFn>(fn);
  }();
  return fn;
}

void prefetch(const void *data, size_t bytes) {
  PrefetchFn fn = prefetch_function();
  if (fn == nullptr || data == nullptr || bytes == 0) return;
  WIN32_MEMORY_RANGE_ENTRY range{const_cast<void *>(data), bytes};
  fn(GetCurrentProcess(), 1, &range, 0);  // a refusal leaves the pages to fault in
}

// ggml's clock counts on Windows from a start and a frequency that ggml_time_init
// sets (ggml_init calls it; on Linux it needs nothing), so a read before it divides
// by zero. The engine reads the clock in code that needs no ggml context (the host
// decoders, timings taken before a model's first graph), so the clock starts as soon
// as the engine is loaded: every part of it reaches this file through its switches.
// ggml_time_init runs once however often it is called.
[[maybe_unused]] const bool g_clock_started = (ggml_time_init(), true);

}  // namespace

const char *getenv_utf8(const char *name) {
  if (name == nullptr) return nullptr;
  // The process environment itself (the C runtime's putenv sets it too), converted to
  // UTF-8 and kept: values are few and small, and a pointer handed out must stay valid.
  const std::wstring wname = widen(name);
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
    return "";  // set and empty
  }
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  if (got == 0 || got >= n) return nullptr;
  value.resize(got);
  static std::mutex mutex;
  static std::set<std::string> *kept = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(mutex);
  return kept->insert(narrow(value.c_str())).first->c_str();
}

bool file_name_byte_allowed(unsigned char c) { return c == 0 || std::strchr("<>:\"|?*", c) == nullptr; }

bool file_stem_allowed(const std::string &stem) {
  std::string base = stem.substr(0, stem.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char &ch : base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return false;
  return !(base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9');
}

FILE *fopen_utf8(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

bool seek(FILE *f, uint64_t offset) {
  return offset <= static_cast<uint64_t>(INT64_MAX) && _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::filesystem::path path_from_utf8(const std::string &utf8) { return std::filesystem::path(widen(utf8.c_str())); }

std::string path_to_utf8(const std::filesystem::path &path) { return narrow(path.c_str()); }

bool ReadFile::open(const char *path) {
  close();
  if (path == nullptr) return false;
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool ReadFile::read_at(uint64_t offset, void *out, size_t size) const {
  if (handle_ == kNone) return false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  char *at = static_cast<char *>(out);
  while (size > 0) {
    // A read at an offset of its own does not move a shared file position, so threads
    // may read one handle at once.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, size_t(1) << 30));
    DWORD got = 0;
    if (!::ReadFile(h, at, chunk, &got, &where) || got == 0) return false;  // an error, or the end
    at += got;
    offset += got;
    size -= got;
  }
  return true;
}

void ReadFile::close() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

namespace {

// The security of a file only its owner may use, Windows' form of mode 0600: a
// protected access list (nothing inherited from the folder) with one entry, all access
// for the process's user.
class OwnerOnlySecurity {
 public:
  // False when the process's user cannot be read or the list cannot be made.
  bool make() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    user_.assign(n, 0);
    const bool got = n > 0 && GetTokenInformation(token, TokenUser, user_.data(), n, &n);
    CloseHandle(token);
    if (!got) return false;
    PSID sid = reinterpret_cast<TOKEN_USER *>(user_.data())->User.Sid;
    const DWORD acl_bytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.assign(acl_bytes, 0);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, acl_bytes, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return false;
    attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
    return true;
  }
  SECURITY_ATTRIBUTES *attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_, acl_;  // from operator new: aligned for the structures
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

bool write_private_file(const std::string &path, const void *data, size_t bytes, bool &opened) {
  opened = false;
  const std::wstring wide = widen(path.c_str());
  // Without an owner-only access list the file is not made (it would take the folder's).
  OwnerOnlySecurity security;
  if (!security.make()) return false;
  // A symbolic link (or junction) in the file's place is refused, not followed: opened
  // as itself, it shows as a reparse point and is left alone. A file that exists keeps
  // its access list, as a file keeps its mode on Linux.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, security.attributes(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      !SetEndOfFile(h)) {
    CloseHandle(h);
    return false;
  }
  opened = true;
  const char *p = static_cast<const char *>(data);
  bool ok = true;
  while (bytes > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes, size_t(1) << 30));
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) {
      ok = false;
      break;
    }
    p += written;
    bytes -= written;
  }
  if (!CloseHandle(h)) ok = false;
  return ok;
}

size_t page_size() {
  static const size_t page = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? static_cast<size_t>(info.dwPageSize) : size_t(4096);
  }();
  return page;
}

bool map_read_only(const char *path, void **base, size_t *size, std::string *error) {
  HANDLE file = path ? CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                     : INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    set_error(error, "CreateFileW failed");
    return false;
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file, &length)) {
    set_error(error, "GetFileSizeEx failed");
    CloseHandle(file);
    return false;
  }
  if (length.QuadPart == 0) {
    if (error) *error = "empty file";
    CloseHandle(file);
    return false;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    set_error(error, "CreateFileMappingW failed");
    CloseHandle(file);
    return false;
  }
  void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    set_error(error, "MapViewOfFile failed");
    CloseHandle(mapping);
    CloseHandle(file);
    return false;
  }
  // The view keeps the mapping and the file alive.
  CloseHandle(mapping);
  CloseHandle(file);
  const size_t bytes = static_cast<size_t>(length.QuadPart);
  prefetch(view, bytes);
  *base = view;
  *size = bytes;
  return true;
}

void unmap(void *base, size_t) {
  if (base != nullptr) UnmapViewOfFile(base);
}

void release_mapped_pages(const void *data, size_t bytes) {
  uintptr_t begin, end;
  // Unlocking pages that are not locked takes them out of the working set; the system
  // keeps their contents as file cache and maps them again at the next touch.
  if (page_range(data, bytes, false, &begin, &end)) VirtualUnlock(reinterpret_cast<void *>(begin), end - begin);
}

bool discard_private_pages(void *, size_t) {
  // Windows can discard private pages (DiscardVirtualMemory, MEM_RESET), but their
  // contents are then undefined, not zero: the caller clears the memory.
  return false;
}

void populate_mapped_pages(const void *data, size_t bytes) {
  uintptr_t begin, end;
  if (page_range(data, bytes, true, &begin, &end)) prefetch(reinterpret_cast<void *>(begin), end - begin);
}

void populate_private_pages(void *, size_t) {}

void prefer_huge_pages(void *, size_t) {}

int affinity_processors() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  int n = 0;
  for (DWORD_PTR m = process; m != 0; m &= m - 1) ++n;
  if (n > 0) return n;
  // A process spread over several processor groups reports an empty mask.
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

int affinity_cores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 0;
  DWORD bytes = 0;
  GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &bytes);
  if (bytes == 0) return 0;
  std::vector<char> buffer(bytes);
  auto *info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buffer.data());
  if (!GetLogicalProcessorInformationEx(RelationProcessorCore, info, &bytes)) return 0;
  // The process mask is of the process's own group.
  USHORT group = 0;
  {
    USHORT groups[4] = {};
    USHORT n = 4;
    if (GetProcessGroupAffinity(GetCurrentProcess(), &n, groups) && n >= 1) group = groups[0];
  }
  int cores = 0;
  for (DWORD at = 0; at < bytes;) {
    auto *entry = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buffer.data() + at);
    if (entry->Size == 0) break;
    if (entry->Relationship == RelationProcessorCore) {
      for (WORD g = 0; g < entry->Processor.GroupCount; ++g) {
        const GROUP_AFFINITY &a = entry->Processor.GroupMask[g];
        if (a.Group == group && (a.Mask & process) != 0) {
          ++cores;
          break;
        }
      }
    }
    at += entry->Size;
  }
  return cores;
}

namespace {

uint64_t ticks(const FILETIME &t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

struct TimeSample {
  uint64_t wall = 0;   // 100 ns units
  uint64_t busy = 0;   // all processors' time outside the idle loop
  uint64_t own = 0;    // this process's kernel and user time
};

bool take_sample(TimeSample &s) {
  FILETIME idle, kernel, user, created, exited, own_kernel, own_user, now;
  if (!GetSystemTimes(&idle, &kernel, &user)) return false;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &own_kernel, &own_user)) return false;
  GetSystemTimeAsFileTime(&now);
  // The system's kernel time includes its idle time.
  const uint64_t k = ticks(kernel), i = ticks(idle);
  s.busy = (k > i ? k - i : 0) + ticks(user);
  s.own = ticks(own_kernel) + ticks(own_user);
  s.wall = ticks(now);
  return true;
}

}  // namespace

int busy_processors_elsewhere() {
  // Windows keeps no count of runnable threads; its processor times since the last
  // measure stand in for one.
  static std::mutex mutex;
  static TimeSample last;
  static bool have_last = false;
  static int last_result = 0;
  TimeSample now;
  std::lock_guard<std::mutex> lock(mutex);
  if (!take_sample(now)) return 0;
  if (!have_last) {
    last = now;
    have_last = true;
    return 0;
  }
  constexpr uint64_t kMinimumWall = 10 * 10000;  // 10 ms
  if (now.wall < last.wall + kMinimumWall) return last_result;
  const uint64_t wall = now.wall - last.wall;
  const uint64_t busy = now.busy > last.busy ? now.busy - last.busy : 0;
  const uint64_t own = now.own > last.own ? now.own - last.own : 0;
  const uint64_t elsewhere = busy > own ? busy - own : 0;
  last = now;
  last_result = static_cast<int>((elsewhere + wall / 2) / wall);
  return last_result;
}

const char *const kModulePrefix = "ggml-";
const char *const kModuleExtension = ".dll";

void *open_module(const std::filesystem::path &path) {
  // No error dialog for a module that cannot be loaded.
  const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryW(path.c_str());
  SetErrorMode(before);
  return reinterpret_cast<void *>(module);
}

void *module_symbol(void *module, const char *name) {
  return module ? reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name)) : nullptr;
}

void close_module(void *module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void sleep_on_word(const std::atomic<uint32_t> &word, uint32_t old) {
  WaitOnAddress(const_cast<std::atomic<uint32_t> *>(&word), &old, sizeof old, INFINITE);
}

void wake_word_all(std::atomic<uint32_t> &word) { WakeByAddressAll(&word); }

void wake_word_one(std::atomic<uint32_t> &word) { WakeByAddressSingle(&word); }

}  // namespace sonaro::os

#endif  // _WIN32
