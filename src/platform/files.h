// Whole-file reads and writes with the system's error texts, refusing what is not
// a regular file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace parlivo::platform {

// Every error of these names the file: "Cannot read <path>", "Cannot write <path>"
// or "Cannot replace <path>", with the system's text as its cause.

// A path as UTF-8 text: `exact` is false when the system's form of it has no UTF-8
// form (bytes that are not UTF-8 on Linux, a lone UTF-16 surrogate on Windows), and
// `utf8` then holds the system's form as it is (Linux) or with U+FFFD in place of what
// has no UTF-8 form (Windows).
struct PathText {
  std::string utf8;
  bool exact = false;
};
PathText path_text(const std::filesystem::path &path);

// The error `cause` in the context "<what> <path>".
Error cannot(const char *what, const std::filesystem::path &path, Error cause);

Result<std::string> read_file(const std::filesystem::path &path);
// No value when the file does not exist; any other failure is an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path &path);
// The same for a file with a size limit: reads at most `max_bytes` + 1 bytes, so a
// result longer than `max_bytes` means the file is over the limit, and a huge file
// costs no more than that to refuse.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path &path,
                                                       size_t max_bytes);

// Writes `bytes` to `temp` (mode 0600: the data folder's files are private), flushes
// them to disk, then renames `temp` over `target` in one step, so that `target`
// always holds either its old or its new content.
Status replace_file(const std::filesystem::path &target, const std::filesystem::path &temp,
                    std::string_view bytes);

// Creates or truncates the file with the given mode (also applied to a file that
// already exists) and writes `bytes` in full.
Status write_file(const std::filesystem::path &path, std::string_view bytes, unsigned mode);

// Renames `from` to `to` in one step, replacing a file that stands at `to`; the
// system's error text alone.
Status move_replacing(const std::filesystem::path &from, const std::filesystem::path &to);

// The system's error for a folder where a file was expected.
Error directory_error();

// What stands at a path.
struct FileInfo {
  enum class Kind { Regular, Directory, Other };
  Kind kind = Kind::Other;
  uint64_t size = 0;  // of a regular file
};

// The kind and size of what the path names (links followed); the system's error when
// nothing can be found there.
Result<FileInfo> file_info(const std::filesystem::path &path);

// A file opened for reading, closed when this object ends. The errors of these carry
// the system's text alone; the caller names the file.
class InputFile {
 public:
  // Opens without waiting: a named pipe put in the file's place does not hold the open.
  static Result<InputFile> open(const std::filesystem::path &path);
  InputFile(InputFile &&other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  InputFile &operator=(InputFile &&) = delete;
  ~InputFile();

  // What the open file is (not what its path names now).
  Result<FileInfo> info() const;
  // Reads up to `out.size()` bytes; 0 at the end of the file.
  Result<size_t> read(std::span<uint8_t> out);

 private:
  static constexpr intptr_t kNone = -1;
  explicit InputFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// A file opened for writing, closed when this object ends (without a report).
class OutputFile {
 public:
  enum class Mode { Truncate, Append };
  // Opens (creates with `permissions`, which a new file gets on POSIX systems) the
  // file for writing from its start (emptied) or at its end.
  static Result<OutputFile> open(const std::filesystem::path &path, Mode mode, unsigned permissions);
  OutputFile(OutputFile &&other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  OutputFile &operator=(OutputFile &&) = delete;
  ~OutputFile();

  // Writes all of `bytes`.
  Status write(std::span<const uint8_t> bytes);
  // Flushes what was written to the disk.
  Status sync();
  // Closes now, reporting a failure of the close itself; the file is closed either way.
  Status close();

 private:
  static constexpr intptr_t kNone = -1;
  explicit OutputFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

}  // namespace parlivo::platform
