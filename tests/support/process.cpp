/*
 * Runs a child process for a test and captures its output in files of a private temporary folder,
 * so a child that writes much never blocks on a full pipe and its output can be read while it
 * runs. The constructor spawns the child; the other methods share reaped_ and status_. Once
 * waitpid has collected the child, no method signals or waits for its pid again, since the system
 * may hand that number to another process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace parlivo::test {

namespace {

std::string slurp(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::filesystem::path &cwd) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "parlivo-proc-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;

  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto &change : env) {
    std::string name = change.substr(0, change.find('='));
    // Comparing the name together with "=" keeps a change to "PATH" from also dropping "PATHS=x".
    // A change without "=" is all name, so it only removes.
    std::erase_if(vars, [&](const std::string &v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) vars.push_back(change);
  }
  std::vector<char *> envp, args;
  // Pointers are taken only once vars is complete, because a growing vector moves its strings.
  for (auto &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto &a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so the output files are opened before the child changes
  // folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<Finished> Process::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The state is polled before the deadline is tested, so even a zero timeout notices a child
    // that has ended.
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    if (reaped_) {
      int status = status_;
      Finished f;
      if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
      f.out = out();
      f.err = err();
      return f;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
  // The status collected above stays in status_, so a later wait() can still report how the child
  // ended.
  reaped_ = true;
  return false;
}

void Process::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::string Process::out() const { return slurp(dir_ / "out"); }
std::string Process::err() const { return slurp(dir_ / "err"); }

Finished run_process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     std::chrono::milliseconds timeout, const std::filesystem::path &cwd) {
  Process p(argv, env, cwd);
  if (auto f = p.wait(timeout)) return *f;
  p.signal(SIGKILL);
  // Collects the killed child, so a timeout normally yields SIGKILL in `signal` and the output
  // written until then.
  auto f = p.wait(std::chrono::seconds(10));
  return f ? *f : Finished{};
}

std::filesystem::path parlivo_binary() { return std::filesystem::path(PARLIVO_BINARY_DIR) / "parlivo"; }

}  // namespace parlivo::test
