// "Allow microphone" on Windows: the microphone privacy page of the system's settings,
// started through the command interpreter.
#include "ui/settings/sound_settings.h"

#include <filesystem>

#include "platform/process.h"
#include "platform/windows_text.h"

namespace parlivo {

const std::vector<std::vector<std::string>> &sound_settings_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"cmd", "/c", "start", "ms-settings:privacy-microphone"},
  };
  return commands;
}

// Nothing is searched for: the single command counts as present.
std::optional<std::vector<std::string>> find_sound_settings() { return sound_settings_commands().front(); }

Result<bool> open_sound_settings() {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return platform::last_windows_error().context("Cannot open the sound settings");
  const std::vector<std::string> &command = sound_settings_commands().front();
  // The full path keeps a cmd.exe in the current folder or on PATH from being started instead.
  std::filesystem::path cmd = std::filesystem::path(system) / "cmd.exe";
  // The first word, "cmd", is replaced by the full path, so only "/c", "start" and the settings
  // address go as arguments. The interpreter is needed because `start` is built into it.
  if (Status st = platform::start_program(cmd, {command.begin() + 1, command.end()}); !st)
    return std::move(st).error().context("Cannot open the sound settings");
  return true;
}

}  // namespace parlivo
