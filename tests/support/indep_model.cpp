/*
 * Builds small GGUF models for tests from a table of keys and a fixture's arrays, with a test's
 * edits laid over both. write_keys takes each key through one chain of choices, so when two edits
 * name the same key the earlier choice wins. add_fixture_tensors edits a copy of each weight,
 * because fixture_once shares one cached fixture across the process. Both append to the caller's
 * writer, and write_file then puts it on disk.
 */
#include "support/indep_model.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "support/temp_dir.h"

namespace parlivo::test {

namespace {

template <typename Map, typename V>
V edited_or(const Map &edited, const std::string &key, const V &v) {
  auto it = edited.find(key);
  return it == edited.end() ? v : it->second;
}

// A value of another type in the key's place, when the edits ask for one.
bool wrote_in_place(GgufWriter &w, const KeyEdits &e, const std::string &key) {
  // The first set holding the key wins: u32, then text, then float. The table's value is not
  // consulted, so even a kTextIfEdited key gets written.
  if (e.u32_in_place_of.count(key)) {
    w.set_u32(key, 1);
  } else if (e.str_in_place_of.count(key)) {
    w.set_str(key, "x");
  } else if (e.f32_in_place_of.count(key)) {
    w.set_f32(key, 1.5f);
  } else {
    return false;
  }
  return true;
}

// An i32 edit settles the key, so a u32 edit or wrong_type for it then has no effect. With neither
// a table value nor a u32 edit, wrong_type alone writes nothing.
void write_u32(GgufWriter &w, const KeyEdits &e, const std::string &key, const KeyValue &v) {
  auto signed_value = e.i32.find(key);
  if (signed_value != e.i32.end()) {
    w.set_i32(key, signed_value->second);
    return;
  }
  if (!v.set() && !e.u32.count(key)) return;
  const uint32_t x = edited_or(e.u32, key, v.u32());
  if (e.wrong_type.count(key))
    w.set_i32(key, static_cast<int32_t>(x));
  else
    w.set_u32(key, x);
}

void write_key(GgufWriter &w, const KeyEdits &e, const Key &k) {
  const std::string &key = k.name;
  const KeyValue &v = k.value;
  if (v.type() == KeyValue::Type::EditedFlags) {
    // This branch returns before drop_keys and the type swaps are looked at, so they do not affect
    // these flags.
    for (const auto &[name, flag] : e.flags)
      if (name.rfind(key, 0) == 0) w.set_bool(name, flag);
    return;
  }
  if (e.drop_keys.count(key) || wrote_in_place(w, e, key)) return;
  if (v.type() == KeyValue::Type::U32) {
    write_u32(w, e, key, v);
    return;
  }
  // Comes before the set() checks below, so a key without a table value is still written here.
  if (e.wrong_type.count(key)) {
    w.set_u32(key, 1);
    return;
  }
  switch (v.type()) {
    case KeyValue::Type::F32:
      if (v.set() || e.f32.count(key)) w.set_f32(key, edited_or(e.f32, key, v.f32()));
      break;
    case KeyValue::Type::Bool:
      if (v.set() || e.flags.count(key)) w.set_bool(key, edited_or(e.flags, key, v.flag()));
      break;
    case KeyValue::Type::Str:
      if (v.set() || e.str.count(key)) w.set_str(key, edited_or(e.str, key, v.str()));
      break;
    case KeyValue::Type::I32:
      if (v.set() || e.i32.count(key)) w.set_i32(key, edited_or(e.i32, key, v.i32()));
      break;
    case KeyValue::Type::I32Array:
      if (v.set() || e.i32_arrays.count(key)) w.set_i32_array(key, edited_or(e.i32_arrays, key, v.i32s()));
      break;
    default:
      break;
  }
}

bool is_weight(const std::string &name) { return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0; }

// BF16 by truncation: the upper half of each float.
std::vector<uint8_t> bf16_bytes(const std::vector<float> &v) {
  std::vector<uint8_t> out(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, &v[i], 4);
    // 1.0f is 0x3F800000, so 0x3F80 is stored; the dropped bits are not rounded.
    const uint16_t h = static_cast<uint16_t>(u >> 16);
    std::memcpy(&out[2 * i], &h, 2);
  }
  return out;
}

void add_tensor(GgufWriter &w, const std::string &name, ggml_type type, const FixtureArray &a) {
  switch (type) {
    case GGML_TYPE_F32:
      w.add_f32(name, a.ne, a.v);
      break;
    case GGML_TYPE_F16:
      w.add_f16(name, a.ne, a.v);
      break;
    case GGML_TYPE_BF16:
      w.add_raw(name, GGML_TYPE_BF16, a.ne, bf16_bytes(a.v));
      break;
    case GGML_TYPE_Q8_0:
      w.add_q8_0(name, a.ne, a.v);
      break;
    default:
      throw std::invalid_argument("add_fixture_tensors: unsupported tensor type for " + name);
  }
}

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace

// The count is the product of the extents: {3, 2} gives 6 values, no extents give one, and a zero
// extent gives none.
FixtureArray shaped(std::vector<int64_t> ne, float v) {
  FixtureArray a;
  a.ne = ne;
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  a.v.assign(static_cast<size_t>(n), v);
  return a;
}

const Fixture &fixture_once(const std::string &relative_path) {
  static std::mutex mutex;
  static std::map<std::string, Fixture> loaded;
  // Held during the load too, so threads asking for the same path load it once. Map nodes stay put
  // as others are added, which keeps returned references valid. If loading throws, nothing is
  // stored.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(relative_path);
  if (it == loaded.end()) it = loaded.emplace(relative_path, load_reference_fixture(relative_path)).first;
  return it->second;
}

std::vector<int> fixture_ints(const Fixture &fixture, const std::string &name) {
  std::vector<int> out;
  for (float v : fixture_values(fixture, name)) out.push_back(static_cast<int>(v));
  return out;
}

void write_keys(GgufWriter &w, const KeyEdits &edits, const std::vector<Key> &keys) {
  for (const Key &k : keys) write_key(w, edits, k);
}

void add_fixture_tensors(GgufWriter &w, const Fixture &fixture, const TensorEdits &edits, const TensorChange &change,
                         const TensorFilter &keep) {
  for (const auto &[name, array] : fixture) {
    // A dropped name stays out even when edits.tensors replaces it.
    if (!is_weight(name) || edits.drop_tensors.count(name) || (keep && !keep(name))) continue;
    auto over = edits.tensors.find(name);
    const bool replaced = over != edits.tensors.end();
    FixtureArray a = replaced ? over->second : array;
    if (change) change(name, a, replaced);
    // Bumps come after `change`, so they land on the final values, and several for one element add
    // up. at() throws for an index outside the array.
    for (const auto &[bumped, bump] : edits.bumps)
      if (bumped == name) a.v.at(static_cast<size_t>(bump.first)) += bump.second;
    add_tensor(w, name, edited_or(edits.types, name, GGML_TYPE_F32), a);
  }
  // These extra tensors bypass `change`, `keep`, the bumps, the types and drop_tensors.
  for (const auto &[name, array] : edits.tensors)
    if (!fixture.count(name)) w.add_f32(name, array.ne, array.v);
}

std::filesystem::path write_file(const GgufWriter &w, const std::filesystem::path &dir, const std::string &name) {
  std::filesystem::path path = fresh_file(dir, name);
  w.write(path);
  return path;
}

int32_t piece_index(const std::vector<std::string> &vocab, const std::string &piece) {
  auto it = std::find(vocab.begin(), vocab.end(), piece);
  return it == vocab.end() ? -1 : static_cast<int32_t>(it - vocab.begin());
}

std::vector<std::string> byte_pieces() {
  std::vector<std::string> out(256);
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    // 188 bytes keep their own code point; the other 68 take 256 to 323 in byte order. Space
    // (0x20) follows 32 of those, so it becomes 288, encoded as C4 A0.
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    out[b] = utf8(printable ? b : next++);
  }
  return out;
}

}  // namespace parlivo::test
