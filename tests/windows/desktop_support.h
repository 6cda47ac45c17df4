// What the Windows desktop tests share: mouse input through SendInput (wine routes it
// to its own windows, the notification area's included) and a window of another
// thread that holds the foreground, as the window the user types into would.
#pragma once

#include "platform/windows_text.h"

#include <atomic>
#include <thread>
#include <vector>

namespace parlivo::test {

enum class Button { Left, Right };

// Moves the pointer to a point of the screen; presses and releases a button there.
bool mouse_move(int x, int y);
bool mouse_button(Button button, bool down);
bool click(int x, int y, Button button);

// The centre of a rectangle.
POINT centre(const RECT &r);

// A plain top-level window with an edit control, on a thread of its own with its
// message loop, brought to the foreground.
class ForegroundWindow {
 public:
  ForegroundWindow();
  ~ForegroundWindow();
  HWND hwnd() const { return hwnd_.load(); }
  // Asks for the foreground; see has_foreground.
  void activate();
  bool has_foreground() const { return GetForegroundWindow() == hwnd(); }

 private:
  std::thread thread_;
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<DWORD> thread_id_{0};
};

}  // namespace parlivo::test
