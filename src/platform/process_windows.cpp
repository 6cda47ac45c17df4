#include "platform/process.h"

#include "platform/windows_text.h"

namespace parlivo::platform {
namespace {

// One word of a command line as the C runtime's parser reads it back: as it is when
// it holds no space, tab or quote; otherwise in double quotes, with the backslashes
// before a quote (and before the closing quote) doubled.
std::wstring quoted(const std::wstring &word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_runs(long pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

Status start_program(const std::filesystem::path &path, const std::vector<std::string> &arguments) {
  std::wstring line = quoted(path.wstring());
  for (const std::string &a : arguments) line += L" " + quoted(to_wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of ours is inherited.
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return last_windows_error();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace parlivo::platform
