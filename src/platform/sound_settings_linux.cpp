/*
 * Finds an installed sound settings program and starts it without waiting for it to close. The
 * candidates are tried in list order against PATH, and the first one found is spawned with its
 * arguments.
 */
#include "ui/settings/sound_settings.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

extern char **environ;

namespace parlivo {
namespace {

bool on_path(const std::string &program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    // For "/usr/local/bin::/usr/bin" this tries the first folder, skips the empty entry, then
    // tries the last; without a further colon the search ends.
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      struct stat st {};
      // Directories can pass the X_OK test too, hence the check for a regular file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return true;
      }
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

const std::vector<std::vector<std::string>> &sound_settings_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"pavucontrol", "--tab=4"},  // the input devices tab
      {"pavucontrol-qt"},
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
      {"mate-volume-control"},
  };
  return commands;
}

std::optional<std::vector<std::string>> find_sound_settings() {
  for (const std::vector<std::string> &command : sound_settings_commands()) {
    if (on_path(command.front())) return command;
  }
  return std::nullopt;
}

Result<bool> open_sound_settings() {
  std::optional<std::vector<std::string>> command = find_sound_settings();
  // False means that no candidate is installed; a program that fails to start is an error instead.
  if (!command) return false;
  std::vector<char *> argv;
  // argv points into the strings of `command`, which must stay alive and unchanged until the spawn
  // returns.
  for (std::string &word : *command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return os_error(rc).context("Cannot open the sound settings");
  // Reaped in the background so that the program leaves no zombie behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace parlivo
