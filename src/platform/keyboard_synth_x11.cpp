// The keyboard synthesiser on X11, over the XTEST extension.
//
// A character on the keyboard layout is typed with its own key (with Shift when
// it sits on the shifted level). Any other character is typed through a spare
// keycode bound to its keysym on both levels (so no case conversion applies) for
// as long as the typing lasts; several spare keycodes are used in turn, so the
// receiving application still finds each binding when it reads the event. The
// spare keycodes are unbound again when the synthesiser goes.
#include "platform/x11.h"

#include <unistd.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/keyboard_synth.h"

namespace parlivo::platform {
namespace {

constexpr useconds_t kKeyDelayMicros = 8000;
constexpr size_t kMaxSpareKeycodes = 8;

KeySym keysym_for(uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 + cp;
}

class X11KeyboardSynth final : public KeyboardSynth {
 public:
  X11KeyboardSynth(Display *d, std::vector<KeyCode> spare) : d_(d), spare_(std::move(spare)) {
    shift_ = XKeysymToKeycode(d_, XK_Shift_L);
  }

  ~X11KeyboardSynth() override {
    for (KeyCode k : held_) XTestFakeKeyEvent(d_, k, False, CurrentTime);
    if (!bound_.empty()) {
      XSync(d_, False);
      usleep(4 * kKeyDelayMicros);  // let the last events be read under their binding
      for (const auto &entry : bound_) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d_, entry.second, 2, none, 1);
      }
    }
    XSync(d_, False);
    XCloseDisplay(d_);
  }

  Status type_text(std::string_view text) override {
    for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), i, static_cast<int32_t>(text.size()),
              c);
      if (c < 0) return Error("Could not type the text: it is not valid UTF-8");
      if (Status s = type_keysym(keysym_for(static_cast<uint32_t>(c))); !s) return s;
    }
    XSync(d_, False);
    return {};
  }

  Status click_enter() override {
    KeyCode k = XKeysymToKeycode(d_, XK_Return);
    if (k == 0) return Error("Could not press Enter: the keyboard has no Enter key");
    tap(k, false);
    XSync(d_, False);
    return {};
  }

 private:
  Status type_keysym(KeySym sym) {
    KeyCode k = XKeysymToKeycode(d_, sym);
    if (k != 0 && XkbKeycodeToKeysym(d_, k, 0, 0) == sym) {
      tap(k, false);
      return {};
    }
    if (k != 0 && shift_ != 0 && XkbKeycodeToKeysym(d_, k, 0, 1) == sym) {
      tap(k, true);
      return {};
    }
    auto found = bound_.find(sym);
    if (found != bound_.end()) {
      tap(found->second, false);
      return {};
    }
    if (spare_.empty()) {
      return Error("Could not type the text: the keyboard map has no free key for a character");
    }
    KeyCode spare = spare_[next_spare_ % spare_.size()];
    ++next_spare_;
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
      if (it->second == spare) {
        bound_.erase(it);
        break;
      }
    }
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d_, spare, 2, both, 1);
    XSync(d_, False);
    bound_[sym] = spare;
    tap(spare, false);
    return {};
  }

  void press(KeyCode k, bool down) {
    XTestFakeKeyEvent(d_, k, down ? True : False, CurrentTime);
    if (down) {
      held_.push_back(k);
    } else {
      std::erase(held_, k);
    }
  }

  void tap(KeyCode k, bool shifted) {
    if (shifted) press(shift_, true);
    press(k, true);
    press(k, false);
    if (shifted) press(shift_, false);
    XFlush(d_);
    usleep(kKeyDelayMicros);
  }

  Display *d_;
  std::vector<KeyCode> spare_;
  size_t next_spare_ = 0;
  std::map<KeySym, KeyCode> bound_;
  std::vector<KeyCode> held_;
  KeyCode shift_ = 0;
};

// Keycodes that carry no keysym at all: free to bind for a moment.
std::vector<KeyCode> spare_keycodes(Display *d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym *syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeyCode> spare;
  if (syms == nullptr) return spare;
  for (int code = max; code >= min && spare.size() < kMaxSpareKeycodes; --code) {
    bool empty = true;
    for (int j = 0; j < per; ++j) empty = empty && syms[(code - min) * per + j] == NoSymbol;
    if (empty) spare.push_back(static_cast<KeyCode>(code));
  }
  XFree(syms);
  return spare;
}

}  // namespace

Result<std::unique_ptr<KeyboardSynth>> create_keyboard_synth() {
  const char *display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return Error("Synthetic keyboard input is not available: no X display (DISPLAY is not set)");
  }
  Display *d = XOpenDisplay(display);
  if (d == nullptr) {
    return Error(std::string("Synthetic keyboard input is not available: cannot open display ") +
                 display);
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return Error("Synthetic keyboard input is not available: the X server lacks XTEST");
  }
  return std::unique_ptr<KeyboardSynth>(new X11KeyboardSynth(d, spare_keycodes(d)));
}

}  // namespace parlivo::platform
