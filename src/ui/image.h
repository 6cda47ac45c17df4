// Pictures of the interface: the program's icon, stored as PNG, and PNG decoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace parlivo::ui {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // 8-bit RGBA, rows top to bottom
};

// The program's icon as stored in the program (PNG, 1024 x 1024).
std::span<const unsigned char> icon_png();

// Decodes a PNG of any colour type into 8-bit RGBA.
Result<RgbaImage> decode_png(std::span<const unsigned char> bytes);

}  // namespace parlivo::ui
