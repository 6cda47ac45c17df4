// The program's windows over GLFW's Win32 side: a window that qualifies as
// non-activating (always on top, no decorations, no taskbar button, as the
// dictation indicator is) has WS_EX_NOACTIVATE, is shown without activation and a
// click on it leaves the foreground with the window the user types into; a window
// that does not qualify takes the foreground.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>
#include <imgui.h>

#include "support/eventually.h"
#include "ui/non_activating.h"
#include "ui/window.h"
#include "windows/desktop_support.h"

using namespace parlivo;
using namespace parlivo::ui::window_flag;

namespace {

bool no_activate_style(HWND hwnd) { return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_NOACTIVATE) != 0; }

// One window of the program with a button over its whole area; frames are drawn
// while a condition is awaited.
class TestWindow {
 public:
  explicit TestWindow(uint32_t flags) {
    ui::WindowOptions o;
    o.title = "Parlivo test window";
    o.width = 220;
    o.height = 90;
    o.visible = false;
    o.resizable = false;
    o.flags = flags;
    auto w = ui::Window::create(o);
    if (!w) {
      error_ = w.error().to_string();
      return;
    }
    window_ = std::move(*w);
    glfwSetWindowPos(window_->native(), 100, 100);
  }
  bool ok() const { return window_ != nullptr; }
  const std::string &error() const { return error_; }
  ui::Window &window() { return *window_; }
  HWND hwnd() const { return glfwGetWin32Window(window_->native()); }
  int clicks() const { return clicks_; }
  bool hovered() const { return hovered_; }

  void frame() {
    glfwPollEvents();
    window_->begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("indicator", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    if (ImGui::Button("× Închide", ImVec2(-1, -1))) ++clicks_;
    hovered_ = ImGui::IsItemHovered();
    ImGui::End();
    window_->end_frame(0.1f, 0.1f, 0.1f, 1);
  }
  // Draws frames until `done` holds (or a generous deadline passes).
  bool until(const std::function<bool()> &done) {
    return test::eventually([&] {
      frame();
      return done();
    });
  }

  // Clicks the middle of the window: the pointer comes first, then the press and the
  // release, each seen by a frame.
  bool click() {
    RECT r;
    if (!GetWindowRect(hwnd(), &r)) return false;
    POINT at = test::centre(r);
    int before = clicks_;
    return test::mouse_move(at.x, at.y) && until([&] { return hovered_; }) &&
           test::mouse_button(test::Button::Left, true) && until([&] { return ImGui::IsMouseDown(0); }) &&
           test::mouse_button(test::Button::Left, false) && until([&] { return clicks_ > before; });
  }

 private:
  std::unique_ptr<ui::Window> window_;
  std::string error_;
  int clicks_ = 0;
  bool hovered_ = false;
};

class WindowsIndicator : public testing::Test {
 protected:
  void SetUp() override {
    Status started = ui::init_gui();
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    typing_ = std::make_unique<test::ForegroundWindow>();
    typing_->activate();
    ASSERT_TRUE(test::eventually([&] { return typing_->has_foreground(); }));
  }
  void TearDown() override {
    typing_.reset();
    ui::shutdown_gui();
  }
  std::unique_ptr<test::ForegroundWindow> typing_;
};

TEST_F(WindowsIndicator, ShownAndClickedWithoutTakingTheForeground) {
  TestWindow indicator(kAlwaysOnTop);
  ASSERT_TRUE(indicator.ok()) << indicator.error();
  EXPECT_TRUE(no_activate_style(indicator.hwnd()));
  EXPECT_EQ(GetWindowLongPtrW(indicator.hwnd(), GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST);
  indicator.window().show();
  ASSERT_TRUE(indicator.until([&] { return IsWindowVisible(indicator.hwnd()) != 0; }));
  ASSERT_TRUE(indicator.until([&] { return indicator.window().visible(); }));
  EXPECT_TRUE(typing_->has_foreground());
  ASSERT_TRUE(indicator.click());
  EXPECT_TRUE(typing_->has_foreground());
  EXPECT_FALSE(indicator.window().focused());
  // Hidden and shown again: still without activation.
  indicator.window().hide();
  ASSERT_TRUE(indicator.until([&] { return !IsWindowVisible(indicator.hwnd()); }));
  indicator.window().show();
  ASSERT_TRUE(indicator.click());
  EXPECT_TRUE(typing_->has_foreground());
  EXPECT_EQ(indicator.clicks(), 2);
}

// A window that does not qualify (it has decorations) is an ordinary one: shown, it
// takes the foreground (the focus-on-show of GLFW that the indicator goes without),
// so the checks above do see a change of the foreground.
TEST_F(WindowsIndicator, AnOrdinaryWindowTakesTheForeground) {
  TestWindow ordinary(kAlwaysOnTop | kDecorations);
  ASSERT_TRUE(ordinary.ok()) << ordinary.error();
  EXPECT_FALSE(no_activate_style(ordinary.hwnd()));
  ordinary.window().show();
  EXPECT_TRUE(ordinary.until([&] { return GetForegroundWindow() == ordinary.hwnd(); }));
}

// The no-activate style follows the flags: decorations take it away at that change,
// and taking them away again gives it back.
TEST_F(WindowsIndicator, TheStyleFollowsTheFlags) {
  TestWindow w(kAlwaysOnTop);
  ASSERT_TRUE(w.ok()) << w.error();
  struct Case {
    uint32_t flags;
    bool no_activate;
  } cases[] = {
      {kAlwaysOnTop | kDecorations, false},
      {kAlwaysOnTop, true},
      {kAlwaysOnTop | kTaskbarButton, false},
      {kAlwaysOnTop | kClickThrough, true},
      {kClickThrough, false},
      {kAlwaysOnTop, true},
  };
  w.window().show();
  for (const Case &c : cases) {
    w.window().set_flags(c.flags);
    EXPECT_EQ(no_activate_style(w.hwnd()), c.no_activate) << std::hex << c.flags;
  }
  ASSERT_TRUE(w.until([&] { return IsWindowVisible(w.hwnd()) != 0; }));
  ASSERT_TRUE(w.click());
  EXPECT_TRUE(typing_->has_foreground());
}

}  // namespace
