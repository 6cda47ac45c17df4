/*
 * Asks the X server for the whole keymap at once and tests the modifier keycodes in that one
 * snapshot. The display connection is opened at the first query and kept for later ones, under a
 * mutex.
 */
#include "platform/x11.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/keyboard_state.h"

namespace parlivo::platform {
namespace {

// One connection per process, reopened when DISPLAY names another server.
struct Connection {
  std::mutex mutex;
  Display *display = nullptr;
  std::string name;
};

Connection &connection() {
  static Connection c;
  return c;
}

bool held(Display *display, const char keys[32], KeySym sym) {
  KeyCode code = XKeysymToKeycode(display, sym);
  // One bit per keycode: code 50 is bit 2 of byte 6. Code 0 means that no key carries the keysym.
  return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

}  // namespace

PhysicalModifiers query_physical_modifiers() {
  PhysicalModifiers m;
  const char *env = std::getenv("DISPLAY");
  if (env == nullptr || *env == '\0') return m;
  Connection &c = connection();
  std::lock_guard<std::mutex> lock(c.mutex);
  // A failed open leaves the pointer null, so the next query tries again.
  if (c.display == nullptr || c.name != env) {
    if (c.display != nullptr) XCloseDisplay(c.display);
    c.display = XOpenDisplay(env);
    c.name = env;
    if (c.display == nullptr) return m;
  }
  char keys[32] = {};
  XQueryKeymap(c.display, keys);
  m.control = held(c.display, keys, XK_Control_L) || held(c.display, keys, XK_Control_R);
  m.left_shift = held(c.display, keys, XK_Shift_L);
  m.right_shift = held(c.display, keys, XK_Shift_R);
  m.alt = held(c.display, keys, XK_Alt_L) || held(c.display, keys, XK_Alt_R);
  m.meta = held(c.display, keys, XK_Super_L) || held(c.display, keys, XK_Super_R);
  return m;
}

}  // namespace parlivo::platform
