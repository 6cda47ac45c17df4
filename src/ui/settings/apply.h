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

// apply_settings for a change made with the control named `control`: a failure's
// text goes to ui_message and stays beside that control (draw_save_problem); a
// success clears it. Whether the change is in force.
bool apply_from(WindowState &window, WindowHost &host, Settings edited, std::string_view control);
// The failure of the last change made with `control`, if it failed, in error text.
void draw_save_problem(const WindowState &window, std::string_view control);

// Writes the start-at-login entry for this program (with "--hidden") or deletes it.
Status set_start_at_login(bool enabled);

}  // namespace parlivo
