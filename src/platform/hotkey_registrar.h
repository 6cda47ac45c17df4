// The desktop's global hotkeys under X11: passive key grabs on the root window, one
// for each combination of Caps Lock and Num Lock so that the locks do not get in the
// way, and a thread of its own that reports each press and release with the
// hotkey's id. Detectable auto-repeat is switched on, so a held key repeats presses
// but reports one release, when it is really let go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "error.h"
#include "platform/hotkey.h"

namespace parlivo::platform {

struct HotKeyEvent {
  uint32_t id = 0;
  bool pressed = false;  // false: released
};

using HotKeyHandler = std::function<void(const HotKeyEvent &)>;

// Installs the one handler that every registrar reports to (replacing an earlier
// one). It is called on the registrar's own thread, outside every lock of ours.
void set_hotkey_handler(HotKeyHandler handler);

// The desktop's registrar (a connection of its own to the desktop), or an error when
// there is no desktop to register with.
Result<std::unique_ptr<HotKeyRegistrar>> create_hotkey_registrar();

class X11HotKeyRegistrar final : public HotKeyRegistrar {
 public:
  // Opens a connection of its own to the display named by DISPLAY.
  static Result<std::unique_ptr<X11HotKeyRegistrar>> create();
  ~X11HotKeyRegistrar() override;

  // Fails when the key has no key code here, or when another program holds the
  // combination already (then nothing of it stays grabbed).
  Status register_hotkey(const HotKey &hotkey) override;
  Status unregister_hotkey(const HotKey &hotkey) override;

  struct Impl;

 private:
  explicit X11HotKeyRegistrar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The X keysym of a key code (0 for a code without one).
unsigned long keysym_of_key(uint8_t code);

}  // namespace parlivo::platform
