#pragma once

// Weight placement. A load hook declares its weight tensors in a ggml context without
// data (usually open_weight_context) and calls load_model_weights once: the model file
// is mapped read-only, and every tensor stored in the file exactly as declared (same
// type and size, contiguous, inside the file, suitably aligned) is used in place when
// the primary device computes on host memory; every other tensor gets one buffer on
// the primary backend, filled from the file. One summary line says which happened.
//
// A tensor whose declared type differs from the file's ("converted at load") is read
// and converted to the declared type; its element counts per dimension must agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/backends.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "sonaro.h"

namespace sonaro::load_common {

// A read-only mapping of a whole model file.
struct MappedView {
  void *base = nullptr;
  size_t size = 0;
};

// A model's weight storage; the model owns it and frees it in its destructor
// (free_weight_storage, which the destructor here also calls).
struct WeightStorage {
  MappedView view;
  ggml_backend_buffer_t mapped = nullptr;  // wraps the mapping; tensors used in place
  ggml_backend_buffer_t copy = nullptr;    // on the primary backend; every other weight

  WeightStorage() = default;
  WeightStorage(const WeightStorage &) = delete;
  WeightStorage &operator=(const WeightStorage &) = delete;
  ~WeightStorage();

  // Whether the tensor's data lies in the mapped file (already in place).
  bool in_mapped_buffer(const ggml_tensor *t) const;
  // Whether the tensor lives in the copy buffer (filled from the file, or by the loader).
  bool in_copy_buffer(const ggml_tensor *t) const;
  // For a tensor used in place from the mapped file whose bytes the model no longer
  // reads (it keeps a converted or repacked copy), or will not read for a while: the
  // whole pages of it leave the process's resident set (they would be read back from
  // the file if touched again). Nothing happens for any other tensor.
  void release_pages(const ggml_tensor *t) const;
  // The pages of a tensor used in place from the mapped file made resident again in
  // one request, before a pass reads it after release_pages (instead of one fault per
  // page). Nothing happens for any other tensor, or where the system has no such
  // request.
  void populate_pages(const ggml_tensor *t) const;
};

// Frees the mapped buffer, then the copy buffer (contained), then unmaps the file.
// Harmless on a released storage.
void free_weight_storage(WeightStorage &storage);

bool mapping_supported();
// Maps the whole file read-only (earlier views are unmapped first); on failure false
// with the reason in *error ("empty file", or the failing call and the system's error).
bool map_model_file(MappedView &view, const char *path, std::string *error);
void unmap_model_view(MappedView &view);

// place_model_weights, then read_tensor_data. `params` (null: defaults) gives no_mmap.
int load_model_weights(gguf_context *gguf, ggml_context *weights, const DevicePlan &plan, const ModelFile &file,
                       const sonaro_model_load_params *params, const char *owner, WeightStorage &storage);
int place_model_weights(gguf_context *gguf, ggml_context *weights, const DevicePlan &plan, const ModelFile &file,
                        const sonaro_model_load_params *params, const char *owner, WeightStorage &storage);
// One buffer on the primary backend for every tensor of the context still without data.
int alloc_weight_storage(ggml_context *weights, const DevicePlan &plan, const char *owner, WeightStorage &storage);
// Reads from the file every tensor of the context that is not in the mapped buffer.
int read_tensor_data(const ModelFile &file, gguf_context *gguf, ggml_context *weights, const char *owner,
                     WeightStorage &storage);

// Codes of read_f32_tensor (not engine statuses).
enum ReadF32 : int { kReadF32Ok = 0, kReadF32Absent = 1, kReadF32NotF32 = 2, kReadF32BadSize = 3, kReadF32FileError = 4 };
// An F32 tensor of the file into host memory; expected_count 0 accepts any count.
int read_f32_tensor(gguf_context *gguf, const ModelFile &file, const char *name, size_t expected_count,
                    const char *owner, std::vector<float> &out);

// On a CPU primary, replaces each listed F16 tensor (in its slot) by an F32 copy made in
// a new context and buffer, which the caller (the model) then owns and frees. With a
// storage, the pages of each original in its mapped file are released as soon as the
// copy is made.
int promote_conv_pw_f32(const DevicePlan &plan, const std::vector<std::pair<ggml_tensor **, ggml_tensor *>> &list,
                        const char *owner, ggml_context **ctx_out, ggml_backend_buffer_t *buffer_out,
                        const WeightStorage *storage = nullptr, const char *what = "conv pointwise");

// "<message>: error <errno>" into *text (when given).
void set_last_error_text(std::string *text, const char *message);

}  // namespace sonaro::load_common
