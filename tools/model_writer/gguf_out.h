#pragma once

// A streaming GGUF writer for model files of any size: keys and tensor descriptions
// first, then every tensor's values are produced by its filler one tensor at a time
// and stored as F32, F16 or Q8_0, so a file of a billion weights needs only one
// tensor's values in memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace parlivo::tools {

// Fills `values` (already sized to the tensor's element count).
using Filler = std::function<void(std::vector<float> &values)>;

class GgufOut {
 public:
  GgufOut();
  ~GgufOut();
  GgufOut(const GgufOut &) = delete;
  GgufOut &operator=(const GgufOut &) = delete;

  void set_str(const std::string &key, const std::string &v);
  void set_u32(const std::string &key, uint32_t v);
  void set_i32(const std::string &key, int32_t v);
  void set_f32(const std::string &key, float v);
  void set_bool(const std::string &key, bool v);
  void set_str_array(const std::string &key, const std::vector<std::string> &v);
  void set_i32_array(const std::string &key, const std::vector<int32_t> &v);
  void set_f32_array(const std::string &key, const std::vector<float> &v);

  // A tensor of extents ne[0] first; Q8_0 needs ne[0] divisible by 32.
  void add_tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &shape, Filler fill);

  // Writes the file; throws std::runtime_error on a write failure.
  void write(const std::filesystem::path &path) const;

  // Bytes the file will take.
  uint64_t file_size() const;

 private:
  struct Entry {
    std::string name;
    ggml_type type;
    std::vector<int64_t> shape;
    Filler fill;
  };
  gguf_context *gguf_ = nullptr;
  ggml_context *meta_ = nullptr;
  std::vector<Entry> entries_;
};

// Values in the stored type's bytes (F32, F16, Q8_0).
std::vector<uint8_t> encode_values(ggml_type type, const std::vector<float> &values, int64_t row_length);

}  // namespace parlivo::tools
