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
//
// Product weights: a load hook may name the tensors its graphs only ever use as the
// weight (first operand) of ggml_mul_mat, never gathered, viewed, copied or read back.
// On a CPU primary, each of those whose type and shape the CPU backend's repacked
// layout takes (Q4_K, Q4_0 and IQ4_NL in row groups of 8 on x86) is read from the file
// into one buffer of that layout, where the products use the backend's interleaved
// kernels; its pages of the file are never mapped into the process, so the weights
// are held once. SONARO_NO_REPACK set keeps every weight as stored.

#include <cstddef>
#include <cstdint>
#include <functional>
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
  ggml_backend_buffer_t repacked = nullptr;  // the CPU's repacked layout; product weights only
  // Repacked second copies of mapped weights that are also used otherwise (repacked_twin).
  ggml_context *twin_ctx = nullptr;
  std::vector<ggml_backend_buffer_t> twin_buffers;

  WeightStorage() = default;
  WeightStorage(const WeightStorage &) = delete;
  WeightStorage &operator=(const WeightStorage &) = delete;
  ~WeightStorage();

  // Whether the tensor's data lies in the mapped file (already in place).
  bool in_mapped_buffer(const ggml_tensor *t) const;
  // Whether the tensor lives in the copy buffer (filled from the file, or by the loader).
  bool in_copy_buffer(const ggml_tensor *t) const;
  // Whether the tensor lives in the repacked buffer (written once, never read back).
  bool in_repacked_buffer(const ggml_tensor *t) const;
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

// Frees the mapped buffer, then the copy, repacked and twin buffers (contained) and the
// twins' context, then unmaps the file.
// Harmless on a released storage.
void free_weight_storage(WeightStorage &storage);

bool mapping_supported();
// Maps the whole file read-only (earlier views are unmapped first); on failure false
// with the reason in *error ("empty file", or the failing call and the system's error).
bool map_model_file(MappedView &view, const char *path, std::string *error);
void unmap_model_view(MappedView &view);

// place_model_weights, then read_tensor_data. `params` (null: defaults) gives no_mmap;
// `products` (null: none) the product weights (see above).
int load_model_weights(gguf_context *gguf, ggml_context *weights, const DevicePlan &plan, const ModelFile &file,
                       const sonaro_model_load_params *params, const char *owner, WeightStorage &storage,
                       const std::vector<ggml_tensor *> *products = nullptr);
int place_model_weights(gguf_context *gguf, ggml_context *weights, const DevicePlan &plan, const ModelFile &file,
                        const sonaro_model_load_params *params, const char *owner, WeightStorage &storage,
                        const std::vector<ggml_tensor *> *products = nullptr);
// A repacked second copy of a weight that the model also uses in other ways (a token
// embedding that is also the tied output head), for its matrix products only: read
// from the file into a repacked buffer of its own, while `src` keeps serving the rest
// from the mapped file (whose pages the products then no longer bring in, so the
// weight is still held about once). Made only when `src` lies in the mapped buffer,
// the primary is the CPU, SONARO_NO_REPACK is not set and the layout takes the tensor;
// else null with *status 0. A failure gives null with *status 4 or 7 after a message.
ggml_tensor *repacked_twin(gguf_context *gguf, const ModelFile &file, const DevicePlan &plan, const ggml_tensor *src,
                           const char *owner, WeightStorage &storage, int *status);

// One tensor of a buffer of the CPU's repacked layout, to be filled from the file
// where its stored bytes begin at `offset`.
struct RepackJob {
  ggml_tensor *t = nullptr;
  uint64_t offset = 0;
};
// Reads `size` bytes of the model file at `offset` into `out`; false when it cannot.
using FileRead = std::function<bool(uint64_t offset, size_t size, void *out)>;
// A FileRead over the file at `path` (positioned reads, safe from several threads at
// once), or an empty function after a message when the file cannot be opened.
FileRead file_reader(const std::string &path, const char *owner);
// Fills every job's tensor from the file on `workers` threads (below 1: the configured
// thread count). A 2-D tensor goes in slices of whole row groups (about `slice_bytes`
// of the file each, at least 16 rows), so that a few large tensors keep every worker
// busy; each slice is read once into the worker's own staging buffer and laid out from
// there, with the bytes one write of the whole tensor gives. A failed read stops every
// worker: 4 after a message naming the tensor, and the tensors are not to be used (the
// load fails).
inline constexpr size_t kRepackSliceBytes = size_t(1) << 20;
int repack_from_file(const std::vector<RepackJob> &jobs, const FileRead &read, int workers, const char *owner,
                     size_t slice_bytes = kRepackSliceBytes);

// The CPU backend's repacked buffer type, or null when ggml offers none.
ggml_backend_buffer_type_t cpu_repack_buffer_type();
// Whether a product with `t` as its weight would run on the repacked kernels if `t`
// lived in a buffer of `buft` (its type, its rows in groups of 8, two dimensions).
bool repack_accepts(ggml_backend_buffer_type_t buft, const ggml_tensor *t);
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

}  // namespace sonaro::load_common
