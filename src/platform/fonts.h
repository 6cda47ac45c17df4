// Where the interface's font files are: the faces the system has for the windows'
// text, best first, each a regular and a bold (semibold) file.
#pragma once

#include <filesystem>
#include <vector>

namespace parlivo::platform {

struct FontFaceFiles {
  std::filesystem::path regular;
  std::filesystem::path bold;
};

// Linux: DejaVu Sans from the system's fonts. Windows: Segoe UI from the system's
// fonts folder (%WINDIR%\Fonts, C:\Windows\Fonts without WINDIR), then the DejaVu
// Sans files shipped in the "fonts" folder beside the program.
std::vector<FontFaceFiles> interface_font_candidates();

}  // namespace parlivo::platform
