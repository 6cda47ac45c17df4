/*
 * Builds the list in order of preference, the system's pair first, without checking that the files
 * exist.
 */
#include "platform/fonts.h"

#include "platform/system.h"
#include "platform/windows_text.h"

namespace parlivo::platform {

std::vector<FontFaceFiles> interface_font_candidates() {
  std::filesystem::path windows = L"C:\\Windows";
  // This length counts the closing null, so an empty value gives 1 and keeps the default.
  DWORD n = GetEnvironmentVariableW(L"WINDIR", nullptr, 0);
  if (n > 1) {
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(L"WINDIR", value.data(), n);
    // The second call's count leaves the null out.
    value.resize(n);
    if (!value.empty()) windows = value;
  }
  std::filesystem::path system = windows / "Fonts";
  std::vector<FontFaceFiles> out = {{system / "segoeui.ttf", system / "segoeuib.ttf"}};
  if (auto program = executable_path()) {
    std::filesystem::path shipped = program->parent_path() / "fonts";
    out.push_back({shipped / "DejaVuSans.ttf", shipped / "DejaVuSans-Bold.ttf"});
  }
  return out;
}

}  // namespace parlivo::platform
