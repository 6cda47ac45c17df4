/*
 * Converts bytes to padded base64 text and back, with both directions built on the one alphabet.
 * Decoding is strict: foreign symbols, misplaced or miscounted padding and non-zero leftover bits
 * are errors, so each byte sequence has exactly one accepted text. White space and line breaks are
 * rejected too.
 */
#include "crypto/base64.h"

#include <array>
#include <cstdio>

namespace parlivo::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, built at compile time: 'A' gives 0, '/' gives 63, and -1 marks bytes
// outside the alphabet, "=" among them.
constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  for (auto &x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

// A byte as it appears in a message: printable ASCII as itself, others as a code.
std::string describe(unsigned char c) {
  char buf[16];
  // Space is shown as 0x20, since it would be hard to see between quotes.
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "0x%02X", c);
  }
  return buf;
}

Error invalid_symbol(unsigned char c, size_t offset) {
  return Error("Invalid symbol " + describe(c) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    uint32_t n = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // "=" passes here because its position is judged below.
    if (kValues[c] < 0 && c != '=') return invalid_symbol(c, i);
  }
  // Padding: the "=" at the very end of the text; none may stand before it.
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const size_t symbols = text.size() - pad;
  if (text.substr(0, symbols).find('=') != std::string_view::npos) return Error("Invalid padding");
  // A single symbol left over carries 6 bits, too few for a byte, so no padding could make it
  // valid.
  if (symbols % 4 == 1) return Error("Invalid input length.");
  // Groups of 4 with 2 or 3 symbols need exactly 2 or 1 "=".
  const size_t needed = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (pad != needed) return Error("Invalid padding");

  std::vector<uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Never -1 here: the first loop refused foreign bytes, and the padding lies beyond symbols.
    acc = (acc << 6) | static_cast<uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits already written, leaving at most 4, so acc never exceeds 12 bits.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero: "TQ==" decodes to "M", but "TR==" leaves 0001 and is refused at
  // offset 1.
  if (acc != 0) {
    return Error("Invalid last symbol " + describe(static_cast<unsigned char>(text[symbols - 1])) +
                 ", offset " + std::to_string(symbols - 1) + ".");
  }
  return out;
}

}  // namespace parlivo::crypto
