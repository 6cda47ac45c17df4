/*
 * Starts a helper X client and reads its standard output through a pipe. The output must begin
 * with the window's id and a ready line, so wait_ready comes before take_focus, which needs that
 * id. Text gathers in one buffer that the waiting methods share and empty. Focus is set and
 * queried over short-lived X connections of this process.
 */
#include "support/text_window.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <string>

extern char **environ;

namespace parlivo::test {

TextWindow::TextWindow(const std::string &program) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the child's exit ends the pipe, and a read returns at once
  // instead of waiting out its time limit.
  close(fds[1]);
  fd_ = fds[0];
}

TextWindow::~TextWindow() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

bool TextWindow::wait_ready() {
  if (!read_until("ready\n", 10000)) return false;
  const std::string prefix = "window ";
  // From "window 4194305" and a line feed, stoul takes 4194305 and stops; without the prefix
  // window_ stays 0 and the wait fails.
  if (text_.compare(0, prefix.size(), prefix) == 0) window_ = std::stoul(text_.substr(prefix.size()));
  text_.clear();
  return window_ != 0;
}

bool TextWindow::take_focus() {
  if (window_ == 0) return false;
  read_until(std::string(1, '\0'), 50);  // what is under way arrives first
  text_.clear();
  if (has_focus()) return true;
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XSetInputFocus(d, window_, RevertToParent, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  if (!read_until("ready\n", 10000)) return false;
  text_.clear();
  return has_focus();
}

bool TextWindow::has_focus() const {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  XCloseDisplay(d);
  return window_ != 0 && focus == window_;
}

std::string TextWindow::received(const std::string &want, int quiet_ms) {
  read_until(want, quiet_ms);
  std::string out;
  out.swap(text_);
  return out;
}

// Only the end of the buffer is compared, and before polling, so text already read counts. The
// time limit starts anew with each chunk; on false the partial text stays in text_.
bool TextWindow::read_until(const std::string &want, int quiet_ms) {
  for (;;) {
    if (text_.size() >= want.size() && text_.compare(text_.size() - want.size(), want.size(), want) == 0) {
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) <= 0) return false;
    char buf[256];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace parlivo::test
