// A small X client for typing tests: it opens a window, prints "window <id>", takes
// the keyboard focus, prints "ready" (and again each time the focus comes back) and
// writes every character it receives to standard output as UTF-8 ("<Enter>" for the
// Enter key), one event at a time, until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <clocale>
#include <cstdio>

int main() {
  std::setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 100, 0, 0, 0xffffff);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  std::printf("window %lu\n", static_cast<unsigned long>(w));
  std::fflush(stdout);
  XMapWindow(d, w);
  XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          w, XNFocusWindow, w, nullptr)
              : nullptr;
  if (ic == nullptr) return 2;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) {
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      XSync(d, False);
    } else if (e.type == FocusIn && e.xfocus.mode == NotifyNormal && e.xfocus.detail != NotifyPointer) {
      // The window itself got the focus (not a grab ending, nor keys following the
      // pointer while no window has the focus).
      std::printf("ready\n");
      std::fflush(stdout);
    } else if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      char buf[64];
      KeySym sym = NoSymbol;
      Status status;
      int n = Xutf8LookupString(ic, &e.xkey, buf, sizeof buf - 1, &sym, &status);
      if (sym == XK_Return) {
        std::printf("<Enter>");
      } else if (n > 0 && (status == XLookupChars || status == XLookupBoth)) {
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
      }
      std::fflush(stdout);
    }
  }
}
