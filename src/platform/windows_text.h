// What the Windows layers share: UTF-8 and UTF-16 text, and errors from the system's
// error codes. Included by the *_windows.cpp files only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "error.h"

namespace parlivo::platform {

// UTF-16 from UTF-8 (ill-formed bytes become U+FFFD) and back.
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);

// The system's text for an error code, as os_error gives it for errno values:
// "<text> (os error <code>)".
Error windows_error(DWORD code);
// The same for GetLastError().
Error last_windows_error();

}  // namespace parlivo::platform
