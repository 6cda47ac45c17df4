// Whole-file reads and writes with the system's error texts, refusing what is not
// a regular file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace parlivo::platform {

// Every error of these names the file: "Cannot read <path>", "Cannot write <path>"
// or "Cannot replace <path>", with the system's text as its cause.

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

}  // namespace parlivo::platform
