/*
 * Thin wrappers over getpid, kill and posix_spawn; a started program gets this process's
 * environment.
 */
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace parlivo::platform {

long current_process_id() { return static_cast<long>(::getpid()); }

// Signal 0 delivers nothing and only checks the target; EPERM means it exists but may not be
// signalled.
bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

Status start_program(const std::filesystem::path &path, const std::vector<std::string> &arguments) {
  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return os_error(err);
  // Only the standard streams go to the program.
  int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = path.string();
  // argv needs writable strings, hence the copies; they must outlive the spawn call and stay
  // unchanged once argv points into them.
  std::vector<std::string> words = arguments;
  std::vector<char *> argv{program.data()};
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (err == 0) err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return os_error(err);
  return {};
}

}  // namespace parlivo::platform
