#pragma once

// The caller-owned record rules shared by every entry point: parameter records are
// read over a default record, output records are written up to
// min(struct_size, full size) bytes and never beyond.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "sonaro.h"

namespace sonaro::api {

// Number of bytes of a caller's record of type Rec that the engine may touch.
template <class Rec>
std::size_t record_bytes(const Rec &caller) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(caller.struct_size, sizeof(Rec)));
}

// A private copy of a caller's parameter record: the defaults written by `init`,
// overlaid with the first min(struct_size, full size) bytes of the caller's record.
// A null record gives the defaults; `struct_size` keeps the caller's value.
template <class Rec>
Rec copy_params(const Rec *caller, void (*init)(Rec *)) {
  static_assert(std::is_trivially_copyable_v<Rec>);
  Rec copy;
  init(&copy);
  if (caller != nullptr) std::memcpy(&copy, caller, record_bytes(*caller));
  return copy;
}

// Step 1 of filling an output record: 1 for a null record, 14 below the minimum.
template <class Rec>
sonaro_status check_out_record(const Rec *out, std::uint64_t min_size) {
  if (out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (out->struct_size < min_size) return SONARO_ERR_STRUCT_SIZE;
  return SONARO_OK;
}

// Step 2: the complete record in local memory, `struct_size` set to the caller's
// value and every other byte zero.
template <class Rec>
Rec blank_out_record(const Rec &out) {
  static_assert(std::is_trivially_copyable_v<Rec>);
  Rec local;
  std::memset(&local, 0, sizeof local);
  local.struct_size = out.struct_size;
  return local;
}

// Step 4: copies min(struct_size, full size) bytes of the local record to the caller.
template <class Rec>
void store_out_record(Rec *out, const Rec &local) {
  std::memcpy(static_cast<void *>(out), &local, record_bytes(*out));
}

// Fills the caller's record of at least `min_size` bytes: `fill` receives the blank
// local record (and may leave it blank). Returns 1 or 14 without touching the record,
// otherwise 0.
template <class Rec, class Fill>
sonaro_status fill_out_record(Rec *out, std::uint64_t min_size, Fill &&fill) {
  sonaro_status st = check_out_record(out, min_size);
  if (st != SONARO_OK) return st;
  Rec local = blank_out_record(*out);
  fill(local);
  local.struct_size = out->struct_size;
  store_out_record(out, local);
  return SONARO_OK;
}

// The interface's part of checking an extension record handed to an entry point:
// 0 for none; 14 when its struct_size is below 16; 1 when the model does not accept
// its tag in `context` (SONARO_EXT_*). The architecture's own checks come after.
sonaro_status check_entry_extension(const sonaro_model *model, int32_t context, const void *ext);

}  // namespace sonaro::api
