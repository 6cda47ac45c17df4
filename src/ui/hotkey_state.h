// The dictation shortcut between the hotkey registrar and the runtime: which presses
// may start a recording, the release that belongs to each press that started one,
// the release swallowed after a cancel from the window, and the polled Control with
// one Shift key shortcut, which the desktop cannot grab.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/runtime.h"
#include "shortcut/shortcut.h"

namespace parlivo::ui {

struct HotkeyState {
  uint32_t id = 0;         // the shortcut whose events count
  bool enabled = true;     // false while a new shortcut is being captured
  bool held = false;       // a press sent Start and its release is still to come
  bool suppressed = false; // a cancel from the window: the next release only clears this
};

struct SharedHotkeyState {
  std::mutex mutex;
  HotkeyState state;
};
using HotkeyStateHandle = std::shared_ptr<SharedHotkeyState>;

enum class HotkeySend { Nothing, Start, Release };

// The models are ready, the runtime is not busy, and no recording runs other than
// one in its release tail.
bool hotkey_ready(const AppState &state);

// The decision on one event, updating `s`.
HotkeySend decide_hotkey_event(HotkeyState &s, uint32_t id, bool pressed, bool ready);

// One event of the registrar (or of the polling): reads readiness under the state
// lock, then decides and sends under the hotkey lock.
void on_hotkey_event(const CommandSender &commands, SharedAppState &app, SharedHotkeyState &hotkey,
                     uint32_t id, bool pressed);

// Whether the keys held make the modifier-only shortcut pressed: Control and that
// Shift key alone (the other Shift key, Alt and the Windows keys up).
bool modifier_only_pressed(const HotKey &shortcut, const ModifierSnapshot &keys);

// The cancel of the indicator: marks the dictation cancelled, swallows the next
// release and sends Cancel.
void cancel_dictation(SharedAppState &app, const CommandSender &commands, SharedHotkeyState &hotkey);

}  // namespace parlivo::ui
