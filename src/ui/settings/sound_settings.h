// "Allow microphone" on this desktop. Linux has no microphone privacy page: the
// closest place is the desktop's sound settings, where an input that is muted,
// switched off or turned down can be put right (platform/sound_settings_linux.cpp).
// Windows opens its microphone privacy page (platform/sound_settings_windows.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace parlivo {

// The sound settings programs looked for, in order, each with its arguments.
const std::vector<std::vector<std::string>> &sound_settings_commands();

// The first of those commands whose program is found on PATH, or none.
std::optional<std::vector<std::string>> find_sound_settings();

// Starts the desktop's sound settings without waiting for them. No value when no
// such program is installed; an error when one was found but could not be started.
Result<bool> open_sound_settings();

}  // namespace parlivo
