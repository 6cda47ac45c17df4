/*
 * Sends mouse events to the desktop and keeps a window with an edit control on a thread of its
 * own. The constructor waits for that thread to publish its window handle; afterwards activate and
 * the destructor reach it through messages posted to the thread. Both input and activation take
 * effect some time after the call returns, so a caller polls for the outcome.
 */
#include "windows/desktop_support.h"

#include "support/eventually.h"

namespace parlivo::test {
namespace {

LRESULT CALLBACK plain_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  // Hands the focus on to the edit control, so keys typed while this window is active land there.
  if (message == WM_SETFOCUS) {
    if (HWND edit = GetWindow(hwnd, GW_CHILD)) SetFocus(edit);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wp, lp);
}

}  // namespace

bool mouse_move(int x, int y) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  // Absolute coordinates run from 0 to 65535 over the screen, and half the divisor is added to
  // round to the nearest. With w = 1920, x = 1919 gives 65535 and x = 960 gives 32785.
  in.mi.dx = static_cast<LONG>((x * 65535LL + (w - 1) / 2) / (w > 1 ? w - 1 : 1));
  in.mi.dy = static_cast<LONG>((y * 65535LL + (h - 1) / 2) / (h > 1 ? h - 1 : 1));
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  return SendInput(1, &in, sizeof in) == 1;
}

bool mouse_button(Button button, bool down) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  if (button == Button::Left) {
    in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  } else {
    in.mi.dwFlags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
  }
  return SendInput(1, &in, sizeof in) == 1;
}

bool click(int x, int y, Button button) {
  return mouse_move(x, y) && mouse_button(button, true) && mouse_button(button, false);
}

POINT centre(const RECT &r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

ForegroundWindow::ForegroundWindow() {
  thread_ = std::thread([this] {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = instance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"ParlivoTestForeground";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Parlivo test: typing here", WS_OVERLAPPEDWINDOW,
                                600, 400, 400, 200, nullptr, nullptr, instance, nullptr);
    CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 10, 360, 30, hwnd, nullptr,
                    instance, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    // Stored before the handle: the constructor waits for the handle alone, and activate and the
    // destructor need the id.
    thread_id_.store(GetCurrentThreadId());
    hwnd_.store(hwnd);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // A message posted to the thread has no window, so DispatchMessageW would drop it; it is
      // handled here.
      if (msg.message == WM_APP) {
        SetForegroundWindow(msg.hwnd ? msg.hwnd : hwnd);
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DestroyWindow(hwnd);
  });
  eventually([this] { return hwnd() != nullptr; });
}

ForegroundWindow::~ForegroundWindow() {
  // WM_QUIT ends the loop, and the thread then destroys its own window, which no other thread may
  // do.
  PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
  thread_.join();
}

void ForegroundWindow::activate() { PostThreadMessageW(thread_id_.load(), WM_APP, 0, 0); }

}  // namespace parlivo::test
