#include "platform/system.h"

#include "platform/windows_text.h"

#include <bcrypt.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winnls.h>

#include <io.h>

#include <cstdio>
#include <system_error>

namespace parlivo::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t *path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') out = std::filesystem::path(path);
  CoTaskMemFree(path);
  return out;
}

// The whole 64-bit range of a file, as the instance lock covers it.
constexpr DWORD kAllLow = 0xFFFFFFFF, kAllHigh = 0xFFFFFFFF;

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Locks the whole file behind `h` exclusively without waiting: true when this
// handle now holds it, false when another one does.
Result<bool> lock_all(HANDLE h) {
  OVERLAPPED at{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kAllLow, kAllHigh, &at))
    return true;
  DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION || err == ERROR_IO_PENDING)
    return false;
  return windows_error(err);
}

HANDLE open_lock_file(const std::filesystem::path &file) {
  return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The file beside the lock file that carries the transcription mark (the instance
// lock covers every byte of its own file).
std::filesystem::path mark_file(HANDLE lock) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(lock, path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  return std::filesystem::path(path + L".transcription");
}

}  // namespace

std::optional<std::filesystem::path> data_folder() {
  // The per-user locator answers only when both application-data folders are known.
  std::optional<std::filesystem::path> local = known_folder(FOLDERID_LocalAppData);
  if (!local || !known_folder(FOLDERID_RoamingAppData)) return std::nullopt;
  return *local / "zolt" / "parlivo" / "data";
}

Status create_data_folder(const std::filesystem::path &folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_windows_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return windows_error(ERROR_DIRECTORY);
  return {};
}

Result<InstanceLock> InstanceLock::open(const std::filesystem::path &file) {
  HANDLE h = open_lock_file(file);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error();
  return InstanceLock(reinterpret_cast<intptr_t>(h));
}

InstanceLock::~InstanceLock() {
  if (mark_ != kNone) CloseHandle(handle_of(mark_));
  if (handle_ != kNone) CloseHandle(handle_of(handle_));
}

Result<bool> InstanceLock::try_lock() { return lock_all(handle_of(handle_)); }

Status InstanceLock::mark_transcription() {
  if (mark_ != kNone) return {};
  std::filesystem::path path = mark_file(handle_of(handle_));
  if (path.empty()) return last_windows_error();
  HANDLE h = open_lock_file(path);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error();
  Result<bool> locked = lock_all(h);
  if (!locked || !*locked) {
    CloseHandle(h);
    return locked ? windows_error(ERROR_LOCK_VIOLATION) : std::move(locked).error();
  }
  mark_ = reinterpret_cast<intptr_t>(h);
  return {};
}

bool InstanceLock::held_by_transcription() const {
  std::filesystem::path path = mark_file(handle_of(handle_));
  if (path.empty()) return false;
  HANDLE h = open_lock_file(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  Result<bool> locked = lock_all(h);
  // Closing the handle releases a lock taken only to look.
  CloseHandle(h);
  return locked && !*locked;
}

std::vector<std::string> program_arguments(int argc, char **argv) {
  // The C runtime's own argv is in the ANSI code page; the wide command line is exact.
  // Any other argument list (a caller's own) is UTF-8 already.
  if (argv != __argv) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  int count = 0;
  wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (words == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(from_wide(words[i]));
  LocalFree(words);
  return out;
}

void attach_parent_console(std::span<const std::string> arguments) {
  for (const std::string &a : arguments) {
    if (a == "--hidden") continue;
    // Whether it worked changes nothing: without a console, nothing is printed.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
      // Only the streams that go nowhere are given the console: one the parent
      // redirected to a file or a pipe keeps going there.
      for (FILE *stream : {stdout, stderr}) {
        const int fd = _fileno(stream);
        const intptr_t handle = fd < 0 ? -1 : _get_osfhandle(fd);
        if (handle == -1 || handle == -2) std::freopen("CONOUT$", "w", stream);
      }
    }
    return;
  }
}

Result<std::filesystem::path> executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return last_windows_error();
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

Status random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ULONG step = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 20));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Error("The system's random source failed (status " + std::to_string(st) + ")");
    done += step;
  }
  return {};
}

// The Windows heap hands large blocks back to the system by itself.
void return_large_blocks_to_system() {}

unsigned processor_count() {
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return static_cast<unsigned>(n);
}

std::vector<std::string> preferred_ui_languages() {
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
  std::wstring buffer(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return {};
  // A list of names, each ended by a null character, the list by one more.
  std::vector<std::string> names;
  for (size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
    size_t end = buffer.find(L'\0', at);
    if (end == std::wstring::npos) end = buffer.size();
    names.push_back(from_wide(std::wstring_view(buffer).substr(at, end - at)));
    at = end + 1;
  }
  return names;
}

}  // namespace parlivo::platform
