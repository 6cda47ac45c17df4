/*
 * Decodes with libpng's simplified interface: begin reads the header, the format chosen next fixes
 * the output layout, and finish writes the pixels into a buffer sized from it.
 */
#include "ui/image.h"

#include <png.h>

#include <string>

namespace parlivo::ui {

Result<RgbaImage> decode_png(std::span<const unsigned char> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return Error(std::string("cannot decode the picture: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  size_t size = PNG_IMAGE_SIZE(image);
  // At 4 bytes a pixel, 1024 x 1024 must give 4,194,304.
  if (size != static_cast<size_t>(image.width) * image.height * 4) {
    png_image_free(&image);
    return Error("cannot decode the picture: unexpected pixel buffer size");
  }
  out.pixels.resize(size);
  // Stride 0 means rows packed without gaps, as the size above assumes.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Error("cannot decode the picture: " + message);
  }
  return out;
}

}  // namespace parlivo::ui
