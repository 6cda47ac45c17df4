#include <gtest/gtest.h>
#include "platform/x11.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/typing.h"
#include "support/xvfb.h"

extern char **environ;

namespace parlivo {
namespace {

// The test's own X client holding the focus; collects what it receives.
class Receiver {
 public:
  Receiver() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char *argv[] = {const_cast<char *>(X_TEXT_RECEIVER), nullptr};
    if (posix_spawn(&pid_, X_TEXT_RECEIVER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Receiver() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool wait_ready() { return read_until("ready\n", 10000) && (text_.clear(), true); }
  // Reads until the text received ends with `want` or nothing new arrives for a while.
  std::string received(const std::string &want) {
    read_until(want, 1500);
    return text_;
  }

 private:
  bool read_until(const std::string &want, int quiet_ms) {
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
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
};

std::vector<KeySym> keyboard_mapping(Display *d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym *syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  return out;
}

bool any_key_held(Display *d) {
  char keys[32];
  XQueryKeymap(d, keys);
  for (char k : keys) {
    if (k) return true;
  }
  return false;
}

TEST(TypingText, ControlCharactersBecomeSpaces) {
  EXPECT_EQ(typeable_text("rm -rf x\nyes\r\tok\x1b"), "rm -rf x yes  ok ");
  EXPECT_EQ(typeable_text("a\u2028b\u0085c"), "a b c");
  EXPECT_EQ(typeable_text(" Brașov ți 😀 "), " Brașov ți 😀 ");
}

struct FakeSynth : platform::KeyboardSynth {
  std::vector<std::string> events;
  bool fail_typing = false;
  Status type_text(std::string_view text) override {
    events.push_back("type:" + std::string(text));
    if (fail_typing) return Error("typing failed");
    return {};
  }
  Status click_enter() override {
    events.push_back("enter");
    return {};
  }
};

TEST(TypingText, BlankTextTypesNothingAndEnterOnlyAfterSuccess) {
  FakeSynth synth;
  EXPECT_TRUE(type_text(" \t\r\n ", true, &synth).ok());
  EXPECT_TRUE(type_text("", true, &synth).ok());
  EXPECT_TRUE(synth.events.empty());

  EXPECT_TRUE(type_text(" hi ", true, &synth).ok());
  EXPECT_EQ(synth.events, (std::vector<std::string>{"type: hi ", "enter"}));

  FakeSynth failing;
  failing.fail_typing = true;
  Status s = type_text("hi", true, &failing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "typing failed");
  EXPECT_EQ(failing.events, (std::vector<std::string>{"type:hi"}));
}

TEST(TypingText, NoDisplayIsAClearError) {
  const char *saved = getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  Status s = type_text("hello", false);
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().to_string().find("not available"), std::string::npos);
}

TEST(TypingText, ReachesTheFocusedWindowUnderX) {
  test::XvfbServer x;
  ASSERT_TRUE(x.started());
  Display *d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::vector<KeySym> before = keyboard_mapping(d);

  struct Case {
    std::string text;
    bool enter;
    std::string expected;
  } cases[] = {
      {"Hello, world 42!", false, "Hello, world 42!"},
      {" outer spaces ", false, " outer spaces "},
      {"Brașov, Târgu Mureș, ăîâșț ĂÎÂȘȚ", false, "Brașov, Târgu Mureș, ăîâșț ĂÎÂȘȚ"},
      {"aaa ssș țțț", false, "aaa ssș țțț"},
      {"emoji 😀 𝄞", false, "emoji 😀 𝄞"},
      {"line\nbreak", true, "line break<Enter>"},
  };
  for (const Case &c : cases) {
    Receiver r;
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(type_text(c.text, c.enter).ok()) << c.text;
    EXPECT_EQ(r.received(c.expected), c.expected);
  }
  XSync(d, False);
  EXPECT_EQ(keyboard_mapping(d), before);
  EXPECT_FALSE(any_key_held(d));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace parlivo
