#include <gtest/gtest.h>
#include "platform/x11.h"

#include <chrono>
#include <string>
#include <vector>

#include "runtime/typing.h"
#include "support/text_window.h"
#include "support/xvfb.h"

namespace parlivo {
namespace {

// The keycode range includes both ends, hence the + 1: codes 8 to 255 with 7 symbols per code give
// 248 * 7 entries. Xlib allocates the array, so it is copied and then freed here.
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
  // One space replaces one character and runs are not merged, so the \r\t pair leaves two spaces.
  EXPECT_EQ(typeable_text("rm -rf x\nyes\r\tok\x1b"), "rm -rf x yes  ok ");
  EXPECT_EQ(typeable_text("a\u2028b\u0085c"), "a b c");
  EXPECT_EQ(typeable_text(" Brașov ți 😀 "), " Brașov ți 😀 ");
}

struct FakeSynth : platform::KeyboardSynth {
  std::vector<std::string> events;
  bool fail_typing = false;
  Status type_text(std::string_view text) override {
    // Recorded before the failure is returned, so a failed attempt still shows in the list.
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
  // Copied because unsetenv may invalidate the pointer from getenv; afterwards the pointer serves
  // just as a null check.
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  Status s = type_text("hello", false);
  // Restored before the assertions, since a failing ASSERT leaves the test at once.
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
    test::TextWindow r(X_TEXT_RECEIVER);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(type_text(c.text, c.enter).ok()) << c.text;
    EXPECT_EQ(r.received(c.expected), c.expected);
  }
  XSync(d, False);
  // The emoji and accented letters may lie outside the server's layout; however they were typed,
  // the mapping must end as it began.
  EXPECT_EQ(keyboard_mapping(d), before);
  EXPECT_FALSE(any_key_held(d));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace parlivo
