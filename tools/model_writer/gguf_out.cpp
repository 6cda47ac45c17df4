/*
 * Collects keys and tensor descriptions, then writes them as a GGUF file. add_tensor registers a
 * tensor's header and keeps its filler in entries_; the values exist only while write handles that
 * tensor. Data is appended in the order of entries_, which must match the order of registration
 * because the header's offsets follow it. file_size applies the same padding as write, so it needs
 * no tensor data.
 */
#include "model_writer/gguf_out.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace parlivo::tools {

GgufOut::GgufOut() {
  gguf_ = gguf_init_empty();
  // The last field is no_alloc: the pool holds headers for up to 8192 tensors and no data.
  ggml_init_params ip{static_cast<size_t>(8192) * ggml_tensor_overhead(), nullptr, true};
  meta_ = ggml_init(ip);
}

GgufOut::~GgufOut() {
  gguf_free(gguf_);
  ggml_free(meta_);
}

void GgufOut::set_str(const std::string &k, const std::string &v) { gguf_set_val_str(gguf_, k.c_str(), v.c_str()); }
void GgufOut::set_u32(const std::string &k, uint32_t v) { gguf_set_val_u32(gguf_, k.c_str(), v); }
void GgufOut::set_i32(const std::string &k, int32_t v) { gguf_set_val_i32(gguf_, k.c_str(), v); }
void GgufOut::set_f32(const std::string &k, float v) { gguf_set_val_f32(gguf_, k.c_str(), v); }
void GgufOut::set_bool(const std::string &k, bool v) { gguf_set_val_bool(gguf_, k.c_str(), v); }
void GgufOut::set_str_array(const std::string &k, const std::vector<std::string> &v) {
  std::vector<const char *> p;
  for (const std::string &s : v) p.push_back(s.c_str());
  gguf_set_arr_str(gguf_, k.c_str(), p.data(), p.size());
}
void GgufOut::set_i32_array(const std::string &k, const std::vector<int32_t> &v) {
  // The last argument counts elements, not bytes.
  gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
}
void GgufOut::set_f32_array(const std::string &k, const std::vector<float> &v) {
  gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
}

void GgufOut::add_tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &shape, Filler fill) {
  if (shape.empty() || shape.size() > 4) throw std::invalid_argument("tensor " + name + ": 1 to 4 extents");
  // Must precede registration, so that the header, file_size and write agree on the type.
  if (type == GGML_TYPE_Q8_0 && shape[0] % 32 != 0) type = GGML_TYPE_F16;  // rows too short for blocks
  if (gguf_find_tensor(gguf_, name.c_str()) >= 0) throw std::invalid_argument("duplicate tensor " + name);
  int64_t ne[4] = {1, 1, 1, 1};
  for (size_t i = 0; i < shape.size(); ++i) ne[i] = shape[i];
  ggml_tensor *t = ggml_new_tensor(meta_, type, static_cast<int>(shape.size()), ne);
  ggml_set_name(t, name.c_str());
  gguf_add_tensor(gguf_, t);
  entries_.push_back({name, type, shape, std::move(fill)});
}

// `row` is the first extent; it must be non-zero and divide the value count. Two Q8_0 rows of 32
// values take 2 * 34 = 68 bytes.
std::vector<uint8_t> encode_values(ggml_type type, const std::vector<float> &v, int64_t row) {
  const int64_t n = static_cast<int64_t>(v.size());
  std::vector<uint8_t> out(ggml_row_size(type, row) * static_cast<size_t>(n / row));
  if (type == GGML_TYPE_F32) {
    std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  } else if (type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t *>(out.data()), n);
  } else {
    ggml_quantize_chunk(type, v.data(), out.data(), 0, n / row, row, nullptr);
  }
  return out;
}

uint64_t GgufOut::file_size() const {
  uint64_t size = gguf_get_meta_size(gguf_);
  const size_t align = gguf_get_alignment(gguf_);
  for (const Entry &e : entries_) {
    int64_t n = 1;
    for (int64_t x : e.shape) n *= x;
    const uint64_t bytes = ggml_row_size(e.type, e.shape[0]) * static_cast<uint64_t>(n / e.shape[0]);
    // With an alignment of 32, 100 bytes count as 128. The last tensor is padded too.
    size += (bytes + align - 1) / align * align;
  }
  return size;
}

void GgufOut::write(const std::filesystem::path &path) const {
  // The final argument writes the metadata alone, so the data can be appended behind it.
  if (!gguf_write_to_file(gguf_, path.string().c_str(), true)) throw std::runtime_error("cannot write " + path.string());
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.string().c_str(), "ab"), std::fclose);
  if (!f) throw std::runtime_error("cannot append to " + path.string());
  const size_t align = gguf_get_alignment(gguf_);
  std::vector<float> values;
  for (const Entry &e : entries_) {
    int64_t n = 1;
    for (int64_t x : e.shape) n *= x;
    // Clears the shared buffer, so a tensor without a filler is written as zeros.
    values.assign(static_cast<size_t>(n), 0.0f);
    if (e.fill) e.fill(values);
    const std::vector<uint8_t> bytes = encode_values(e.type, values, e.shape[0]);
    // The outer remainder turns a full step into none: at 32, 40 bytes need 24 more and 64 need 0.
    // The pad is below align, so `zeros` covers alignments up to 64.
    const size_t pad = (align - bytes.size() % align) % align;
    static const uint8_t zeros[64] = {};
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() ||
        (pad > 0 && std::fwrite(zeros, 1, pad, f.get()) != pad))
      throw std::runtime_error("short write to " + path.string());
  }
}

}  // namespace parlivo::tools
