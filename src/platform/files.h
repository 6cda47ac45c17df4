// Whole-file reads and writes with the system's error texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace parlivo::platform {

Result<std::string> read_file(const std::filesystem::path &path);
// No value when the file does not exist; any other failure is an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path &path);

// Writes `bytes` to `temp`, flushes them to disk, then renames `temp` over `target`
// in one step, so that `target` always holds either its old or its new content.
Status replace_file(const std::filesystem::path &target, const std::filesystem::path &temp,
                    std::string_view bytes);

// Creates or truncates the file with the given mode (also applied to a file that
// already exists) and writes `bytes` in full.
Status write_file(const std::filesystem::path &path, std::string_view bytes, unsigned mode);

}  // namespace parlivo::platform
