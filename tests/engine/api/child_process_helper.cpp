/*
 * Starts the running executable again with a filter for one test, sends its standard output to the
 * null device and its standard error to a file in a temporary folder, waits for it to end and
 * reads that file back. The Windows and POSIX branches fill the same ChildResult, whose exit_code
 * stays -1 when the child could not be started. The marker variable is set for the child, so that
 * in_child returns true there.
 */
#include "engine/api/child_process.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace parlivo::test {

#if defined(_WIN32)
ChildResult run_test_in_child(const std::string &test_name) {
  ChildResult result;
  TempDir dir;
  const std::filesystem::path err_path = dir / "stderr";
  // TRUE makes the handles inheritable; without it the child could not use them as its standard
  // streams.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE out =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (err == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return result;
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // Each char is widened by itself, so the test name has to be plain ASCII.
  const std::wstring filter(test_name.begin(), test_name.end());
  std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + filter;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // The child inherits this environment with the marker added.
  SetEnvironmentVariableA(kChildMarker, "1");
  // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
  // constant.
  const BOOL started = CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA(kChildMarker, nullptr);
  CloseHandle(err);
  CloseHandle(out);
  if (!started) return result;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(pi.hProcess, &code)) result.exit_code = static_cast<int>(code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::ifstream in(err_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Standard error is a text stream on Windows: its lines end in CR LF.
  for (char c : text.str())
    if (c != '\r') result.stderr_text += c;
  return result;
}
#else
extern "C" char **environ;

ChildResult run_test_in_child(const std::string &test_name) {
  ChildResult result;
  TempDir dir;
  std::string err_path = (dir / "stderr").string();
  std::string filter = "--gtest_filter=" + test_name;
  std::string marker = std::string(kChildMarker) + "=1";

  // Only the pointers are copied: the strings stay with environ and marker, which must outlive the
  // posix_spawn call. The array ends with a null pointer.
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(nullptr);

  // On Linux this link leads to the executable of the process that opens it, which is still this
  // program until the child's exec succeeds.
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
  // A child ended by a signal has no exit code: WIFEXITED is false and exit_code stays -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);

  std::ifstream in(err_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  result.stderr_text = text.str();
  return result;
}
#endif

bool in_child() {
  const char *v = std::getenv(kChildMarker);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace parlivo::test
