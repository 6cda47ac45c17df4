#pragma once

// The tiny models of the independent reference tests (tests/engine/arch/<arch>/
// indep_model_helper): one writer for their keys and one for their tensors, so that an
// architecture's helper holds only its own facts. Its ModelEdits derives from KeyEdits
// and TensorEdits (the changes every test can make) and adds its own; its write_model is
//
//   GgufWriter w;
//   write_keys(w, edits, {{"general.architecture", "cohere_asr"}, {"stt.variant", kTextIfEdited},
//                         {c + "encoder.n_layers", 4}, {fe + "window", "hann"}, {fe + "dither", 0.0f}});
//   ... the tokenizer's keys ...
//   add_fixture_tensors(w, fixture(), edits);
//   return write_file(w, dir, name);
//
// Keys are written in the table's order, tensors in the fixture's (name) order, so the
// file stays the same from run to run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "support/gguf_writer.h"
#include "support/reference_fixture.h"

namespace parlivo::test {

using Fixture = std::map<std::string, FixtureArray>;

// The fixture below the source tree at `relative_path` (load_reference_fixture), read
// on first use.
const Fixture &fixture_once(const std::string &relative_path);
// A fixture array's values as whole numbers (ids, frames); throws when it has none.
std::vector<int> fixture_ints(const Fixture &fixture, const std::string &name);

// An array of extents `ne` (ggml order) with every value `v`.
FixtureArray shaped(std::vector<int64_t> ne, float v = 0.1f);

// The changes a test makes to a model's keys, by full key name.
struct KeyEdits {
  // Values in place of the table's.
  std::map<std::string, uint32_t> u32;
  std::map<std::string, std::string> str;
  std::map<std::string, float> f32;
  std::map<std::string, bool> flags;
  // A signed 32-bit value in the place of a u32 key.
  std::map<std::string, int32_t> i32;
  // Keys not written.
  std::set<std::string> drop_keys;
  // A value of another type in the key's place: a u32 of 1, a text "x", a float 1.5.
  std::set<std::string> u32_in_place_of;
  std::set<std::string> str_in_place_of;
  std::set<std::string> f32_in_place_of;
  // A u32 key written as a signed value, any other key as a u32 of 1.
  std::set<std::string> wrong_type;
  // Arrays in place of the table's signed arrays.
  std::map<std::string, std::vector<int32_t>> i32_arrays;
};

// A key's value in the table: a u32 (any int), a signed value (KeyValue::i32), a float,
// a flag, a text or an array of signed values; or no value (kFlagIfEdited,
// kTextIfEdited), the key then written only when an edit gives it one. kEditedFlags
// writes every edited flag whose name starts with the entry's name.
class KeyValue {
 public:
  enum class Type { U32, I32, F32, Bool, Str, I32Array, EditedFlags };
  KeyValue(int v) : KeyValue(static_cast<uint32_t>(v)) {}
  KeyValue(uint32_t v) : type_(Type::U32), set_(true), u32_(v) {}
  KeyValue(float v) : type_(Type::F32), set_(true), f32_(v) {}
  KeyValue(bool v) : type_(Type::Bool), set_(true), flag_(v) {}
  KeyValue(const char *v) : type_(Type::Str), set_(true), str_(v) {}
  KeyValue(std::string v) : type_(Type::Str), set_(true), str_(std::move(v)) {}
  KeyValue(std::vector<int32_t> v) : type_(Type::I32Array), set_(true), i32s_(std::move(v)) {}
  static KeyValue i32(int32_t v) {
    KeyValue k(0);
    k.type_ = Type::I32;
    k.i32_ = v;
    return k;
  }
  static KeyValue none(Type t) {
    KeyValue v(0);
    v.type_ = t;
    v.set_ = false;
    return v;
  }

  Type type() const { return type_; }
  bool set() const { return set_; }
  uint32_t u32() const { return u32_; }
  int32_t i32() const { return i32_; }
  const std::vector<int32_t> &i32s() const { return i32s_; }
  float f32() const { return f32_; }
  bool flag() const { return flag_; }
  const std::string &str() const { return str_; }

 private:
  Type type_;
  bool set_;
  uint32_t u32_ = 0;
  int32_t i32_ = 0;
  std::vector<int32_t> i32s_;
  float f32_ = 0.0f;
  bool flag_ = false;
  std::string str_;
};

inline const KeyValue kFlagIfEdited = KeyValue::none(KeyValue::Type::Bool);
inline const KeyValue kTextIfEdited = KeyValue::none(KeyValue::Type::Str);
inline const KeyValue kEditedFlags = KeyValue::none(KeyValue::Type::EditedFlags);

struct Key {
  std::string name;
  KeyValue value;
};

// Writes the keys in order, each as the edits say: dropped, a value of another type in
// its place (in_place_of, wrong_type; for a u32 key an i32 edit), the edited value (an
// i32 edit for a signed key, an i32_arrays one for an array), or the table's.
void write_keys(GgufWriter &w, const KeyEdits &edits, const std::vector<Key> &keys);

// The changes a test makes to the tensors the fixture gives.
struct TensorEdits {
  std::set<std::string> drop_tensors;
  // Values in place of the fixture's (another shape, say); names the fixture lacks are
  // added after its tensors.
  std::map<std::string, FixtureArray> tensors;
  // Stored as F16, BF16 or Q8_0 instead of F32.
  std::map<std::string, ggml_type> types;
  // Added to one element of a tensor (a large bias scripts a decode).
  std::vector<std::pair<std::string, std::pair<int, float>>> bumps;
};

// Whether the model takes a fixture's weight (one of another head's is left out).
using TensorFilter = std::function<bool(const std::string &name)>;
// An architecture's own change to a tensor before it is written; `replaced` when a
// test's edit gave its values.
using TensorChange = std::function<void(const std::string &name, FixtureArray &a, bool replaced)>;

// Adds the fixture's weights (every array but those named "ref." and "audio..."), in
// name order, with the edits, then the edits' tensors the fixture lacks (as F32).
void add_fixture_tensors(GgufWriter &w, const Fixture &fixture, const TensorEdits &edits,
                         const TensorChange &change = {}, const TensorFilter &keep = {});

// Writes the file `name` in `dir` (replacing one there) and returns its path.
std::filesystem::path write_file(const GgufWriter &w, const std::filesystem::path &dir, const std::string &name);

// The index of a piece in a vocabulary (-1 when absent).
int32_t piece_index(const std::vector<std::string> &vocab, const std::string &piece);

// The 256 pieces of a byte-level vocabulary in byte order: printable bytes stand for
// themselves, the others take the code points from 256 on (UTF-8).
std::vector<std::string> byte_pieces();

}  // namespace parlivo::test
