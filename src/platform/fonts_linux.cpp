/*
 * Names one fixed pair of DejaVu Sans files without checking that they exist.
 */
#include "platform/fonts.h"

namespace parlivo::platform {

std::vector<FontFaceFiles> interface_font_candidates() {
  std::filesystem::path folder = "/usr/share/fonts/truetype/dejavu";
  return {{folder / "DejaVuSans.ttf", folder / "DejaVuSans-Bold.ttf"}};
}

}  // namespace parlivo::platform
