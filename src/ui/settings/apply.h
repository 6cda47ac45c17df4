// Putting an edited settings record into force: the start-at-login entry and the
// tray icon follow their settings, "settings.json" is written, and the shared
// settings are replaced, which is how the runtime and the pages see every other
// change (microphone and channel at the next recording, and so on).
#pragma once

#include "settings.h"
#include "ui/settings/window_state.h"

namespace parlivo {

// Steps already done stay done when a later one fails; the shared settings then keep
// their old values. The error's text is for the window to show.
Status apply_settings(WindowState &window, WindowHost &host, Settings edited);

// Writes the start-at-login entry for this program (with "--hidden") or deletes it.
Status set_start_at_login(bool enabled);

}  // namespace parlivo
