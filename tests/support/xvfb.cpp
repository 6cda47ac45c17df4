/*
 * Starts and stops a virtual X server, injects key and pointer events, and runs programs to their
 * end. The constructor learns the display number from a pipe and puts it into DISPLAY, which the
 * event functions and child processes then use, so the server object must outlive those uses. The
 * destructor stops the server and puts DISPLAY back.
 */
#include "support/xvfb.h"

#include "platform/x11.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char **environ;

namespace parlivo::test {
namespace {

pid_t spawn(const std::vector<std::string> &argv, const posix_spawn_file_actions_t *actions) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

XvfbServer::XvfbServer(const std::string &screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child inherits the pipe's write end under the same number, which is what -displayfd is
  // told.
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                "-nolisten", "tcp", "-noreset"},
               &actions);
  posix_spawn_file_actions_destroy(&actions);
  // Once the parent's copy is closed, a server that dies early ends the read below instead of
  // leaving it to wait 20 s.
  close(fds[1]);
  std::string number;
  // Xvfb writes its display number followed by a line feed once it accepts clients.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (pid_ <= 0 || poll(&p, 1, 20000) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
  const char *prev = std::getenv("DISPLAY");
  // An unset DISPLAY and an empty one differ, and the destructor restores each as it was.
  had_display_ = prev != nullptr;
  if (prev) previous_display_ = prev;
  setenv("DISPLAY", display_.c_str(), 1);
}

XvfbServer::~XvfbServer() {
  // After a failed start DISPLAY was never changed, so it is left alone.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  if (had_display_) {
    setenv("DISPLAY", previous_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// Runs one XTEST request on a connection of its own and waits until the server has
// handled it.
template <typename Request>
bool with_display(Request request) {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  bool ok = request(d);
  // Closing follows at once, so the sync makes sure the server has handled the event before the
  // caller goes on.
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

bool fake_key(const std::string &keysym, bool down) {
  return with_display([&](Display *d) {
    KeySym sym = XStringToKeysym(keysym.c_str());
    // Keycode 0 stands for a missing key: the name is unknown or the keyboard map has no key for
    // it.
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    return code != 0 && XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  });
}

bool fake_pointer(int x, int y) {
  return with_display(
      [&](Display *d) { return XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime) != 0; });
}

bool fake_button(unsigned button, bool down) {
  return with_display([&](Display *d) {
    return XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime) != 0;
  });
}

int run_program(const std::vector<std::string> &argv) {
  pid_t pid = spawn(argv, nullptr);
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal has no exit status and gives -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace parlivo::test
