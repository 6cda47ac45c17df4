#pragma once

// Reads of a file that never go past its end: every read and skip is checked against
// the bytes left before it is made, so a length read from the file cannot make the
// reader allocate or seek beyond the file. Little-endian integers.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>

namespace sonaro {

class BoundedReader {
 public:
  explicit BoundedReader(const char *path) : in_(std::filesystem::u8path(path), std::ios::binary) {
    if (!in_) return;
    in_.seekg(0, std::ios::end);
    const std::streamoff size = in_.tellg();
    in_.seekg(0, std::ios::beg);
    if (size < 0 || !in_) return;
    remaining_ = static_cast<uint64_t>(size);
    size_ = remaining_;
    ok_ = true;
  }
  // Open and no read has failed.
  bool ok() const { return ok_; }
  uint64_t size() const { return size_; }
  uint64_t remaining() const { return remaining_; }
  uint64_t position() const { return size_pos_; }
  bool bytes(void *out, uint64_t n) {
    if (!ok_ || n > remaining_) return ok_ = false;
    if (n > 0 && !in_.read(static_cast<char *>(out), static_cast<std::streamsize>(n))) return ok_ = false;
    remaining_ -= n;
    size_pos_ += n;
    return true;
  }
  bool u32(uint32_t &v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    return true;
  }
  bool i32(int32_t &v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool skip(uint64_t n) {
    if (!ok_ || n > remaining_) return ok_ = false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) return ok_ = false;
    remaining_ -= n;
    size_pos_ += n;
    return true;
  }
  // An absolute read that leaves the sequential position alone.
  bool read_at(uint64_t pos, void *out, uint64_t n) {
    if (pos > size_ || n > size_ - pos) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(pos), std::ios::beg);
    return static_cast<bool>(in_.read(static_cast<char *>(out), static_cast<std::streamsize>(n)));
  }

 private:
  std::ifstream in_;
  uint64_t remaining_ = 0;
  uint64_t size_ = 0;
  uint64_t size_pos_ = 0;
  bool ok_ = false;
};

}  // namespace sonaro
