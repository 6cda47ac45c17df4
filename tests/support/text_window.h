#pragma once

#include <sys/types.h>

#include <string>

namespace parlivo::test {

// A test's own X client (the x_text_receiver program) holding the keyboard focus on
// the X server named by DISPLAY; collects the text it receives.
class TextWindow {
 public:
  explicit TextWindow(const std::string &program);
  ~TextWindow();
  TextWindow(const TextWindow &) = delete;
  TextWindow &operator=(const TextWindow &) = delete;

  // Waits until the window has the focus; what arrived so far is forgotten.
  bool wait_ready();
  // Gives the window the keyboard focus again, as a user's click into it does, and
  // waits until it has it; what arrived so far is forgotten.
  bool take_focus();
  // Whether the X server's input focus is this window now.
  bool has_focus() const;
  // Reads until the text received ends with `want` or nothing new arrives for
  // `quiet_ms`; everything received since the last call.
  std::string received(const std::string &want, int quiet_ms = 10000);

 private:
  bool read_until(const std::string &want, int quiet_ms);
  pid_t pid_ = -1;
  int fd_ = -1;
  unsigned long window_ = 0;
  std::string text_;
};

}  // namespace parlivo::test
