#pragma once

// Pieces of a byte-level BPE vocabulary (GPT-2's byte alphabet): printable bytes
// stand for themselves, the others for the characters from U+0100 on.

#include <string>

namespace parlivo::tools {

// The piece of one byte (0 .. 255), UTF-8.
std::string byte_char(int byte);
// A text written in the byte alphabet (a space as "Ġ", a line feed as "Ċ").
std::string spelled(const std::string &text);

}  // namespace parlivo::tools
