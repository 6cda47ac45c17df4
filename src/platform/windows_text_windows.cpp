/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into Error values. Both
 * conversions call the system twice, first for the length and then to fill a string of that size;
 * windows_error sends its wide message through from_wide.
 */
#include "platform/windows_text.h"

namespace parlivo::platform {

std::wstring to_wide(std::string_view text) {
  // The system call rejects a length of zero, so empty text returns early.
  if (text.empty()) return {};
  // The length is passed explicitly, so n counts no terminator: the two bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

Error windows_error(DWORD code) {
  wchar_t *text = nullptr;
  // The system allocates the buffer and stores its address in text, hence the cast and the
  // LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  if (n == 0) {
    // Without an English text, language 0 lets the system choose one.
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  }
  std::wstring message = n > 0 ? std::wstring(text, n) : std::wstring(L"Unknown error");
  if (text != nullptr) LocalFree(text);
  // The system's texts end in a full stop and a line break.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    // Code 5, "Access is denied.\r\n", becomes "Access is denied (os error 5)".
    message.pop_back();
  }
  return Error(from_wide(message) + " (os error " + std::to_string(code) + ")");
}

Error last_windows_error() { return windows_error(GetLastError()); }

}  // namespace parlivo::platform
