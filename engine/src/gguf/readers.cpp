/*
 * Reads typed values from GGUF metadata and checks weight tensors before a loader uses them. A
 * lookup first compares the stored type with the wanted one, and only a match reaches gguf's typed
 * getter; the try readers turn that into an outcome. The require and optional readers build on the
 * try readers, adding the log line and reducing the outcome to 0 or 4. The language and capability
 * readers write straight into the caller's record, so a failure part way leaves the earlier fields
 * set. Nothing is kept between calls.
 */
#include "gguf/readers.h"

#include <climits>
#include <cstring>

#include "core/handles.h"
#include "core/log.h"
#include "sonaro.h"

namespace sonaro {

namespace {

// The key's id when present with exactly this (non-array) type; -1 when absent; -2
// when present with another type.
int64_t find_typed(const gguf_context *gguf, const char *key, gguf_type type) {
  if (gguf == nullptr || key == nullptr) return -1;
  const int64_t id = gguf_find_key(gguf, key);
  if (id < 0) return -1;
  // An array key has the type GGUF_TYPE_ARRAY whatever its elements are, so an array of bools
  // asked for as GGUF_TYPE_BOOL gives -2. The array readers check the element type in a second
  // step.
  return gguf_get_kv_type(gguf, id) == type ? id : -2;
}

// The getter runs only after the type has matched, because gguf's typed getters assert on the
// stored type. T is deduced from both the getter and out, so the two must name the same type.
template <class T>
int try_scalar(const gguf_context *gguf, const char *key, gguf_type type, T (*get)(const gguf_context *, int64_t),
               T &out) {
  const int64_t id = find_typed(gguf, key, type);
  if (id == -1) return kGgufAbsent;
  if (id < 0) return kGgufWrongType;
  out = get(gguf, id);
  return kGgufFound;
}

void log_required(const char *owner, const char *key) {
  engine_log(SONARO_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", owner, key);
}

void log_optional(const char *owner, const char *key) {
  engine_log(SONARO_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", owner, key);
}

// On a wrong type out keeps the caller's value, not def: the default is stored for an absent key
// only.
template <class T>
int optional_scalar(const gguf_context *gguf, const char *key, const char *owner, gguf_type type,
                    T (*get)(const gguf_context *, int64_t), T def, T &out) {
  switch (try_scalar(gguf, key, type, get, out)) {
    case kGgufAbsent:
      out = def;
      return 0;
    case kGgufFound:
      return 0;
    default:
      log_optional(owner, key);
      return 4;
  }
}

}  // namespace

int gguf_try_string(const gguf_context *gguf, const char *key, std::string &out) {
  const int64_t id = find_typed(gguf, key, GGUF_TYPE_STRING);
  if (id == -1) return kGgufAbsent;
  if (id < 0) return kGgufWrongType;
  const char *s = gguf_get_val_str(gguf, id);
  if (s == nullptr) return kGgufWrongType;
  // The assignment copies the text up to its first NUL, so out does not depend on the lifetime of
  // the gguf context.
  out = s;
  return kGgufFound;
}

int gguf_try_u32(const gguf_context *gguf, const char *key, uint32_t &out) {
  return try_scalar(gguf, key, GGUF_TYPE_UINT32, gguf_get_val_u32, out);
}

int gguf_try_f32(const gguf_context *gguf, const char *key, float &out) {
  return try_scalar(gguf, key, GGUF_TYPE_FLOAT32, gguf_get_val_f32, out);
}

// Makes its own lookup because find_typed accepts a single type and two are valid here.
int gguf_try_i32(const gguf_context *gguf, const char *key, int32_t &out) {
  if (gguf == nullptr || key == nullptr) return kGgufAbsent;
  const int64_t id = gguf_find_key(gguf, key);
  if (id < 0) return kGgufAbsent;
  switch (gguf_get_kv_type(gguf, id)) {
    case GGUF_TYPE_INT32:
      out = gguf_get_val_i32(gguf, id);
      return kGgufFound;
    case GGUF_TYPE_UINT32:
      // The bits are kept, so 4294967295 is reported as found with the value -1. A caller that
      // needs a range must check it.
      out = static_cast<int32_t>(gguf_get_val_u32(gguf, id));
      return kGgufFound;
    default:
      return kGgufWrongType;
  }
}

int gguf_read_i32_array(const gguf_context *gguf, const char *key, std::vector<int32_t> &out) {
  const int64_t id = find_typed(gguf, key, GGUF_TYPE_ARRAY);
  if (id == -1) return kGgufAbsent;
  // The id test has to come first: for -2 it keeps a negative id from reaching gguf_get_arr_type.
  if (id < 0 || gguf_get_arr_type(gguf, id) != GGUF_TYPE_INT32) return kGgufWrongType;
  const size_t n = gguf_get_arr_n(gguf, id);
  // An empty array counts as found and empties out; its data pointer is neither fetched nor
  // tested.
  const void *data = n > 0 ? gguf_get_arr_data(gguf, id) : nullptr;
  if (n > 0 && data == nullptr) return kGgufWrongType;
  // Filled in a local and moved at the end, so a failed allocation leaves out as it was.
  std::vector<int32_t> values(n);
  if (n > 0) std::memcpy(values.data(), data, n * sizeof(int32_t));
  out = std::move(values);
  return kGgufFound;
}

int gguf_read_string_array(const gguf_context *gguf, const char *key, std::vector<std::string> &out) {
  const int64_t id = find_typed(gguf, key, GGUF_TYPE_ARRAY);
  if (id == -1) return kGgufAbsent;
  if (id < 0 || gguf_get_arr_type(gguf, id) != GGUF_TYPE_STRING) return kGgufWrongType;
  const size_t n = gguf_get_arr_n(gguf, id);
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char *s = gguf_get_arr_str(gguf, id, i);
    // One null element refuses the whole array; the strings gathered so far are dropped with the
    // local.
    if (s == nullptr) return kGgufWrongType;
    values.emplace_back(s);
  }
  out = std::move(values);
  return kGgufFound;
}

int gguf_require_u32(const gguf_context *gguf, const char *key, const char *owner, int32_t &out) {
  uint32_t v = 0;
  if (gguf_try_u32(gguf, key, v) != kGgufFound) {
    log_required(owner, key);
    return 4;
  }
  // Stored as a signed 32-bit value: 2^31 and above read as negative, for the caller's
  // own range check to refuse.
  out = static_cast<int32_t>(v);
  return 0;
}

int gguf_require_f32(const gguf_context *gguf, const char *key, const char *owner, float &out) {
  // A failed try does not write out, so it can be passed straight through without a local.
  if (gguf_try_f32(gguf, key, out) != kGgufFound) {
    log_required(owner, key);
    return 4;
  }
  return 0;
}

int gguf_require_string(const gguf_context *gguf, const char *key, const char *owner, std::string &out) {
  if (gguf_try_string(gguf, key, out) != kGgufFound) {
    log_required(owner, key);
    return 4;
  }
  return 0;
}

int gguf_optional_bool(const gguf_context *gguf, const char *key, const char *owner, bool def, bool &out) {
  return optional_scalar(gguf, key, owner, GGUF_TYPE_BOOL, gguf_get_val_bool, def, out);
}

int gguf_optional_i32(const gguf_context *gguf, const char *key, const char *owner, int32_t def,
                      int32_t &out) {
  return optional_scalar(gguf, key, owner, GGUF_TYPE_INT32, gguf_get_val_i32, def, out);
}

// Absence is a success that writes nothing, so the caller must put its default into out before the
// call.
int gguf_optional_u31(const gguf_context *gguf, const char *key, const char *owner, int32_t &out) {
  uint32_t v = 0;
  switch (gguf_try_u32(gguf, key, v)) {
    case kGgufAbsent: return 0;
    case kGgufFound:
      // 2147483647 is the largest value accepted; 2147483648 is refused here, while
      // gguf_require_u32 would hand it on as a negative number.
      if (v > static_cast<uint32_t>(INT32_MAX)) {
        engine_log(SONARO_LOG_ERROR, "%s: \"%s\" = %u does not fit a signed 32-bit value", owner, key, v);
        return 4;
      }
      out = static_cast<int32_t>(v);
      return 0;
    default:
      engine_log(SONARO_LOG_ERROR, "%s: \"%s\" has wrong type", owner, key);
      return 4;
  }
}

int gguf_optional_string(const gguf_context *gguf, const char *key, const char *owner, const char *def,
                         std::string &out) {
  std::string value;
  switch (gguf_try_string(gguf, key, value)) {
    case kGgufAbsent:
      // A null def gives an empty text, since building a std::string from a null pointer is
      // undefined.
      out = def != nullptr ? def : "";
      return 0;
    case kGgufFound:
      out = std::move(value);
      return 0;
    default:
      log_optional(owner, key);
      return 4;
  }
}

int read_model_languages(const gguf_context *gguf, sonaro_model *model) {
  if (gguf == nullptr || model == nullptr) return 1;
  std::vector<std::string> list;
  switch (gguf_read_string_array(gguf, "general.languages", list)) {
    case kGgufFound: set_model_languages(*model, std::move(list)); break;
    case kGgufWrongType: return 4;
    // An absent key skips the setter, so the model keeps the list it had.
    default: break;
  }
  // A found list has been moved from, which leaves its content unspecified until it is cleared.
  list.clear();
  switch (gguf_read_string_array(gguf, "stt.translation.target_languages", list)) {
    case kGgufFound: set_model_target_languages(*model, std::move(list)); break;
    case kGgufWrongType: return 4;
    default: break;
  }
  list.clear();
  switch (gguf_read_string_array(gguf, "stt.translation.pairs", list)) {
    case kGgufFound: set_model_translation_pairs(*model, std::move(list)); break;
    case kGgufWrongType: return 4;
    default: break;
  }
  return 0;
}

int read_capability_flags(const gguf_context *gguf, sonaro_capabilities *caps) {
  if (gguf == nullptr || caps == nullptr) return 1;
  struct Flag {
    const char *key;
    uint8_t *field;
  };
  for (const Flag &f : {Flag{"stt.capability.translate", &caps->translate},
                        Flag{"stt.capability.lang_detect", &caps->lang_detect},
                        Flag{"stt.capability.streaming", &caps->streaming}}) {
    const int64_t id = find_typed(gguf, f.key, GGUF_TYPE_BOOL);
    if (id == -1) continue;
    // Flags handled earlier in the loop stay written: a wrong type at the streaming key returns 4
    // with the other two already stored.
    if (id < 0) return 4;
    *f.field = gguf_get_val_bool(gguf, id) ? 1 : 0;
  }
  return 0;
}

// Checks presence, type, the size of expected_ne and then the extents; the first failure logs and
// returns null. The tensor returned still belongs to the weights context.
ggml_tensor *check_weight_tensor(ggml_context *weights, const char *name, const std::vector<ggml_type> &types,
                                 const std::vector<int64_t> &expected_ne, const char *owner) {
  ggml_tensor *t = weights != nullptr && name != nullptr ? ggml_get_tensor(weights, name) : nullptr;
  if (t == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: missing tensor \"%s\"", owner, name ? name : "(null)");
    return nullptr;
  }
  bool allowed = false;
  // An empty types list allows nothing, so every tensor is then refused.
  for (ggml_type type : types) allowed = allowed || type == t->type;
  if (!allowed) {
    char list[192] = "";
    size_t len = 0;
    for (ggml_type type : types) {
      // The range is tested before the call because ggml_type_name looks the type up by its
      // number.
      const char *n = (type >= 0 && type < GGML_TYPE_COUNT) ? ggml_type_name(type) : nullptr;
      if (n == nullptr) n = "?";
      const size_t need = (len > 0 ? 1 : 0) + std::strlen(n);
      // need is the comma plus the name, and the >= keeps a byte for the final NUL. At len 180 a
      // name of 10 characters needs 11 and fits, its NUL landing on index 191; one of 11 stops the
      // list.
      if (len + need >= sizeof list) break;
      if (len > 0) list[len++] = ',';
      // The copy includes the NUL, so the list is a valid string after every round; the next comma
      // overwrites it.
      std::memcpy(list + len, n, std::strlen(n) + 1);
      len += std::strlen(n);
    }
    engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", owner, name, list,
               ggml_type_name(t->type));
    return nullptr;
  }
  // ggml tensors have four extents, so this bound also keeps the loop below inside t->ne.
  if (expected_ne.empty() || expected_ne.size() > 4) {
    engine_log(SONARO_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", owner, expected_ne.size(), name);
    return nullptr;
  }
  for (size_t i = 0; i < expected_ne.size(); ++i) {
    if (t->ne[i] != expected_ne[i]) {
      engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", owner, name, i,
                 static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  // With expected_ne {512, 80}, a tensor of {512, 80, 3, 1} passes the loop above and is refused
  // here at ne[2] = 3.
  for (size_t i = expected_ne.size(); i < 4; ++i) {
    if (t->ne[i] != 1) {
      engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", owner, name,
                 i, static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

}  // namespace sonaro
