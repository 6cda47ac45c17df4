/*
 * Translates the program's key codes and modifier bits to X keysyms and masks, and turns the
 * events of grabbed keys into hotkey reports. Registering and unregistering queue a task for the
 * registrar's thread and wait for its result. While that thread runs, it alone uses the display
 * connection and the list of grabs, so neither has a lock; the mutex covers just the task queue
 * and the stop flag. An eventfd wakes the thread from its poll when either changes. On destruction
 * the thread is stopped and joined first, and then the display and the eventfd are closed.
 */
#include "platform/x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hotkey_registrar.h"

namespace parlivo::platform {
namespace {

std::mutex g_handler_mutex;
HotKeyHandler g_handler;

// The lock covers just the copy, so the handler runs without it and may install another handler
// from inside its own call.
void deliver(const HotKeyEvent &event) {
  HotKeyHandler handler;
  {
    std::lock_guard lock(g_handler_mutex);
    handler = g_handler;
  }
  if (handler) handler(event);
}

// Alt and Meta are taken to be Mod1 and Mod4, the usual X layout, whereas the bit of Num Lock is
// looked up in create().
unsigned int x_modifiers(uint32_t mods) {
  unsigned int m = 0;
  if (mods & modifier::kShift) m |= ShiftMask;
  if (mods & modifier::kControl) m |= ControlMask;
  if (mods & modifier::kAlt) m |= Mod1Mask;
  if (mods & modifier::kMeta) m |= Mod4Mask;
  return m;
}

// The bits that count when a press is compared with a grab. Ctrl with Caps Lock on arrives as 4 |
// 2 = 6, and 6 & kShortcutMask leaves 4, which is ControlMask.
constexpr unsigned int kShortcutMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

struct NamedSym {
  std::string_view name;
  KeySym sym;
};
constexpr NamedSym kSyms[] = {
    {"Backquote", XK_grave}, {"Backslash", XK_backslash}, {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright}, {"Comma", XK_comma}, {"Equal", XK_equal},
    {"IntlBackslash", XK_less}, {"Minus", XK_minus}, {"Period", XK_period},
    {"Quote", XK_apostrophe}, {"Semicolon", XK_semicolon}, {"Slash", XK_slash},
    {"AltLeft", XK_Alt_L}, {"AltRight", XK_Alt_R}, {"Backspace", XK_BackSpace},
    {"CapsLock", XK_Caps_Lock}, {"ContextMenu", XK_Menu}, {"ControlLeft", XK_Control_L},
    {"ControlRight", XK_Control_R}, {"Enter", XK_Return}, {"MetaLeft", XK_Super_L},
    {"MetaRight", XK_Super_R}, {"ShiftLeft", XK_Shift_L}, {"ShiftRight", XK_Shift_R},
    {"Space", XK_space}, {"Tab", XK_Tab}, {"Delete", XK_Delete}, {"End", XK_End},
    {"Help", XK_Help}, {"Home", XK_Home}, {"Insert", XK_Insert}, {"PageDown", XK_Next},
    {"PageUp", XK_Prior}, {"ArrowDown", XK_Down}, {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right}, {"ArrowUp", XK_Up}, {"NumLock", XK_Num_Lock},
    {"NumpadAdd", XK_KP_Add}, {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadDivide", XK_KP_Divide}, {"NumpadEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal}, {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadSubtract", XK_KP_Subtract}, {"Escape", XK_Escape}, {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock}, {"Pause", XK_Pause},
    {"AudioVolumeDown", 0x1008FF11}, {"AudioVolumeMute", 0x1008FF12},
    {"AudioVolumeUp", 0x1008FF13}, {"MediaPlayPause", 0x1008FF14}, {"MediaStop", 0x1008FF15},
    {"MediaTrackNext", 0x1008FF17}, {"MediaTrackPrevious", 0x1008FF16},
    {"BrowserBack", 0x1008FF26}, {"BrowserForward", 0x1008FF27}, {"BrowserHome", 0x1008FF18},
    {"LaunchMail", 0x1008FF19}, {"Power", 0x1008FF2A},
};

// Reads a number of one or two digits after the prefix: "F12" with prefix "F" and limit 24 sets
// out to 12, while "F25" and "NumpadAdd" fail. On failure out keeps its value.
bool parse_index(std::string_view name, std::string_view prefix, int limit, int &out) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.empty() || rest.size() > 2) return false;
  int v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > limit) return false;
  out = v;
  return true;
}

}  // namespace

unsigned long keysym_of_key(uint8_t code) {
  std::string_view name = key_code_name(code);
  if (name.empty()) return 0;
  // Letters map to the lower-case keysym, the one the key gives without Shift: "KeyC" is XK_a + 2,
  // XK_c.
  if (name.size() == 4 && name.substr(0, 3) == "Key") return XK_a + (name[3] - 'A');
  int i = 0;
  if (name.size() == 6 && parse_index(name, "Digit", 9, i)) return XK_0 + i;
  // The length check admits a single digit, since parse_index alone would also take two digits
  // with a leading zero.
  if (parse_index(name, "Numpad", 9, i) && name.size() == 7) return XK_KP_0 + i;
  if (parse_index(name, "F", 24, i) && i >= 1) return XK_F1 + (i - 1);
  for (const NamedSym &s : kSyms) {
    if (s.name == name) return s.sym;
  }
  return 0;
}

void set_hotkey_handler(HotKeyHandler handler) {
  std::lock_guard lock(g_handler_mutex);
  g_handler = std::move(handler);
}

struct X11HotKeyRegistrar::Impl {
  // One registered hotkey. mods leaves out the lock bits, which lock_variants adds, and down means
  // that a press was reported and its release is still to come.
  struct Grab {
    HotKey hotkey;
    KeyCode keycode = 0;
    unsigned int mods = 0;
    bool down = false;
  };

  Display *display = nullptr;
  Window root = 0;
  int wake = -1;
  // The modifier bit that Num Lock is bound to on this keyboard, or 0 when there is none.
  unsigned int num_lock = 0;
  std::thread thread;

  std::mutex mutex;  // guards tasks and stop
  std::deque<std::function<void()>> tasks;
  bool stop = false;

  std::vector<Grab> grabs;  // the registrar's thread only

  // The thread uses both the display and the eventfd, so it has to end before they are closed.
  // When create() gives up early there is no thread, and whatever was not opened is skipped.
  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      poke();
      thread.join();
    }
    if (display) XCloseDisplay(display);
    if (wake >= 0) close(wake);
  }

  // Adds one to the eventfd's counter. Several pokes before a read merge into one wake-up, which
  // is enough because the loop takes the whole queue at once.
  void poke() {
    uint64_t one = 1;
    ssize_t n = write(wake, &one, sizeof one);
    (void)n;
  }

  // Runs `task` on the registrar's thread and waits for it.
  template <typename F>
  auto run(F task) -> decltype(task()) {
    using R = decltype(task());
    // std::function needs a callable that can be copied and a promise can only be moved, so the
    // task shares it through a pointer.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex);
      tasks.push_back([promise, task = std::move(task)]() mutable { promise->set_value(task()); });
    }
    poke();
    // Blocks until loop() has run the task, so it must not be called on the registrar's thread,
    // where the hotkey handler runs.
    return future.get();
  }

  // X matches the modifiers of a passive grab exactly, so a combination needs a grab for each
  // state of the locks. With Num Lock on bit 16 the extras are 0, 2, 16 and 18; without a Num Lock
  // bit they are 0 and 2.
  std::vector<unsigned int> lock_variants() const {
    std::vector<unsigned int> v{0, LockMask};
    if (num_lock != 0) {
      v.push_back(num_lock);
      v.push_back(num_lock | LockMask);
    }
    return v;
  }

  void ungrab(const Grab &g) {
    for (unsigned int extra : lock_variants()) XUngrabKey(display, g.keycode, g.mods | extra, root);
    XSync(display, False);
  }

  Status grab(const HotKey &hotkey) {
    KeySym sym = keysym_of_key(hotkey.key);
    KeyCode code = sym == 0 ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) return Error("the key has no key code on this keyboard");
    Grab g{hotkey, code, x_modifiers(hotkey.modifiers), false};
    for (const Grab &existing : grabs) {
      // The combination is grabbed already. A second entry would make handle() report each press
      // twice.
      if (existing.keycode == g.keycode && existing.mods == g.mods) return {};
    }
    // Checked XCB requests return their error through the cookie. An error from Xlib's XGrabKey
    // would go to the process-wide error handler, which by default ends the program.
    xcb_connection_t *conn = XGetXCBConnection(display);
    std::vector<xcb_void_cookie_t> cookies;
    for (unsigned int extra : lock_variants()) {
      cookies.push_back(xcb_grab_key_checked(conn, 0, static_cast<xcb_window_t>(root),
                                             static_cast<uint16_t>(g.mods | extra), g.keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool taken = false;
    int failure = 0;
    for (xcb_void_cookie_t c : cookies) {
      if (xcb_generic_error_t *e = xcb_request_check(conn, c)) {
        if (e->error_code == 10 /* BadAccess */) taken = true;
        failure = e->error_code;
        std::free(e);
      }
    }
    if (failure != 0) {
      // Some variants may have been granted before another was refused. Ungrabbing affects this
      // connection's grabs alone, so the other program keeps its own.
      ungrab(g);
      if (taken) return Error("another program already uses this key combination");
      return Error("the X server refused the key grab (error " + std::to_string(failure) + ")");
    }
    grabs.push_back(g);
    return {};
  }

  // Removes the grab and its entry; a hotkey that is not in the list counts as a success.
  Status ungrab_hotkey(const HotKey &hotkey) {
    for (auto it = grabs.begin(); it != grabs.end(); ++it) {
      if (it->hotkey == hotkey) {
        ungrab(*it);
        grabs.erase(it);
        return {};
      }
    }
    return {};
  }

  // A press must match key and modifiers, but a release matches by key alone: when Ctrl goes up
  // before K, the release of K no longer carries ControlMask. The down flag keeps releases to
  // hotkeys whose press was reported.
  void handle(const XEvent &ev, std::vector<HotKeyEvent> &out) {
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    const XKeyEvent &k = ev.xkey;
    for (Grab &g : grabs) {
      if (g.keycode != k.keycode) continue;
      if (ev.type == KeyPress) {
        if ((k.state & kShortcutMask) != g.mods) continue;
        g.down = true;
        out.push_back({g.hotkey.id(), true});
      } else if (g.down) {
        g.down = false;
        out.push_back({g.hotkey.id(), false});
      }
    }
  }

  void loop() {
    for (;;) {
      std::vector<HotKeyEvent> events;
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        handle(ev, events);
      }
      // Delivered before the mutex is taken, so a slow handler does not block a caller that is
      // queuing a task.
      for (const HotKeyEvent &e : events) deliver(e);
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex);
        if (stop) break;
        todo.swap(tasks);
      }
      for (auto &t : todo) t();
      // Tasks wait for replies from the server, and events read along the way land in Xlib's own
      // queue, where poll() cannot see them. Going round again picks them up.
      if (!todo.empty()) continue;
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
      // Last look before sleeping; XPending also flushes requests still waiting to be sent. A task
      // queued since the swap has made the eventfd readable, so poll() then returns at once.
      if (XPending(display) > 0) continue;
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        // Reading resets the counter to 0; otherwise poll() would keep returning at once.
        ssize_t n = read(wake, &v, sizeof v);
        (void)n;
      }
    }
    for (const Grab &g : grabs) ungrab(g);
    grabs.clear();
  }
};

Result<std::unique_ptr<X11HotKeyRegistrar>> X11HotKeyRegistrar::create() {
  auto impl = std::make_unique<Impl>();
  const char *name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return Error("no X display (DISPLAY is not set)");
  impl->display = XOpenDisplay(name);
  if (impl->display == nullptr) return Error(std::string("cannot open the X display ") + name);
  impl->root = DefaultRootWindow(impl->display);
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return os_error(errno);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  KeyCode num = XKeysymToKeycode(impl->display, XK_Num_Lock);
  if (XModifierKeymap *map = XGetModifierMapping(impl->display)) {
    // The map has eight rows of max_keypermod key codes, and row m stands for bit 1 << m: Num Lock
    // in row 4 gives 16, Mod2Mask. Unused places hold 0, so the search is skipped when the
    // keyboard has no Num Lock key.
    for (int m = 0; m < 8 && num != 0; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == num) impl->num_lock = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }
  XSync(impl->display, False);
  // Impl stays at the same heap address when its owner moves into the registrar, so the thread can
  // keep this pointer until ~Impl joins it. It starts last, after the connection and num_lock are
  // set up.
  Impl *raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<X11HotKeyRegistrar>(new X11HotKeyRegistrar(std::move(impl)));
}

X11HotKeyRegistrar::X11HotKeyRegistrar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11HotKeyRegistrar::~X11HotKeyRegistrar() = default;

Status X11HotKeyRegistrar::register_hotkey(const HotKey &hotkey) {
  return impl_->run([this, hotkey] { return impl_->grab(hotkey); });
}

Status X11HotKeyRegistrar::unregister_hotkey(const HotKey &hotkey) {
  return impl_->run([this, hotkey] { return impl_->ungrab_hotkey(hotkey); });
}

Result<std::unique_ptr<HotKeyRegistrar>> create_hotkey_registrar() {
  Result<std::unique_ptr<X11HotKeyRegistrar>> made = X11HotKeyRegistrar::create();
  if (!made) return std::move(made).error();
  return std::unique_ptr<HotKeyRegistrar>(std::move(*made));
}

}  // namespace parlivo::platform
