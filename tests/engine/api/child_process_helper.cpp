#include "engine/api/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"

extern char **environ;

namespace parlivo::test {

ChildResult run_test_in_child(const std::string &test_name) {
  ChildResult result;
  TempDir dir;
  std::string err_path = (dir / "stderr").string();
  std::string filter = "--gtest_filter=" + test_name;
  std::string marker = std::string(kChildMarker) + "=1";

  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(nullptr);

  char exe[] = "/proc/self/exe";
  char *argv[] = {exe, filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);

  std::ifstream in(err_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  result.stderr_text = text.str();
  return result;
}

bool in_child() {
  const char *v = std::getenv(kChildMarker);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace parlivo::test
