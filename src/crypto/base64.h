// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/") with "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlivo::crypto {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: the length is a multiple of 4 with exactly the padding the data
// needs, nothing outside the alphabet (no white space or line breaks), and the
// unused low bits of the last symbol zero. Each fault has its own message.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace parlivo::crypto
