// Shortcut capture in the general settings: the user presses a new combination, and
// once every key is let go it is registered, written to "settings.json" and put in
// force; a failure at any step keeps the shortcut in force and the capture open.
#pragma once

#include <string_view>

#include "shortcut/shortcut.h"
#include "ui/settings/window_state.h"

namespace parlivo {

// "Change": a capture with no candidate; the dictation shortcut is inert meanwhile.
void begin_shortcut_capture(WindowState &window, WindowHost &host);
// Escape, "Cancel", or the window losing the keyboard focus.
void cancel_shortcut_capture(WindowState &window, WindowHost &host);

// Control with exactly one Shift key held (and nothing else) gives that modifier-only
// candidate when there is none yet.
void capture_modifier_snapshot(WindowState &window, const ModifierSnapshot &snapshot);

// One key press that is not a repeat, the key by its code name ("KeyA", "ShiftLeft",
// "SuperLeft" for a Windows key). Escape cancels and answers false: the frame's
// remaining key presses are then passed over.
bool capture_key_press(WindowState &window, WindowHost &host, std::string_view key,
                       const KeyEventModifiers &mods);

// Called once no key and no modifier is held: takes the candidate, if any, and
// registers, saves and installs it.
void commit_shortcut_capture(WindowState &window, WindowHost &host);

}  // namespace parlivo
