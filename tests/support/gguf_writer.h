#pragma once

// A small GGUF writer for tests and fuzz seeds, built on ggml's own GGUF API.
//
//   GgufWriter w;
//   w.set_str("general.architecture", "canary").set_u32("stt.canary.n_layers", 2);
//   w.add_f32("enc.w", {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
//   w.write(dir / "model.gguf");
//
// Keys are written in the order they were set and tensors in the order they were
// added; setting a key again replaces its value in place. The alignment is applied
// before the tensors, whenever it was set. Misuse (a duplicate tensor, a value count
// that does not match the shape) throws std::invalid_argument, so ggml never aborts.
//
// For malformed files: take bytes(), cut or patch them (patch_u32 / find), or build
// the bytes by hand with ByteBuilder. No part of this needs GoogleTest.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace parlivo::test {

class GgufWriter {
 public:
  using Shape = std::vector<int64_t>;  // ne[0] first, one to four extents

  GgufWriter &set_u8(const std::string &key, uint8_t v);
  GgufWriter &set_i8(const std::string &key, int8_t v);
  GgufWriter &set_u16(const std::string &key, uint16_t v);
  GgufWriter &set_i16(const std::string &key, int16_t v);
  GgufWriter &set_u32(const std::string &key, uint32_t v);
  GgufWriter &set_i32(const std::string &key, int32_t v);
  GgufWriter &set_f32(const std::string &key, float v);
  GgufWriter &set_u64(const std::string &key, uint64_t v);
  GgufWriter &set_i64(const std::string &key, int64_t v);
  GgufWriter &set_f64(const std::string &key, double v);
  GgufWriter &set_bool(const std::string &key, bool v);
  GgufWriter &set_str(const std::string &key, const std::string &v);

  // Arrays of scalars; `type` names the element type of the raw bytes (n elements).
  GgufWriter &set_array(const std::string &key, gguf_type type, const void *data, size_t n);
  GgufWriter &set_i32_array(const std::string &key, const std::vector<int32_t> &v);
  GgufWriter &set_u32_array(const std::string &key, const std::vector<uint32_t> &v);
  GgufWriter &set_f32_array(const std::string &key, const std::vector<float> &v);
  GgufWriter &set_bool_array(const std::string &key, const std::vector<bool> &v);
  GgufWriter &set_str_array(const std::string &key, const std::vector<std::string> &v);

  // "general.alignment" (a power of two); tensors are padded to it.
  GgufWriter &set_alignment(uint32_t alignment);

  // Tensors. The values are given as floats and stored in the named type.
  GgufWriter &add_f32(const std::string &name, const Shape &shape, const std::vector<float> &values);
  GgufWriter &add_f16(const std::string &name, const Shape &shape, const std::vector<float> &values);
  GgufWriter &add_q8_0(const std::string &name, const Shape &shape, const std::vector<float> &values);
  // Any type, the stored bytes given as they are (their size must match the shape).
  GgufWriter &add_raw(const std::string &name, ggml_type type, const Shape &shape,
                      const std::vector<uint8_t> &bytes);

  // The complete file.
  std::vector<uint8_t> bytes() const;
  // Writes bytes() to the path; throws std::runtime_error when that fails.
  void write(const std::filesystem::path &path) const;

  // Values as the file will hold them: a Q8_0 tensor's values after quantising, say.
  static std::vector<float> stored_values(ggml_type type, const std::vector<float> &values);

 private:
  struct Key {
    std::string key;
    std::function<void(gguf_context *)> apply;
  };
  struct Tensor {
    std::string name;
    ggml_type type;
    Shape shape;
    std::vector<uint8_t> data;
  };
  GgufWriter &key(const std::string &key, std::function<void(gguf_context *)> apply);

  std::vector<Key> keys_;
  std::vector<Tensor> tensors_;
  uint32_t alignment_ = 0;
};

// Little-endian bytes built by hand, for headers no writer would produce.
class ByteBuilder {
 public:
  ByteBuilder &u8(uint8_t v);
  ByteBuilder &u32(uint32_t v);
  ByteBuilder &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  ByteBuilder &u64(uint64_t v);
  ByteBuilder &i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  ByteBuilder &f32(float v);
  ByteBuilder &text(const std::string &s);      // the characters only
  ByteBuilder &gguf_str(const std::string &s);  // u64 length, then the characters
  ByteBuilder &raw(const std::vector<uint8_t> &b);
  ByteBuilder &zeros(size_t n);
  const std::vector<uint8_t> &data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Byte helpers for cutting and patching files.
std::vector<uint8_t> read_bytes(const std::filesystem::path &path);
void write_bytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);
// Offset of the first occurrence of `needle` at or after `from`; throws when absent.
size_t find(const std::vector<uint8_t> &bytes, const std::string &needle, size_t from = 0);
void patch_u32(std::vector<uint8_t> &bytes, size_t offset, uint32_t v);
void patch_u64(std::vector<uint8_t> &bytes, size_t offset, uint64_t v);
// The offset of a key's value-type field (right after the key's text).
size_t kv_type_offset(const std::vector<uint8_t> &bytes, const std::string &key);

}  // namespace parlivo::test
