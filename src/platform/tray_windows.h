// What the Windows tray layer (tray_windows.cpp) shows of itself to its tests and
// to the shell: the class of the hidden window that owns the icons.
#pragma once

#include "platform/windows_text.h"

namespace parlivo::platform {

inline constexpr const wchar_t *kTrayWindowClass = L"ParlivoTrayWindow";

// The window that owns the notification-area icons (each icon's id is its own),
// while the tray thread runs; null before the first icon and after stop_tray_thread.
HWND tray_window();

// The id of the icon shown last (0 when none is shown).
UINT last_tray_icon_id();

}  // namespace parlivo::platform
