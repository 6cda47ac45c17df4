/*
 * Spells text byte by byte, so one multi-byte UTF-8 character becomes several characters of the
 * alphabet.
 */
#include "model_writer/byte_level.h"

namespace parlivo::tools {

namespace {

bool printable(int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); }

}  // namespace

std::string byte_char(int b) {
  int cp;
  if (printable(b)) {
    cp = b;
  } else {
    // The other 68 bytes are numbered in order from 256: byte 32 has 32 of them before it, giving
    // 288, or C4 A0.
    int n = 0;
    for (int x = 0; x < b; ++x)
      if (!printable(x)) ++n;
    cp = 256 + n;
  }
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string spelled(const std::string &text) {
  std::string out;
  for (unsigned char c : text) out += byte_char(c);
  return out;
}

}  // namespace parlivo::tools
