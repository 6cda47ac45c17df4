/*
 * Does the file work through Win32 handles, with errors taken from the thread's last error code.
 * Reads open the file, check its kind through info_of_handle and only then copy its bytes;
 * whole-file writes end in write_and_flush, which writes, flushes and closes in that order.
 * replace_file needs that close before it can move or delete its temporary file. InputFile and
 * OutputFile store the handle as an integer and give it back to Win32 through handle_of.
 */
#include "platform/files.h"

#include "platform/windows_text.h"

#include <algorithm>
#include <cstdint>

namespace parlivo::platform {

namespace {

// A handle closed on every path.
class Handle {
 public:
  // The empty state is INVALID_HANDLE_VALUE, not null, because that is what CreateFileW returns on
  // failure.
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Closes now and reports a failure of the close itself.
  Status close() {
    HANDLE h = h_;
    // Cleared before the close, so the destructor leaves the handle alone even if CloseHandle
    // fails.
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return last_windows_error();
    return {};
  }

 private:
  HANDLE h_;
};

// The classes' kNone of -1 becomes INVALID_HANDLE_VALUE here, so a failed open and a moved-from
// object look the same.
HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Without the write share, a read would be refused while another program has the file open for
// writing.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Status write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, and casting a larger size would drop its high bits. Steps
    // of at most 1 GiB avoid that: 2.5 GiB goes out as 1, 1 and 0.5 when each step is written
    // whole.
    DWORD step = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), step, &written, nullptr)) return last_windows_error();
    bytes.remove_prefix(written);
  }
  return {};
}

Status write_and_flush(Handle &h, std::string_view bytes) {
  if (Status st = write_all(h.get(), bytes); !st) return st;
  if (!FlushFileBuffers(h.get())) return last_windows_error();
  // Reports a failed close as a failed write; on the earlier returns the Handle's destructor
  // closes instead.
  return h.close();
}

FileInfo info_of(DWORD attributes, uint64_t size) {
  FileInfo info;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileInfo::Kind::Directory;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    info.kind = FileInfo::Kind::Other;
  } else {
    info.kind = FileInfo::Kind::Regular;
    info.size = size;
  }
  return info;
}

Result<FileInfo> info_of_handle(HANDLE h) {
  // Pipes and consoles are not disk files, so they are reported as Other, without an error, before
  // any file details are asked for.
  if (GetFileType(h) != FILE_TYPE_DISK) return FileInfo{};
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return last_windows_error();
  // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
  // and low 5 give 4294967301.
  return info_of(fi.dwFileAttributes, (uint64_t{fi.nFileSizeHigh} << 32) | fi.nFileSizeLow);
}

// The whole file, or none when it does not exist; errors without the file's name.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path &path, size_t max_bytes) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that the kind check below can name it as
  // one.
  Handle h(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD err = GetLastError();
    // The second code means a folder on the way is missing, which also counts as no file.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return windows_error(err);
  }
  Result<FileInfo> info = info_of_handle(h.get());
  if (!info) return std::move(info).error();
  if (info->kind == FileInfo::Kind::Directory) return directory_error();
  if (info->kind != FileInfo::Kind::Regular) return Error("Not a regular file");
  const size_t cap = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::string out;
  // Only a first allocation: the loop below decides the length, should the file have grown or
  // shrunk since.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(info->size, cap)));
  char buf[65536];
  while (out.size() < cap) {
    DWORD got = 0;
    // Never above 65536, so the cast loses nothing. With a cap of 100000, a full first read leaves
    // 34464 to ask for.
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, cap - out.size()));
    if (!ReadFile(h.get(), buf, want, &got, nullptr)) return last_windows_error();
    // A successful read of 0 bytes is the end of the file.
    if (got == 0) break;
    out.append(buf, got);
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

PathText path_text(const std::filesystem::path &path) {
  const std::wstring &wide = path.native();
  // Handled apart because the conversion fails on a length of 0, which would mark an empty path as
  // inexact.
  if (wide.empty()) return PathText{{}, true};
  // Strictly first: a lone surrogate has no UTF-8 form.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  // The call above only measures; 0 means it met something without a UTF-8 form. The text itself
  // comes from from_wide in both cases.
  return PathText{from_wide(wide), n > 0};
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
  if (!*r) return cannot("Cannot read", path, windows_error(ERROR_FILE_NOT_FOUND));
  return std::move(**r);
}

Status replace_file(const std::filesystem::path &target, const std::filesystem::path &temp,
                    std::string_view bytes) {
  // A new file in place of whatever stood at `temp`; the data folder itself is private
  // to the user, so the file takes the folder's permissions.
  Status written = [&]() -> Status {
    // The result is not needed: if something still stands at `temp`, CREATE_NEW makes the next
    // call fail.
    DeleteFileW(temp.c_str());
    Handle h(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return last_windows_error();
    // The handle is closed by the time the lambda returns. It shares nothing, so while open it
    // would block the move and the delete below.
    return write_and_flush(h, bytes);
  }();
  if (!written) {
    DeleteFileW(temp.c_str());
    return cannot("Cannot write", temp, std::move(written).error());
  }
  // Write-through makes the call wait until the move is on disk. Without MOVEFILE_COPY_ALLOWED, a
  // move to another volume fails instead of turning into a copy.
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The error is taken before DeleteFileW can change the last error code.
    Error failed = cannot("Cannot replace", target, last_windows_error());
    DeleteFileW(temp.c_str());
    return failed;
  }
  return {};
}

// The mode is not used here. The lambda gathers the failures so that the path is added in one
// place.
Status write_file(const std::filesystem::path &path, std::string_view bytes, unsigned) {
  Status st = [&]() -> Status {
    // OPEN_ALWAYS keeps the old content until the kind is checked; CREATE_ALWAYS would empty the
    // file at once.
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return last_windows_error();
    Result<FileInfo> info = info_of_handle(h.get());
    if (!info) return std::move(info).error();
    if (info->kind != FileInfo::Kind::Regular) return Error("Not a regular file");
    // Cuts the file at the current position, which is 0 just after the open, so this empties it.
    if (!SetEndOfFile(h.get())) return last_windows_error();
    return write_and_flush(h, bytes);
  }();
  if (!st) return cannot("Cannot write", path, std::move(st).error());
  return {};
}

// What Windows itself answers when a folder is opened as a file.
Error directory_error() { return windows_error(ERROR_ACCESS_DENIED); }

Status move_replacing(const std::filesystem::path &from, const std::filesystem::path &to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_windows_error();
  return {};
}

Result<FileInfo> file_info(const std::filesystem::path &path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return last_windows_error();
  return info_of(data.dwFileAttributes, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

Result<InputFile> InputFile::open(const std::filesystem::path &path) {
  // A folder opens here as well, so a caller that wants a regular file checks info() first.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error();
  return InputFile(reinterpret_cast<intptr_t>(h));
}

InputFile::~InputFile() {
  if (handle_ != kNone) CloseHandle(handle_of(handle_));
}

Result<FileInfo> InputFile::info() const { return info_of_handle(handle_of(handle_)); }

Result<size_t> InputFile::read(std::span<uint8_t> out) {
  DWORD got = 0;
  // Larger spans are cut to 1 GiB, so a short count does not mean the end; only 0 does.
  DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
  if (!ReadFile(handle_of(handle_), out.data(), want, &got, nullptr)) {
    DWORD err = GetLastError();
    // A pipe whose writer has closed reports an error rather than 0 bytes; both codes count as the
    // end.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return windows_error(err);
  }
  return static_cast<size_t>(got);
}

Result<OutputFile> OutputFile::open(const std::filesystem::path &path, Mode mode, unsigned) {
  // With append access alone, writes go to the end of the file without a seek.
  HANDLE h = CreateFileW(path.c_str(), mode == Mode::Append ? FILE_APPEND_DATA : GENERIC_WRITE,
                         FILE_SHARE_READ, nullptr, mode == Mode::Append ? OPEN_ALWAYS : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error();
  return OutputFile(reinterpret_cast<intptr_t>(h));
}

OutputFile::~OutputFile() {
  if (handle_ != kNone) CloseHandle(handle_of(handle_));
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  return write_all(handle_of(handle_),
                   std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

Status OutputFile::sync() {
  if (!FlushFileBuffers(handle_of(handle_))) return last_windows_error();
  return {};
}

Status OutputFile::close() {
  HANDLE h = handle_of(handle_);
  // Cleared first, so the destructor does not close the handle a second time.
  handle_ = kNone;
  if (!CloseHandle(h)) return last_windows_error();
  return {};
}

}  // namespace parlivo::platform
