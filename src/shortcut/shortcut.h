// Helpers around the dictation shortcut: the modifier snapshot that the window
// polls, shortcut capture in the settings window, display labels, and
// registration that skips the polled Control + one Shift key combination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/hotkey.h"

namespace parlivo {

using platform::HotKey;

struct ModifierSnapshot {
  bool control = false;
  bool left_shift = false;
  bool right_shift = false;
  bool other = false;  // Alt or either Windows key held
};

struct ShortcutCapture {
  HotKey captured;                       // key kNone: nothing captured
  uint8_t pending_shift = platform::key::kNone;  // last Shift key pressed, or kNone
};

// The modifiers held as a key event reports them.
struct KeyEventModifiers {
  bool alt = false;
  bool control = false;
  bool shift = false;
  bool command = false;
};

ModifierSnapshot modifier_snapshot();

// Control with exactly one Shift key: the shortcut that is polled, not registered.
bool is_modifier_only_shortcut(const HotKey &shortcut);

// Captures Control + Left/Right Shift when the snapshot holds exactly that and
// nothing is captured yet.
void modifier_only_shortcut(HotKey &captured, const ModifierSnapshot &snapshot);

// One key press during a capture, the key named as the window toolkit names it
// ("ControlLeft", "ShiftRight", "A", "7", "Space", "F4"). On error the capture is
// empty and the error's message is the text to show.
Status shortcut_from_key_press(ShortcutCapture &capture, std::string_view key,
                               const KeyEventModifiers &mods);

// "Ctrl + Shift + Space", "Ctrl + Left Shift".
std::string shortcut_label(const HotKey &shortcut);

Status register_shortcut(platform::HotKeyRegistrar &registrar, const HotKey &shortcut);
Status unregister_shortcut(platform::HotKeyRegistrar &registrar, const HotKey &shortcut);

}  // namespace parlivo
