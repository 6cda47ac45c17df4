// Hexadecimal text of bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlivo::crypto {

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);
template <size_t N>
std::string digest_to_hex(const std::array<uint8_t, N> &digest) {
  return to_hex(digest);
}

// True when the text is exactly `digits` hexadecimal digits of either case.
bool is_hex(std::string_view text, size_t digits);

// The bytes of an even-length hexadecimal text of either case; nothing otherwise.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace parlivo::crypto
