#pragma once

// A caller-owned record of a chosen struct_size inside a buffer whose every other
// byte holds a known pattern, so a test can see exactly which bytes a getter wrote
// and that nothing past struct_size was touched.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace parlivo::test {

class GuardedRecord {
 public:
  static constexpr std::uint8_t kPattern = 0xA5;

  // A record of `struct_size` bytes (its first 8 bytes hold struct_size) followed by
  // `guard` guard bytes. The record starts 8-byte aligned.
  explicit GuardedRecord(std::uint64_t struct_size, std::size_t guard = 32);

  template <class Rec>
  Rec *as() {
    return reinterpret_cast<Rec *>(data());
  }
  void *data() { return storage_.data(); }
  std::uint64_t struct_size() const { return struct_size_; }

  // The byte at `offset` from the start of the record (guard bytes included).
  std::uint8_t byte(std::size_t offset) const;
  // Reads a value at `offset` (for checking fields of a truncated record).
  template <class T>
  T read(std::size_t offset) const {
    T v;
    std::memcpy(&v, bytes() + offset, sizeof v);
    return v;
  }

  // True when struct_size still holds the value it was given.
  bool struct_size_kept() const;
  // True when every byte after struct_size bytes still holds the pattern.
  bool guard_intact() const;
  // True when every byte in [from, to) still holds the pattern.
  bool untouched(std::size_t from, std::size_t to) const;
  // True when every byte in [from, to) is zero.
  bool zero(std::size_t from, std::size_t to) const;
  // True when no byte of the record (after struct_size) holds the pattern any more.
  bool fully_written() const { return !any_pattern(8, static_cast<std::size_t>(struct_size_)); }

 private:
  const std::uint8_t *bytes() const {
    return reinterpret_cast<const std::uint8_t *>(storage_.data());
  }
  bool any_pattern(std::size_t from, std::size_t to) const;

  std::uint64_t struct_size_;
  std::size_t total_;
  std::vector<std::uint64_t> storage_;
};

}  // namespace parlivo::test
