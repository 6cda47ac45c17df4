// Start at login: an entry that starts the program with "--hidden", written or deleted
// when the setting changes and never read back. On Linux an XDG autostart entry,
// "parlivo.desktop" in the user's autostart folder (platform/autostart_xdg.cpp); on
// Windows the per-user Run value (platform/autostart_windows.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace parlivo {

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart; none when neither an absolute
// XDG_CONFIG_HOME nor HOME is known.
std::optional<std::filesystem::path> autostart_folder();

class StartAtLogin {
 public:
  // The entry for the program at `executable` with `arguments`. Fails with
  // "Invalid application path" when the path is not UTF-8 text without control
  // characters, and when no autostart folder can be found.
  static Result<StartAtLogin> create(std::string app_name, const std::filesystem::path &executable,
                                     std::vector<std::string> arguments);

  const std::filesystem::path &file() const { return file_; }
  // The entry's text: a desktop entry whose Exec line quotes every word.
  std::string entry_text() const;

  // Writes the entry (through a temporary sibling that replaces it).
  Status enable() const;
  // Deletes the entry; a missing entry is not an error.
  Status disable() const;

 private:
  StartAtLogin() = default;
  std::string name_;
  std::vector<std::string> command_;
  std::filesystem::path file_;
};

}  // namespace parlivo
