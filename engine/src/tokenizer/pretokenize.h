#pragma once

// Pre-tokenizers: cut text into the pieces that merging never crosses (words with
// their leading space, digits, punctuation runs, whitespace runs). Each is a small
// state machine over code points. Malformed UTF-8 raises the decoding error of
// tokenizer/unicode.h; so does a piece holding a value above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonaro {

// The split rules: ascending end offsets (in code points) of the pieces.
std::vector<size_t> split_gpt2_offsets(const uint32_t *cps, size_t n);
std::vector<size_t> split_qwen2_offsets(const uint32_t *cps, size_t n);
std::vector<size_t> split_granite_offsets(const uint32_t *cps, size_t n);
std::vector<size_t> split_tekken_offsets(const uint32_t *cps, size_t n);

// Pieces spelled in the byte-to-unicode alphabet of byte-level vocabularies.
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_tekken(std::string_view text);
// The gpt2 rule, pieces as plain UTF-8.
std::vector<std::string> pretokenize_raw_bytes(std::string_view text);

}  // namespace sonaro
