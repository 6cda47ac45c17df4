#pragma once

// Readers of GGUF key/values and weight tensors shared by every model loader.
//
// - The "try" family never logs: it answers kGgufAbsent, kGgufFound (output written)
//   or kGgufWrongType (output untouched) and leaves the decision to the caller.
// - The "require" and "optional" families log one fixed message under the owner's
//   name and turn a failure into status 4 (gguf load error).
// - No reader converts between types, except gguf_try_i32, which also accepts a u32
//   and reinterprets it as a signed 32-bit value.
// A null gguf context reads as a file without any key.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

struct sonaro_model;
struct sonaro_capabilities;

namespace sonaro {

enum GgufOutcome : int { kGgufAbsent = 0, kGgufFound = 1, kGgufWrongType = 2 };

int gguf_try_string(const gguf_context *gguf, const char *key, std::string &out);
int gguf_try_u32(const gguf_context *gguf, const char *key, uint32_t &out);
int gguf_try_f32(const gguf_context *gguf, const char *key, float &out);
int gguf_try_i32(const gguf_context *gguf, const char *key, int32_t &out);
// Arrays: the whole output is replaced when found and left as it was otherwise.
int gguf_read_i32_array(const gguf_context *gguf, const char *key, std::vector<int32_t> &out);
int gguf_read_string_array(const gguf_context *gguf, const char *key, std::vector<std::string> &out);

// 0, or 4 after "<owner>: required KV "<key>" missing or wrong type". The u32 value is
// stored as a signed 32-bit integer: 2^31 and above read as negative, and the caller's
// own checks refuse them.
int gguf_require_u32(const gguf_context *gguf, const char *key, const char *owner, int32_t &out);
int gguf_require_f32(const gguf_context *gguf, const char *key, const char *owner, float &out);
int gguf_require_string(const gguf_context *gguf, const char *key, const char *owner, std::string &out);

// 0 with the default when absent or the value when found; 4 after
// "<owner>: optional KV "<key>" has wrong type". gguf_optional_i32 takes i32 only.
int gguf_optional_bool(const gguf_context *gguf, const char *key, const char *owner, bool def, bool &out);
int gguf_optional_i32(const gguf_context *gguf, const char *key, const char *owner, int32_t def,
                      int32_t &out);
int gguf_optional_string(const gguf_context *gguf, const char *key, const char *owner, const char *def,
                         std::string &out);
// An optional u32 that fits a signed 32-bit value: absent leaves `out`; 4 after
// "<owner>: "<key>" has wrong type" or "... does not fit a signed 32-bit value".
int gguf_optional_u31(const gguf_context *gguf, const char *key, const char *owner, int32_t &out);

// general.languages, stt.translation.target_languages and stt.translation.pairs (each
// an optional array of strings) into the model's lists, in that order: 0; 1 for a null
// context; 4 (no message) at the first key of another type, the lists read before it
// staying set.
int read_model_languages(const gguf_context *gguf, sonaro_model *model);
// stt.capability.translate, .lang_detect and .streaming (each an optional bool) into
// the capabilities: 0; 1 for a null context; 4 (no message) at a key of another type.
// An absent key leaves its flag as it was.
int read_capability_flags(const gguf_context *gguf, sonaro_capabilities *caps);

// The weight tensor `name` of the context, checked against the allowed types and the
// expected extents (ne[0] first, one to four of them; every extent beyond them must be
// 1), or null after a level-3 message. Callers turn null into status 4.
ggml_tensor *check_weight_tensor(ggml_context *weights, const char *name, const std::vector<ggml_type> &types,
                                 const std::vector<int64_t> &expected_ne, const char *owner);

}  // namespace sonaro
