#include "platform/window_system.h"

#include "platform/windows_text.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>

#include <atomic>

#include "ui/non_activating.h"

namespace parlivo::platform {
namespace {

std::atomic<void (*)()> g_stop_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (void (*handler)() = g_stop_handler.load()) handler();
  return TRUE;
}

// The window property that keeps the procedure a window had before ours.
constexpr const wchar_t *kInnerProcedure = L"ParlivoInnerWindowProcedure";

LRESULT CALLBACK no_activate_procedure(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  auto inner = reinterpret_cast<WNDPROC>(GetPropW(hwnd, kInnerProcedure));
  if (message == WM_MOUSEACTIVATE && (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_NOACTIVATE)) {
    return MA_NOACTIVATE;
  }
  if (message == WM_NCDESTROY) {
    RemovePropW(hwnd, kInnerProcedure);
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(inner));
  }
  return inner ? CallWindowProcW(inner, hwnd, message, wp, lp) : DefWindowProcW(hwnd, message, wp, lp);
}

}  // namespace

// Windows always has its desktop.
Status prepare_window_system() { return {}; }

// A window that qualifies as non-activating gets the no-activate style (clicks on it
// leave the focus where it is) and stays out of the taskbar as a tool window. Its
// window procedure (GLFW's) is wrapped once so that a click answers the system's
// activation question with "no" while the style is there, whatever the procedure
// below would answer.
void apply_window_flags(GLFWwindow *w, uint32_t flags) {
  HWND hwnd = glfwGetWin32Window(w);
  if (hwnd == nullptr) return;
  if (GetPropW(hwnd, kInnerProcedure) == nullptr) {
    LONG_PTR inner = GetWindowLongPtrW(hwnd, GWLP_WNDPROC);
    SetPropW(hwnd, kInnerProcedure, reinterpret_cast<HANDLE>(inner));
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(no_activate_procedure));
  }
  LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  const LONG_PTR no_activate = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW;
  ex = ui::qualifies_non_activating(flags) ? (ex | no_activate) : (ex & ~no_activate);
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex);
  // The frame is brought up to date with the new styles, without activating.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void raise_without_focus(GLFWwindow *w) {
  HWND hwnd = glfwGetWin32Window(w);
  if (hwnd == nullptr) return;
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void on_stop_request(void (*handler)()) {
  g_stop_handler.store(handler);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace parlivo::platform
