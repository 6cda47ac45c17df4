/*
 * Builds GGUF files in memory for tests and gives tools to write or alter such bytes by hand. The
 * setters and add functions only record keys and tensors, throwing at once on arguments they
 * refuse. bytes() then replays the keys into a fresh gguf context, copies the tensors into a ggml
 * context and serialises the result; write() saves the same bytes. Nothing recorded is used up, so
 * a writer can be extended and serialised again. ByteBuilder appends little-endian fields, while
 * find, kv_type_offset and the patch functions locate and overwrite fields in a finished file.
 */
#include "support/gguf_writer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#include <string>
#endif

namespace parlivo::test {

namespace {

int64_t element_count(const GgufWriter::Shape &shape) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  return n;
}

// Has to pass before byte_size or encode is used, as both divide by shape[0]. The order inside
// matters as well: the type is known to be in range before ggml is asked about it, and the shape
// is known not to be empty before shape[0] is read.
void check_shape(const std::string &name, ggml_type type, const GgufWriter::Shape &shape) {
  if (name.empty() || name.size() >= GGML_MAX_NAME)
    throw std::invalid_argument("gguf writer: tensor name '" + name + "' is empty or too long");
  if (type < 0 || type >= GGML_TYPE_COUNT || ggml_type_size(type) == 0)
    throw std::invalid_argument("gguf writer: tensor '" + name + "' has no usable type");
  if (shape.empty() || shape.size() > GGML_MAX_DIMS)
    throw std::invalid_argument("gguf writer: tensor '" + name + "' needs one to four extents");
  for (int64_t e : shape)
    if (e < 1) throw std::invalid_argument("gguf writer: tensor '" + name + "' has an extent below 1");
  // Quantized types pack a row in fixed blocks. Q8_0 has 32 values to a block, so a row of 64 fits
  // and one of 40 does not.
  if (shape[0] % ggml_blck_size(type) != 0)
    throw std::invalid_argument("gguf writer: tensor '" + name + "' rows do not fill whole blocks");
}

// shape[0] is the row length and the other extents multiply to the number of rows. Q8_0 with {64,
// 3}: a row is two blocks of 34 bytes, 68 in all, and three rows make 204.
size_t byte_size(ggml_type type, const GgufWriter::Shape &shape) {
  return ggml_row_size(type, shape[0]) * static_cast<size_t>(element_count(shape) / shape[0]);
}

// Needs exactly as many values as the shape has elements, since the F32 copy takes its length from
// the shape. Callers check this first.
std::vector<uint8_t> encode(ggml_type type, const GgufWriter::Shape &shape, const std::vector<float> &values) {
  std::vector<uint8_t> out(byte_size(type, shape));
  const int64_t n = static_cast<int64_t>(values.size());
  switch (type) {
    case GGML_TYPE_F32:
      std::memcpy(out.data(), values.data(), out.size());
      break;
    case GGML_TYPE_F16:
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t *>(out.data()), n);
      break;
    default:
      // Starts at value 0 and codes n / shape[0] rows without an importance matrix: 192 values
      // with rows of 64 are 3 rows.
      ggml_quantize_chunk(type, values.data(), out.data(), 0, n / shape[0], shape[0], nullptr);
      break;
  }
  return out;
}

size_t element_size(gguf_type type) {
  switch (type) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
    // Meant for the 32-bit types. Strings and arrays would land here too, which is why set_array
    // refuses them beforehand.
    default: return 4;
  }
}

}  // namespace

// Setting a key again replaces its value but keeps its place, so the file has each key once, in
// the order of first use.
GgufWriter &GgufWriter::key(const std::string &key, std::function<void(gguf_context *)> apply) {
  if (key.empty()) throw std::invalid_argument("gguf writer: empty key");
  for (Key &k : keys_) {
    if (k.key == key) {
      k.apply = std::move(apply);
      return *this;
    }
  }
  keys_.push_back({key, std::move(apply)});
  return *this;
}

// Defines one setter for each scalar type. The lambda holds copies of key and value because it
// runs only in bytes(), long after the caller's arguments may be gone.
#define PARLIVO_GGUF_SETTER(fn, type, gguf_fn)                                    \
  GgufWriter &GgufWriter::fn(const std::string &k, type v) {                      \
    return key(k, [k, v](gguf_context *ctx) { gguf_fn(ctx, k.c_str(), v); });     \
  }
PARLIVO_GGUF_SETTER(set_u8, uint8_t, gguf_set_val_u8)
PARLIVO_GGUF_SETTER(set_i8, int8_t, gguf_set_val_i8)
PARLIVO_GGUF_SETTER(set_u16, uint16_t, gguf_set_val_u16)
PARLIVO_GGUF_SETTER(set_i16, int16_t, gguf_set_val_i16)
PARLIVO_GGUF_SETTER(set_u32, uint32_t, gguf_set_val_u32)
PARLIVO_GGUF_SETTER(set_i32, int32_t, gguf_set_val_i32)
PARLIVO_GGUF_SETTER(set_f32, float, gguf_set_val_f32)
PARLIVO_GGUF_SETTER(set_u64, uint64_t, gguf_set_val_u64)
PARLIVO_GGUF_SETTER(set_i64, int64_t, gguf_set_val_i64)
PARLIVO_GGUF_SETTER(set_f64, double, gguf_set_val_f64)
PARLIVO_GGUF_SETTER(set_bool, bool, gguf_set_val_bool)
#undef PARLIVO_GGUF_SETTER

GgufWriter &GgufWriter::set_str(const std::string &k, const std::string &v) {
  // The value is passed as a C string, so text after an embedded zero byte is not stored.
  return key(k, [k, v](gguf_context *ctx) { gguf_set_val_str(ctx, k.c_str(), v.c_str()); });
}

GgufWriter &GgufWriter::set_array(const std::string &k, gguf_type type, const void *data, size_t n) {
  if (type == GGUF_TYPE_STRING || type == GGUF_TYPE_ARRAY || type < 0 || type >= GGUF_TYPE_COUNT)
    throw std::invalid_argument("gguf writer: set_array takes scalar element types only");
  // `n` counts elements, not bytes: three INT16 values are 6 bytes. They are copied so that the
  // caller's buffer need not outlive this call.
  const size_t size = n * element_size(type);
  std::vector<uint8_t> copy(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
  return key(k, [k, type, copy, n](gguf_context *ctx) { gguf_set_arr_data(ctx, k.c_str(), type, copy.data(), n); });
}

GgufWriter &GgufWriter::set_i32_array(const std::string &k, const std::vector<int32_t> &v) {
  return set_array(k, GGUF_TYPE_INT32, v.data(), v.size());
}
GgufWriter &GgufWriter::set_u32_array(const std::string &k, const std::vector<uint32_t> &v) {
  return set_array(k, GGUF_TYPE_UINT32, v.data(), v.size());
}
GgufWriter &GgufWriter::set_f32_array(const std::string &k, const std::vector<float> &v) {
  return set_array(k, GGUF_TYPE_FLOAT32, v.data(), v.size());
}
GgufWriter &GgufWriter::set_bool_array(const std::string &k, const std::vector<bool> &v) {
  // std::vector<bool> packs its bits and has no data(), so each flag is widened to a byte of 0 or
  // 1.
  std::vector<uint8_t> bytes(v.begin(), v.end());
  return set_array(k, GGUF_TYPE_BOOL, bytes.data(), bytes.size());
}

GgufWriter &GgufWriter::set_str_array(const std::string &k, const std::vector<std::string> &v) {
  return key(k, [k, v](gguf_context *ctx) {
    // Collected inside the lambda so that the pointers refer to its own copy of the strings, which
    // lives as long as the recorded key.
    std::vector<const char *> ptrs;
    for (const std::string &s : v) ptrs.push_back(s.c_str());
    gguf_set_arr_str(ctx, k.c_str(), ptrs.data(), ptrs.size());
  });
}

GgufWriter &GgufWriter::set_alignment(uint32_t alignment) {
  // A power of two has a single bit set: 8 & 7 is 0, while 12 & 11 is 8 and is refused.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    throw std::invalid_argument("gguf writer: alignment must be a power of two");
  // Both steps are needed: the member makes bytes() lay out the tensors with this alignment, and
  // the key tells a reader of the file about it.
  alignment_ = alignment;
  return set_u32(GGUF_KEY_GENERAL_ALIGNMENT, alignment);
}

// The other add functions end here as well, so duplicate names and wrong sizes are caught in one
// place. Only the length of the data is checked, not its content.
GgufWriter &GgufWriter::add_raw(const std::string &name, ggml_type type, const Shape &shape,
                                const std::vector<uint8_t> &bytes) {
  check_shape(name, type, shape);
  for (const Tensor &t : tensors_)
    if (t.name == name) throw std::invalid_argument("gguf writer: duplicate tensor '" + name + "'");
  if (bytes.size() != byte_size(type, shape))
    throw std::invalid_argument("gguf writer: tensor '" + name + "' data does not match its shape");
  tensors_.push_back({name, type, shape, bytes});
  return *this;
}

GgufWriter &GgufWriter::add_f32(const std::string &name, const Shape &shape, const std::vector<float> &values) {
  // Checked here although add_raw does it again, because element_count and encode below rely on a
  // valid shape.
  check_shape(name, GGML_TYPE_F32, shape);
  if (static_cast<int64_t>(values.size()) != element_count(shape))
    throw std::invalid_argument("gguf writer: tensor '" + name + "' value count does not match its shape");
  return add_raw(name, GGML_TYPE_F32, shape, encode(GGML_TYPE_F32, shape, values));
}

GgufWriter &GgufWriter::add_f16(const std::string &name, const Shape &shape, const std::vector<float> &values) {
  check_shape(name, GGML_TYPE_F16, shape);
  if (static_cast<int64_t>(values.size()) != element_count(shape))
    throw std::invalid_argument("gguf writer: tensor '" + name + "' value count does not match its shape");
  return add_raw(name, GGML_TYPE_F16, shape, encode(GGML_TYPE_F16, shape, values));
}

// Rows have to be a multiple of 32 values. Storing loses precision, so a test should compare what
// it reads back with stored_values() and not with its input.
GgufWriter &GgufWriter::add_q8_0(const std::string &name, const Shape &shape, const std::vector<float> &values) {
  check_shape(name, GGML_TYPE_Q8_0, shape);
  if (static_cast<int64_t>(values.size()) != element_count(shape))
    throw std::invalid_argument("gguf writer: tensor '" + name + "' value count does not match its shape");
  return add_raw(name, GGML_TYPE_Q8_0, shape, encode(GGML_TYPE_Q8_0, shape, values));
}

std::vector<float> GgufWriter::stored_values(ggml_type type, const std::vector<float> &values) {
  if (type == GGML_TYPE_F32) return values;
  const Shape shape{static_cast<int64_t>(values.size())};
  check_shape("values", type, shape);
  std::vector<uint8_t> bytes = encode(type, shape, values);
  std::vector<float> out(values.size());
  ggml_get_type_traits(type)->to_float(bytes.data(), out.data(), static_cast<int64_t>(out.size()));
  return out;
}

std::vector<uint8_t> GgufWriter::bytes() const {
  std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_empty(), gguf_free);
  for (const Key &k : keys_) k.apply(ctx.get());
  if (alignment_ != 0) {
    // ggml's context takes its alignment from the key only when it reads a file:
    // read the keys back so that the tensors are laid out with it.
    std::vector<uint8_t> meta(gguf_get_meta_size(ctx.get()));
    // No tensors have been added yet, so this holds just the header and the keys.
    gguf_get_meta_data(ctx.get(), meta.data());
    // Replaces the first context with the one read back. `true` asks for no tensor data and the
    // null pointer for no ggml context, since only the keys matter here.
    ctx.reset(gguf_init_from_buffer(meta.data(), meta.size(), gguf_init_params{true, nullptr}));
    if (!ctx) throw std::runtime_error("gguf writer: cannot apply the alignment");
  }

  size_t mem = 256;
  // ggml takes its tensors from a pool of fixed size, so each one's bookkeeping and data are
  // summed up front, with 64 bytes for padding.
  for (const Tensor &t : tensors_) mem += ggml_tensor_overhead() + t.data.size() + 64;
  ggml_init_params params{mem, nullptr, false};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> data(ggml_init(params), ggml_free);
  if (!data) throw std::runtime_error("gguf writer: ggml_init failed");
  for (const Tensor &t : tensors_) {
    // Extents that the shape leaves out count as 1.
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (size_t i = 0; i < t.shape.size(); ++i) ne[i] = t.shape[i];
    ggml_tensor *tensor = ggml_new_tensor(data.get(), t.type, static_cast<int>(t.shape.size()), ne);
    ggml_set_name(tensor, t.name.c_str());
    // The pool was created with allocation on (the `false` above), so tensor->data already points
    // to room of the size that add_raw checked.
    std::memcpy(tensor->data, t.data.data(), t.data.size());
    // The gguf context refers to the tensor's data and does not copy it, so `data` has to stay
    // alive until the file is written below.
    gguf_add_tensor(ctx.get(), tensor);
  }

#if defined(_WIN32)
  // No memory streams in the Windows C runtime: through a temporary file of this
  // process's own ("D": the system deletes it when it is closed). The C runtime's
  // tmpfile names its files from a counter of each process, so test programs running
  // side by side could open the same file.
  static std::atomic<unsigned> written{0};
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("gguf writer: no temporary folder");
  const std::wstring name = std::wstring(dir, n) + L"parlivo-gguf-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(written.fetch_add(1)) + L".tmp";
  FILE *f = _wfopen(name.c_str(), L"w+bTD");
  if (!f) throw std::runtime_error("gguf writer: temporary file failed");
  const bool ok = gguf_write_to_file_ptr(ctx.get(), f, false);
  std::vector<uint8_t> out;
  // The size is the position at the end of the flushed file. Any failure on this path leaves `out`
  // empty, which the check after fclose turns into an exception.
  if (ok && std::fflush(f) == 0 && std::fseek(f, 0, SEEK_END) == 0) {
    const long len = std::ftell(f);
    std::rewind(f);
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  }
  std::fclose(f);
  if (!ok || out.empty()) throw std::runtime_error("gguf writer: writing failed");
#else
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (!f) throw std::runtime_error("gguf writer: open_memstream failed");
  const bool ok = gguf_write_to_file_ptr(ctx.get(), f, false);
  // `buf` and `len` are valid only after a flush or close, so the stream is closed before they are
  // read. The buffer then belongs to the caller and is freed once copied.
  std::fclose(f);
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  if (!ok) throw std::runtime_error("gguf writer: writing failed");
#endif
  return out;
}

void GgufWriter::write(const std::filesystem::path &path) const { write_bytes(path, bytes()); }

ByteBuilder &ByteBuilder::u8(uint8_t v) {
  data_.push_back(v);
  return *this;
}
ByteBuilder &ByteBuilder::u32(uint32_t v) {
  // Lowest byte first, whatever the byte order of the machine: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteBuilder &ByteBuilder::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteBuilder &ByteBuilder::f32(float v) {
  uint32_t bits;
  // Copies the bit pattern and converts nothing: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
  std::memcpy(&bits, &v, 4);
  return u32(bits);
}
// Adds the characters alone, with neither length nor terminator; gguf_str puts the length in
// front.
ByteBuilder &ByteBuilder::text(const std::string &s) {
  data_.insert(data_.end(), s.begin(), s.end());
  return *this;
}
// "abc" takes 11 bytes: the length 3 in eight bytes, then the three characters.
ByteBuilder &ByteBuilder::gguf_str(const std::string &s) { return u64(s.size()).text(s); }
ByteBuilder &ByteBuilder::raw(const std::vector<uint8_t> &b) {
  data_.insert(data_.end(), b.begin(), b.end());
  return *this;
}
ByteBuilder &ByteBuilder::zeros(size_t n) {
  data_.insert(data_.end(), n, 0);
  return *this;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream buffer iterators pass every byte through, whereas formatted reading would skip white
  // space.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, so that a failure to flush the last bytes is reported too.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Gives the first match at or after `from`. No match, or an empty needle, throws, so a test cannot
// go on to patch a wrong place.
size_t find(const std::vector<uint8_t> &bytes, const std::string &needle, size_t from) {
  if (!needle.empty() && bytes.size() >= needle.size()) {
    // The last start tried is the one where the needle just fits: 6 for 4 characters in 10 bytes.
    for (size_t i = from; i + needle.size() <= bytes.size(); ++i)
      if (std::memcmp(bytes.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  throw std::invalid_argument("'" + needle + "' not found in the bytes");
}

// Overwrites four bytes in place, low byte first, and never changes the size. With 10 bytes, 6 is
// the last offset accepted.
void patch_u32(std::vector<uint8_t> &bytes, size_t offset, uint32_t v) {
  if (offset + 4 > bytes.size()) throw std::out_of_range("patch_u32 beyond the end");
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void patch_u64(std::vector<uint8_t> &bytes, size_t offset, uint64_t v) {
  if (offset + 8 > bytes.size()) throw std::out_of_range("patch_u64 beyond the end");
  for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Gives the offset just past the key, where GGUF stores the value's type as a u32 with the value
// after it. A key "a.b" whose length field starts at 24 gives 24 + 8 + 3 = 35.
size_t kv_type_offset(const std::vector<uint8_t> &bytes, const std::string &key) {
  // A key is stored as its u64 length followed by its characters.
  ByteBuilder b;
  b.gguf_str(key);
  const std::vector<uint8_t> &k = b.data();
  // The length is part of the needle, so a longer key that merely ends in the same characters does
  // not match.
  return find(bytes, std::string(k.begin(), k.end())) + k.size();
}

}  // namespace parlivo::test
