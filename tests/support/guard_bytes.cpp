/*
 * Fills a buffer with one known byte value, stamps the record's size into its first eight bytes,
 * and later scans ranges to tell written bytes from untouched ones.
 */
#include "support/guard_bytes.h"

#include <algorithm>
#include <stdexcept>

namespace parlivo::test {

// Storage is counted in 64-bit words for alignment, so it can exceed total_: size 20 with guard 32
// gives 52 bytes, held in seven words (56).
GuardedRecord::GuardedRecord(std::uint64_t struct_size, std::size_t guard)
    : struct_size_(struct_size),
      total_(static_cast<std::size_t>(std::max<std::uint64_t>(struct_size, 8)) + guard),
      storage_((total_ + 7) / 8) {
  std::memset(storage_.data(), kPattern, storage_.size() * 8);
  std::memcpy(storage_.data(), &struct_size_, sizeof struct_size_);
}

std::uint8_t GuardedRecord::byte(std::size_t offset) const {
  if (offset >= total_) throw std::out_of_range("GuardedRecord::byte");
  return bytes()[offset];
}

bool GuardedRecord::struct_size_kept() const { return read<std::uint64_t>(0) == struct_size_; }

bool GuardedRecord::guard_intact() const {
  // The size field takes eight bytes even when struct_size is smaller, so the guard never starts
  // before offset 8.
  return untouched(static_cast<std::size_t>(std::max<std::uint64_t>(struct_size_, 8)), total_);
}

bool GuardedRecord::untouched(std::size_t from, std::size_t to) const {
  to = std::min(to, total_);
  for (std::size_t i = from; i < to; ++i)
    if (bytes()[i] != kPattern) return false;
  return true;
}

bool GuardedRecord::zero(std::size_t from, std::size_t to) const {
  to = std::min(to, total_);
  for (std::size_t i = from; i < to; ++i)
    if (bytes()[i] != 0) return false;
  return true;
}

bool GuardedRecord::any_pattern(std::size_t from, std::size_t to) const {
  to = std::min(to, total_);
  for (std::size_t i = from; i < to; ++i)
    if (bytes()[i] == kPattern) return true;
  return false;
}

}  // namespace parlivo::test
