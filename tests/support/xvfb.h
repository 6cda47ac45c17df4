#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace parlivo::test {

// A private X server (Xvfb) for tests that need a desktop. Starting it sets
// DISPLAY for this process; the server stops when the object goes.
class XvfbServer {
 public:
  // `screen` is the screen's width x height x depth.
  explicit XvfbServer(const std::string &screen = "1280x800x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer &) = delete;
  XvfbServer &operator=(const XvfbServer &) = delete;

  bool started() const { return pid_ > 0; }
  const std::string &display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string previous_display_;
  bool had_display_ = false;
};

// Presses (down) or releases a key on the X server named by DISPLAY through the
// XTEST extension, by keysym name ("Control_L", "Shift_R", "a"). Only that key's
// own keycode changes state. Returns false when the key or the server is missing.
bool fake_key(const std::string &keysym, bool down);

// Moves the pointer to a point of the screen, and presses (down) or releases a mouse
// button there (1 left, 2 middle, 3 right), through the XTEST extension.
bool fake_pointer(int x, int y);
bool fake_button(unsigned button, bool down);

// Runs a program to completion with DISPLAY as set now; returns its exit status
// (or -1 when it could not be started).
int run_program(const std::vector<std::string> &argv);

}  // namespace parlivo::test
