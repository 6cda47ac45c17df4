#include "platform/window_system.h"

#include "platform/x11.h"
#include <X11/Xatom.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// GLFW's X11 accessors (their header would pull in the RandR headers, which need
// Xlib's Status macro).
extern "C" Display *glfwGetX11Display(void);
extern "C" ::Window glfwGetX11Window(GLFWwindow *window);

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "ui/non_activating.h"

namespace parlivo::platform {
namespace {

std::atomic<void (*)()> g_stop_handler{nullptr};

extern "C" void on_stop_signal(int) {
  if (void (*handler)() = g_stop_handler.load()) handler();
}

Atom atom(Display *d, const char *name) { return XInternAtom(d, name, False); }

}  // namespace

Status prepare_window_system() {
  const char *display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return Error("no X display (DISPLAY is not set)");
  XInitThreads();
  return {};
}

// The X11 side of the flags word: override-redirect and the input hint for windows
// that must not take the focus, the window-manager state for the others. Only an
// unmapped window takes a change of override-redirect.
void apply_window_flags(GLFWwindow *w, uint32_t flags) {
  Display *d = glfwGetX11Display();
  ::Window xw = glfwGetX11Window(w);
  if (d == nullptr || xw == 0) return;
  ui::X11WindowSetup s = ui::x11_setup(flags);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = s.override_redirect ? True : False;
  XChangeWindowAttributes(d, xw, CWOverrideRedirect, &attrs);
  XWMHints *hints = XGetWMHints(d, xw);
  XWMHints fresh{};
  XWMHints *h = hints ? hints : &fresh;
  h->flags |= InputHint;
  h->input = s.input_hint ? True : False;
  XSetWMHints(d, xw, h);
  if (hints) XFree(hints);
  std::vector<Atom> state;
  if (s.above) state.push_back(atom(d, "_NET_WM_STATE_ABOVE"));
  if (s.skip_taskbar) {
    state.push_back(atom(d, "_NET_WM_STATE_SKIP_TASKBAR"));
    state.push_back(atom(d, "_NET_WM_STATE_SKIP_PAGER"));
  }
  XChangeProperty(d, xw, atom(d, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(state.data()),
                  static_cast<int>(state.size()));
  if (s.override_redirect) {
    Atom type = atom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
    XChangeProperty(d, xw, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&type), 1);
  }
  XFlush(d);
}


void raise_without_focus(GLFWwindow *w) {
  Display *d = glfwGetX11Display();
  XRaiseWindow(d, glfwGetX11Window(w));
  XFlush(d);
}

void on_stop_request(void (*handler)()) {
  g_stop_handler.store(handler);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace parlivo::platform
