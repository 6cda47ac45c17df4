// Start at login on Windows: the per-user Run value, and the approval value beside it
// that marks the entry enabled.
#include "ui/settings/autostart.h"

#include "platform/windows_text.h"

namespace parlivo {
namespace {

constexpr const wchar_t *kRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t *kApprovedKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// A word of the Run value's command line: quoted when it holds a space (a program
// under "C:\Program Files" would otherwise be looked for as "C:\Program").
std::string command_word(const std::string &word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  return "\"" + word + "\"";
}

}  // namespace

// Windows keeps the entry in the registry, not in a folder.
std::optional<std::filesystem::path> autostart_folder() { return std::nullopt; }

Result<StartAtLogin> StartAtLogin::create(std::string app_name,
                                          const std::filesystem::path &executable,
                                          std::vector<std::string> arguments) {
  std::string path = platform::from_wide(executable.native());
  // A quote cannot be part of a Windows path or be carried inside a quoted word.
  if (path.empty() || path.find('"') != std::string::npos) return Error("Invalid application path");
  for (const std::string &a : arguments) {
    if (a.find('"') != std::string::npos) return Error("Invalid application path");
  }
  StartAtLogin entry;
  entry.name_ = std::move(app_name);
  entry.command_.push_back(std::move(path));
  for (std::string &a : arguments) entry.command_.push_back(std::move(a));
  entry.file_ = std::filesystem::path(L"HKEY_CURRENT_USER") / kRunKey / platform::to_wide(entry.name_);
  return entry;
}

std::string StartAtLogin::entry_text() const {
  std::string line;
  for (size_t i = 0; i < command_.size(); ++i) line += (i ? " " : "") + command_word(command_[i]);
  return line;
}

Status StartAtLogin::enable() const {
  std::wstring name = platform::to_wide(name_);
  std::wstring data = platform::to_wide(entry_text());
  LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), REG_SZ, data.c_str(),
                               static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    return platform::windows_error(static_cast<DWORD>(rc)).context("Cannot write the start-at-login entry");
  }
  // First byte 2: enabled (as the system's own startup settings write it).
  const BYTE approved[12] = {2};
  rc = RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), REG_BINARY, approved, sizeof approved);
  if (rc != ERROR_SUCCESS) {
    return platform::windows_error(static_cast<DWORD>(rc)).context("Cannot write the start-at-login entry");
  }
  return {};
}

Status StartAtLogin::disable() const {
  std::wstring name = platform::to_wide(name_);
  LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return platform::windows_error(static_cast<DWORD>(rc)).context("Cannot remove the start-at-login entry");
  }
  return {};
}

}  // namespace parlivo
