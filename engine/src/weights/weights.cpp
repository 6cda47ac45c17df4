/*
 * Puts a model's weights into memory: load_model_weights first gives each tensor a place, then
 * read_tensor_data fills those the file mapping does not already serve. Placement tries three
 * homes in order: the CPU's repacked layout, the memory-mapped file and an allocated copy. A
 * tensor taken by one step has a buffer and is passed over by the next. WeightStorage owns these
 * buffers and the mapped view, also after a failed load, and frees them when destroyed. The
 * remaining loaders make extra copies of chosen tensors: a repacked twin, a float vector, or F32
 * versions for the CPU.
 */
#include "weights/weights.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "config/switches.h"
#include "core/log.h"
#include "core/teardown.h"
#include "frontend/threads.h"
#include "ggml-cpu.h"
#include "os/os.h"

namespace sonaro::load_common {

namespace {

// Upper bound of one chunk when read_tensor_data copies into a buffer the CPU cannot write
// directly, so a large tensor does not need a staging area of its own size.
constexpr size_t kStagingBytes = 16u * 1024u * 1024u;
// Repacking slices are a multiple of this many rows: every repacked layout's row
// group (4, 8 or 16 rows) divides it.
constexpr int64_t kSliceRows = 16;
constexpr double kMiB = 1.0 / (1024.0 * 1024.0);

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool seek_to(FILE *f, uint64_t offset) {
  return os::seek(f, offset);
}

// Where a tensor's stored bytes start in the file, or false on overflow.
bool stored_offset(const gguf_context *gguf, int64_t id, uint64_t *offset) {
  const uint64_t base = gguf_get_data_offset(gguf);
  const uint64_t rel = gguf_get_tensor_offset(gguf, id);
  // Compared by subtraction because base + rel could wrap around and pass as a small offset.
  if (rel > UINT64_MAX - base) return false;
  *offset = base + rel;
  return true;
}

// Conversion goes through float, so the stored type needs a widening function. F32 and F16 targets
// are handled by convert itself; other targets need the CPU backend's narrowing function. convert
// calls these pointers unchecked, so a pair must pass here first.
bool can_convert(ggml_type from, ggml_type to) {
  if (ggml_get_type_traits(from)->to_float == nullptr) return false;
  if (to == GGML_TYPE_F32 || to == GGML_TYPE_F16) return true;
  const ggml_type_traits_cpu *cpu = ggml_get_type_traits_cpu(to);
  return cpu != nullptr && cpu->from_float != nullptr;
}

// Whether the file's copy of a tensor can fill the declared tensor: 0, or 4 after a
// message. `file_size` 0 skips the bounds check.
int check_stored(const gguf_context *gguf, int64_t id, const ggml_tensor *t, uint64_t file_size, const char *owner) {
  const ggml_type stored = gguf_get_tensor_type(gguf, id);
  const size_t stored_size = gguf_get_tensor_size(gguf, id);
  // With equal types only the byte count is compared, not the shape: a 512x80 F32 tensor in the
  // file (163840 bytes) fills a declared 512x80x1. With different types the byte counts differ by
  // nature, so each dimension must match instead.
  if (stored == t->type) {
    if (stored_size != ggml_nbytes(t)) {
      engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" holds %zu bytes in the file, %zu declared", owner, t->name,
                 stored_size, ggml_nbytes(t));
      return 4;
    }
  } else {
    const int64_t *ne = gguf_get_tensor_ne(gguf, id);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
      if (ne[i] != t->ne[i]) {
        engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" has ne[%d]=%lld in the file, %lld declared", owner, t->name, i,
                   static_cast<long long>(ne[i]), static_cast<long long>(t->ne[i]));
        return 4;
      }
    }
    // The converted values are written as one block from offset 0, which fits only a contiguous
    // tensor.
    if (!can_convert(stored, t->type) || !ggml_is_contiguous(t)) {
      engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" is stored as %s and cannot be converted to %s", owner, t->name,
                 ggml_type_name(stored), ggml_type_name(t->type));
      return 4;
    }
  }
  uint64_t offset = 0;
  // The remaining length is computed only once offset is known to be within the file, so the
  // subtraction cannot wrap. In a file of 1000 bytes, a 200-byte tensor at offset 900 is refused
  // because only 100 bytes are left.
  if (!stored_offset(gguf, id, &offset) ||
      (file_size > 0 && (offset > file_size || stored_size > file_size - offset))) {
    engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" lies beyond the end of the file", owner, t->name);
    return 4;
  }
  return 0;
}

// 0 stands for a size that could not be read. check_stored then skips its bounds check, while
// read_f32_tensor treats the file as having nothing to read.
uint64_t file_size_of(const std::string &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::u8path(path), ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// True only while a tensor still waits for a place. Once ggml_backend_tensor_alloc has set its
// buffer and data this turns false, which is how the mapping step skips what the repacking step
// took. Views are left out because their data belongs to another tensor.
bool is_weight(const ggml_tensor *t) { return t->data == nullptr && t->buffer == nullptr && t->view_src == nullptr; }

// Stored bytes of another type, widened to float and narrowed to the declared type.
std::vector<uint8_t> convert(const std::vector<uint8_t> &stored, ggml_type from, const ggml_tensor *t) {
  // Needs a pair accepted by can_convert and a full stored tensor in the input. The float copy
  // takes 4 bytes per element on top of the stored and final bytes for as long as the call runs.
  const int64_t n = ggml_nelements(t);
  std::vector<float> values(static_cast<size_t>(n));
  ggml_get_type_traits(from)->to_float(stored.data(), values.data(), n);
  std::vector<uint8_t> out(ggml_nbytes(t));
  if (t->type == GGML_TYPE_F32)
    std::memcpy(out.data(), values.data(), out.size());
  else if (t->type == GGML_TYPE_F16)
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t *>(out.data()), n);
  else
    ggml_get_type_traits_cpu(t->type)->from_float(values.data(), out.data(), n);
  return out;
}

// Asks for the untouched memory of a repacked buffer to be backed by huge pages where
// the system offers them on request: one fault per 2 MiB while the layout is written,
// and the products' passes over the weights miss the address cache far less often.
void prefer_huge_pages(ggml_backend_buffer_t buffer) {
  os::prefer_huge_pages(ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer));
}

// The product weights the CPU's repacked layout takes, laid back to back (in context
// order, so that a layer's gate and up stay adjacent and can be fused in place) in one
// buffer of that layout; their data is read afterwards by read_tensor_data.
int place_repacked(ggml_context *weights, const DevicePlan &plan, const char *owner,
                   const std::vector<ggml_tensor *> *products, WeightStorage &storage) {
  // Each return of 0 before the buffer is allocated leaves the tensors unplaced, and the caller
  // then maps or copies them like other weights.
  if (products == nullptr || products->empty() || plan.primary_kind != kDeviceCpu || env_flag("SONARO_NO_REPACK"))
    return 0;
  ggml_backend_buffer_type_t buft = cpu_repack_buffer_type();
  if (buft == nullptr || storage.repacked != nullptr) return 0;
  std::vector<const ggml_tensor *> wanted(products->begin(), products->end());
  // Sorted by address only for the binary search below; the loop walks the context, so the layout
  // still follows context order.
  std::sort(wanted.begin(), wanted.end());
  std::vector<ggml_tensor *> chosen;
  size_t total = 0;
  for (ggml_tensor *t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    if (!is_weight(t) || !std::binary_search(wanted.begin(), wanted.end(), t) || !repack_accepts(buft, t)) continue;
    chosen.push_back(t);
    total += ggml_nbytes(t);
  }
  if (chosen.empty()) return 0;
  ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, total);
  if (buffer == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: repacked weight buffer of %.1f MiB — out of memory.", owner,
               static_cast<double>(total) * kMiB);
    return 7;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  prefer_huge_pages(buffer);
  // Handed to the storage before the tensors are placed, so that a rejected tensor further down
  // leaves the buffer with an owner that frees it.
  storage.repacked = buffer;
  char *at = static_cast<char *>(ggml_backend_buffer_get_base(buffer));
  for (ggml_tensor *t : chosen) {
    if (ggml_backend_tensor_alloc(buffer, t, at) != GGML_STATUS_SUCCESS) {
      engine_log(SONARO_LOG_ERROR, "%s: the repacked buffer rejected tensor \"%s\"", owner, t->name);
      return 8;
    }
    at += ggml_nbytes(t);
  }
  engine_log(SONARO_LOG_INFO, "%s: %zu product weights (%.1f MiB) repacked in %s", owner, chosen.size(),
             static_cast<double>(total) * kMiB, ggml_backend_buffer_name(buffer));
  return 0;
}

}  // namespace

WeightStorage::~WeightStorage() { free_weight_storage(*this); }

// The test of mapped against null matters: a tensor without a place has a null buffer, which would
// otherwise equal a mapping that was never made. The two tests below guard against the same thing.
bool WeightStorage::in_mapped_buffer(const ggml_tensor *t) const {
  return t != nullptr && mapped != nullptr && t->buffer == mapped;
}

bool WeightStorage::in_copy_buffer(const ggml_tensor *t) const {
  return t != nullptr && copy != nullptr && t->buffer == copy;
}

bool WeightStorage::in_repacked_buffer(const ggml_tensor *t) const {
  return t != nullptr && repacked != nullptr && t->buffer == repacked;
}

// Acts on tensors in the mapping only. Those in the copy and repacked buffers are skipped, since
// their memory is not backed by the model file.
void WeightStorage::release_pages(const ggml_tensor *t) const {
  if (in_mapped_buffer(t) && t->data != nullptr) os::release_mapped_pages(t->data, ggml_nbytes(t));
}

void WeightStorage::populate_pages(const ggml_tensor *t) const {
  if (in_mapped_buffer(t) && t->data != nullptr) os::populate_mapped_pages(t->data, ggml_nbytes(t));
}

// The order matters: the mapped buffer wraps the view's memory, so it goes before the view is
// unmapped, and the twins' buffers go before the context that holds their tensors. Pointers
// returned by repacked_twin are dead after this, as are the data pointers of the placed weights.
void free_weight_storage(WeightStorage &storage) {
  free_buffer_contained(storage.mapped);
  storage.mapped = nullptr;
  free_buffer_contained(storage.copy);
  storage.copy = nullptr;
  free_buffer_contained(storage.repacked);
  storage.repacked = nullptr;
  for (ggml_backend_buffer_t &b : storage.twin_buffers) free_buffer_contained(b);
  storage.twin_buffers.clear();
  if (storage.twin_ctx != nullptr) ggml_free(storage.twin_ctx);
  storage.twin_ctx = nullptr;
  unmap_model_view(storage.view);
}

// The returned function shares ownership of the open file, so copies of it use the same file,
// which closes when the last copy is gone. Each call names its own offset, as several threads read
// through it in no fixed order. When the file cannot be opened the function is empty, which
// repack_from_file answers with 4.
FileRead file_reader(const std::string &path, const char *owner) {
  auto file = std::make_shared<os::ReadFile>();
  if (!file->open(path.c_str())) {
    engine_log(SONARO_LOG_ERROR, "%s: failed to reopen %s for tensor data", owner, path.c_str());
    return {};
  }
  return [file](uint64_t offset, size_t size, void *out) { return file->read_at(offset, out, size); };
}

// Cuts the tensors into slices, which threads claim one at a time from a shared counter, read from
// the file and write through the buffer's own set operation. Bytes are not converted, so the file
// must hold each tensor in its declared type. Returns 0, 4 for a failed read or an empty reader, 7
// when memory or a thread cannot be had, and 8 for a tensor without storage.
int repack_from_file(const std::vector<RepackJob> &jobs, const FileRead &read, int workers, const char *owner,
                     size_t slice_bytes) {
  if (!read) return 4;
  struct Slice {
    size_t job;
    int64_t row0, rows;  // rows 0: the whole tensor in one write
    size_t bytes;
  };
  std::vector<Slice> slices;
  size_t total = 0;
  for (size_t j = 0; j < jobs.size(); ++j) {
    const ggml_tensor *t = jobs[j].t;
    if (t == nullptr || t->buffer == nullptr || t->data == nullptr) {
      engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" has no storage to read into", owner, t ? t->name : "?");
      return 8;
    }
    total += ggml_nbytes(t);
    // Only a contiguous matrix can be cut by rows; anything else becomes one slice with rows set
    // to 0.
    if (ggml_n_dims(t) != 2 || !ggml_is_contiguous(t)) {
      slices.push_back({j, 0, 0, ggml_nbytes(t)});
      continue;
    }
    const size_t row = t->nb[1];
    // Rounds the rows that fit in slice_bytes down to a multiple of 16, but never below 16. With
    // 1000000 bytes and rows of 4096, 244 rows fit and 240 are taken; with rows larger than
    // slice_bytes the quotient is 0 and a slice still gets 16.
    const int64_t per = std::max<int64_t>(kSliceRows, int64_t(slice_bytes / row) / kSliceRows * kSliceRows);
    for (int64_t r = 0; r < t->ne[1]; r += per) {
      // The last slice takes what is left: 500 rows cut by 240 give slices of 240, 240 and 20.
      // Each slice still starts on a multiple of 16.
      const int64_t rows = std::min(per, t->ne[1] - r);
      slices.push_back({j, r, rows, size_t(rows) * row});
    }
  }
  if (slices.empty()) return 0;
  const int64_t t0 = ggml_time_us();
  // More threads than slices would find no work, so 8 workers with 3 slices become 3. The cap of
  // 1024 also keeps the slice count within int before the cast.
  const int n = std::max(1, std::min<int>(workers > 0 ? workers : configured_thread_count(0),
                                          static_cast<int>(std::min<size_t>(slices.size(), 1024))));
  // Hands each slice index to exactly one thread, so no two threads write the same rows.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  int status = 0;
  size_t failed_job = jobs.size();
  auto fail = [&](size_t job, int code) {
    std::lock_guard<std::mutex> hold(failure_lock);
    // Of several failures, the one with the lowest job index is kept, and that job's name goes
    // into the log.
    if (status == 0 || job < failed_job) {
      status = code;
      failed_job = job;
    }
    stop.store(true);
  };
  auto work = [&](int) {
    std::vector<uint8_t> staging;
    // The stop flag is looked at only between slices; a slice already begun on another thread is
    // finished first.
    for (size_t i = next.fetch_add(1); i < slices.size() && !stop.load(); i = next.fetch_add(1)) {
      const Slice &s = slices[i];
      ggml_tensor *t = jobs[s.job].t;
      try {
        // Each worker keeps its own staging area, which grows to the largest slice it has met.
        // Running out of memory becomes status 7 here instead of an exception leaving the worker.
        if (staging.size() < s.bytes) staging.resize(s.bytes);
      } catch (const std::bad_alloc &) {
        fail(s.job, 7);
        return;
      }
      // The file holds the rows in plain order, so a slice begins row0 strides after the tensor:
      // row 240 of 4096-byte rows is 983040 bytes in.
      if (!read(jobs[s.job].offset + uint64_t(s.row0) * t->nb[1], s.bytes, staging.data())) {
        fail(s.job, 4);
        return;
      }
      if (s.rows == 0) {
        ggml_backend_tensor_set(t, staging.data(), 0, s.bytes);
        continue;
      }
      // The slice's rows as a tensor of their own: every row group of the layout is
      // made from its own rows only and lands where the whole tensor's write puts it.
      ggml_tensor part = *t;
      part.ne[1] = s.rows;
      // The strides above the rows are shortened with the row count, so the part is contiguous
      // like the tensor it is cut from.
      part.nb[2] = part.nb[3] = t->nb[1] * size_t(s.rows);
      // Uses the plain row stride inside the repacked buffer too, which holds because the layout
      // takes as many bytes per row group as the plain one and row0 falls on a group boundary.
      part.data = static_cast<char *>(t->data) + size_t(s.row0) * t->nb[1];
      ggml_backend_tensor_set(&part, staging.data(), 0, s.bytes);
    }
  };
  try {
    run_on_threads(n, work);
  } catch (...) {  // a worker thread that could not be started
    // No slice is to blame here, so job 0 is named; it exists because the slice list was not
    // empty.
    fail(0, 7);
  }
  if (status == 7) {
    engine_log(SONARO_LOG_ERROR, "%s: repacking \"%s\" — out of memory.", owner, jobs[failed_job].t->name);
    return 7;
  }
  if (status != 0) {
    engine_log(SONARO_LOG_ERROR, "%s: reading tensor \"%s\" (%zu bytes) for its repacked layout failed", owner,
               jobs[failed_job].t->name, ggml_nbytes(jobs[failed_job].t));
    return 4;
  }
  engine_log(SONARO_LOG_INFO, "%s: %zu tensors (%.1f MiB) laid out in the repacked layout on %d threads in %.2f s",
             owner, jobs.size(), static_cast<double>(total) * kMiB, n, (ggml_time_us() - t0) / 1e6);
  return 0;
}

// Asks the CPU device's registry for its list of extra buffer types, which ends with a null entry,
// and picks the repacking one by name. Each missing link in the chain gives null, and callers then
// do without the repacked layout.
ggml_backend_buffer_type_t cpu_repack_buffer_type() {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
  auto extra = reg != nullptr ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
                                    ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                              : nullptr;
  for (ggml_backend_buffer_type_t *b = extra != nullptr ? extra(dev) : nullptr; b != nullptr && *b != nullptr; ++b)
    if (std::strcmp(ggml_backend_buft_name(*b), "CPU_REPACK") == 0) return *b;
  return nullptr;
}

bool repack_accepts(ggml_backend_buffer_type_t buft, const ggml_tensor *t) {
  ggml_backend_dev_t dev = buft != nullptr ? ggml_backend_buft_get_device(buft) : nullptr;
  // ggml_n_dims ignores trailing dimensions of 1, so a 512x80x1 tensor counts as a matrix, while
  // one with a single row counts as a vector and is refused.
  if (dev == nullptr || t == nullptr || ggml_n_dims(t) != 2) return false;
  // The device is asked about a product of a stand-in for `t` placed in an empty
  // buffer of that type, as the scheduler will ask about the real one.
  ggml_init_params ip{3 * ggml_tensor_overhead(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  if (ctx == nullptr) return false;
  ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(buft, 0);
  bool ok = false;
  if (probe != nullptr) {
    ggml_tensor *w = ggml_new_tensor_2d(ctx, t->type, t->ne[0], t->ne[1]);
    // One input row as long as the weight's rows, as ggml_mul_mat requires: a 512x2048 weight
    // takes a 512x1 input and gives a 2048x1 result.
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t->ne[0], 1);
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    w->buffer = probe;
    ok = ggml_backend_dev_supports_op(dev, y);
    w->buffer = nullptr;
    ggml_backend_buffer_free(probe);
  }
  ggml_free(ctx);
  return ok;
}

bool mapping_supported() { return true; }

// Drops any earlier view first, so after a failure the view is empty rather than left on the old
// file.
bool map_model_file(MappedView &view, const char *path, std::string *error) {
  unmap_model_view(view);
  void *base = nullptr;
  size_t size = 0;
  if (!os::map_read_only(path, &base, &size, error)) return false;
  view.base = base;
  view.size = size;
  return true;
}

void unmap_model_view(MappedView &view) {
  os::unmap(view.base, view.size);
  view.base = nullptr;
  view.size = 0;
}

int alloc_weight_storage(ggml_context *weights, const DevicePlan &plan, const char *owner, WeightStorage &storage) {
  if (weights == nullptr) return 0;
  bool needed = false;
  for (ggml_tensor *t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t))
    needed = needed || (t->data == nullptr && t->view_src == nullptr);
  // Returning here matters when mapping or repacking has taken all tensors:
  // ggml_backend_alloc_ctx_tensors gives null when nothing is left to allocate, which below would
  // count as out of memory.
  if (!needed) return 0;
  // A second buffer would overwrite the handle of the first, which nothing could then free.
  if (storage.copy != nullptr || plan.primary == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: weight storage already allocated or no primary backend", owner);
    return 8;
  }
  // Allocates only tensors that have no data yet, so the mapped and repacked ones keep their
  // place.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, plan.primary);
  if (buffer == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", owner);
    return 7;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  storage.copy = buffer;
  return 0;
}

// Gives each weight a home without copying file data into the allocated buffers; read_tensor_data
// does that next. Mapping is optional, and when it cannot be had the weights are copied and the
// log says why. Returns 1 for a missing argument, 4 for a tensor the file cannot fill, 7 when out
// of memory and 8 when a buffer rejects a tensor or a copy already exists.
int place_model_weights(gguf_context *gguf, ggml_context *weights, const DevicePlan &plan, const ModelFile &file,
                        const sonaro_model_load_params *params, const char *owner, WeightStorage &storage,
                        const std::vector<ggml_tensor *> *products) {
  if (plan.primary == nullptr || gguf == nullptr || weights == nullptr) return 1;

  // Every stored tensor must be able to fill its declared one before anything is
  // allocated for it.
  const uint64_t file_size = file_size_of(file.path);
  for (ggml_tensor *t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    if (!is_weight(t)) continue;
    const int64_t id = gguf_find_tensor(gguf, t->name);
    // A tensor missing from the file passes here. It later gets space in the copy buffer, and
    // read_tensor_data refuses it with 4.
    if (id >= 0 && check_stored(gguf, id, t, file_size, owner) != 0) return 4;
  }

  // Must come before mapping, or the product weights would be placed in the mapped file and no
  // longer count as unplaced.
  if (const int status = place_repacked(weights, plan, owner, products, storage); status != 0) return status;

  ggml_backend_dev_t dev = ggml_backend_get_device(plan.primary);
  const char *dev_name = dev ? ggml_backend_dev_name(dev) : nullptr;
  // Null for as long as mapping is still possible. The first obstacle sets it, which skips the
  // remaining mapping steps and supplies the text for the log.
  const char *reason = nullptr;
  if ((params != nullptr && params->no_mmap) || env_flag("SONARO_NO_MMAP")) {
    reason = "memory mapping disabled";
  } else if (!mapping_supported()) {
    reason = "memory mapping unsupported on this platform";
  } else {
    ggml_backend_dev_props props{};
    if (dev != nullptr) ggml_backend_dev_get_props(dev, &props);
    if (dev == nullptr || !props.caps.buffer_from_host_ptr || !props.caps.mmap_support ||
        (plan.primary_kind == kDeviceMetal && metal_test_switch_matches(dev_name)))
      reason = "device keeps weights in its own memory";
  }

  size_t converted = 0, misaligned = 0, mapped_bytes = 0;
  if (reason == nullptr) {
    std::string error;
    if (!map_model_file(storage.view, file.path.c_str(), &error)) {
      engine_log(SONARO_LOG_WARN, "%s: cannot memory-map %s (%s); copying weights instead", owner, file.path.c_str(),
                 error.c_str());
      reason = "memory mapping failed";
    }
  }
  if (reason == nullptr) {
    struct Candidate {
      ggml_tensor *t;
      char *addr;
    };
    std::vector<Candidate> candidates;
    size_t largest = 0;
    if (storage.view.size >= gguf_get_data_offset(gguf)) {
      for (ggml_tensor *t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (!is_weight(t)) continue;
        const int64_t id = gguf_find_tensor(gguf, t->name);
        if (id < 0) continue;
        // Only bytes that can be used exactly as stored may stay in the mapping. The rest are
        // counted as converted and go to the copy buffer.
        if (gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != ggml_nbytes(t) ||
            !ggml_is_contiguous(t)) {
          ++converted;
          continue;
        }
        uint64_t offset = 0;
        const size_t size = ggml_nbytes(t);
        // A tensor that does not lie wholly inside the view is not made a candidate, so no pointer
        // past the mapping is formed for it.
        if (!stored_offset(gguf, id, &offset) || offset > storage.view.size || size > storage.view.size - offset)
          continue;
        candidates.push_back({t, static_cast<char *>(storage.view.base) + offset});
        largest = std::max(largest, size);
      }
    }
    ggml_backend_buffer_t buffer = nullptr;
    if (candidates.empty()) {
      reason = "no tensor is stored as-is in the file";
    } else {
      // The whole file is wrapped at once. The largest tensor size goes along for backends that
      // split a big mapping into overlapping views, which must each be able to hold a tensor
      // whole.
      buffer = ggml_backend_dev_buffer_from_host_ptr(dev, storage.view.base, storage.view.size, largest);
      if (buffer == nullptr) {
        engine_log(SONARO_LOG_WARN, "%s: %s cannot wrap the memory-mapped file; copying weights instead", owner,
                   dev_name ? dev_name : "?");
        reason = "device could not wrap the mapping";
      }
    }
    if (buffer != nullptr) {
      const size_t align = ggml_backend_buffer_get_alignment(buffer);
      size_t placed = 0;
      for (const Candidate &c : candidates) {
        // With an alignment of 32, an address that leaves a remainder of 16 sends the tensor to
        // the copy buffer. The test for at least 2 also avoids a remainder by zero.
        if (align >= 2 && reinterpret_cast<uintptr_t>(c.addr) % align != 0) {
          ++misaligned;
          continue;
        }
        // A device that wants more room for a tensor than its plain bytes cannot use it in place,
        // since the following bytes in the file belong to something else.
        if (ggml_backend_buffer_get_alloc_size(buffer, c.t) != ggml_nbytes(c.t)) {
          ++converted;
          continue;
        }
        if (ggml_backend_tensor_alloc(buffer, c.t, c.addr) != GGML_STATUS_SUCCESS) {
          engine_log(SONARO_LOG_ERROR, "%s: %s rejected memory-mapped tensor \"%s\"", owner, dev_name ? dev_name : "?",
                     c.t->name);
          storage.mapped = buffer;  // the model's destructor frees it
          return 8;
        }
        ++placed;
        mapped_bytes += ggml_nbytes(c.t);
      }
      // An unused wrapper is freed here, before the view beneath it is unmapped a few lines down.
      if (placed == 0) {
        free_buffer_contained(buffer);
        reason = misaligned > 0 ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
      } else {
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        storage.mapped = buffer;
      }
    }
    // The view stays only as long as a buffer points into it.
    if (storage.mapped == nullptr) unmap_model_view(storage.view);
  }

  // Takes whatever the two earlier steps left over: the misaligned, converted and missing tensors,
  // or all of the weights when mapping was not possible.
  if (const int status = alloc_weight_storage(weights, plan, owner, storage); status != 0) return status;

  size_t copied = 0, copied_bytes = 0;
  for (ggml_tensor *t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    if (storage.in_copy_buffer(t)) {
      ++copied;
      copied_bytes += ggml_nbytes(t);
    }
  }
  if (storage.mapped == nullptr) {
    // There is no copy buffer when the repacked one took all the weights; the log then shows 0 MiB
    // and a dash.
    const double size = storage.copy ? static_cast<double>(ggml_backend_buffer_get_size(storage.copy)) * kMiB : 0.0;
    engine_log(SONARO_LOG_INFO, "%s: weights copied: %.1f MiB in %s (%s)", owner, size,
               storage.copy ? ggml_backend_buffer_name(storage.copy) : "-", reason ? reason : "");
  } else if (copied > 0) {
    char detail[96];
    if (converted > 0 && misaligned > 0)
      std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file", converted, misaligned);
    else
      std::snprintf(detail, sizeof detail, "%s", misaligned > 0 ? "misaligned in the file" : "converted at load");
    engine_log(SONARO_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)", owner,
               static_cast<double>(mapped_bytes) * kMiB, ggml_backend_buffer_name(storage.mapped), copied,
               static_cast<double>(copied_bytes) * kMiB, detail);
  } else {
    engine_log(SONARO_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s", owner,
               static_cast<double>(mapped_bytes) * kMiB, ggml_backend_buffer_name(storage.mapped));
  }
  return 0;
}

// Fills the placed tensors outside the mapping, so it runs after place_model_weights. Each takes
// one of four ways: converted through float, queued for repacking, read straight into host memory,
// or sent in chunks. Returns 1 for a null argument, 4 for a file problem, 8 for a tensor without
// storage, or the status of the repacking.
int read_tensor_data(const ModelFile &file, gguf_context *gguf, ggml_context *weights, const char *owner,
                     WeightStorage &storage) {
  if (gguf == nullptr || weights == nullptr) return 1;
  File f(os::fopen_utf8(file.path.c_str(), "rb"));
  if (!f) {
    engine_log(SONARO_LOG_ERROR, "%s: failed to reopen %s for tensor data", owner, file.path.c_str());
    return 4;
  }
  const uint64_t file_size = file_size_of(file.path);
  std::vector<uint8_t> staging;
  std::vector<RepackJob> repack;  // laid out after the others, on several threads
  for (ggml_tensor *t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    if (storage.in_mapped_buffer(t) || t->view_src != nullptr) continue;
    const int64_t id = gguf_find_tensor(gguf, t->name);
    if (id < 0) {
      engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", owner, t->name);
      return 4;
    }
    if (t->buffer == nullptr || t->data == nullptr) {
      engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" has no storage to read into", owner, t->name);
      return 8;
    }
    if (check_stored(gguf, id, t, file_size, owner) != 0) return 4;
    uint64_t offset = 0;
    // Each tensor seeks for itself, because context order need not be file order and mapped
    // tensors leave gaps.
    if (!stored_offset(gguf, id, &offset) || !seek_to(f.get(), offset)) {
      engine_log(SONARO_LOG_ERROR, "%s: seek failed for tensor \"%s\"", owner, t->name);
      return 4;
    }
    const ggml_type stored = gguf_get_tensor_type(gguf, id);
    const size_t size = stored == t->type ? ggml_nbytes(t) : gguf_get_tensor_size(gguf, id);
    // Tested before the repacked case, so a weight that needs conversion is also written whole
    // here when it lives in the repacked buffer; the queued jobs below then hold only bytes
    // already in the declared type.
    if (stored != t->type) {
      std::vector<uint8_t> bytes(size);
      if (std::fread(bytes.data(), 1, size, f.get()) != size) {
        engine_log(SONARO_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", owner, t->name, size);
        return 4;
      }
      const std::vector<uint8_t> converted = convert(bytes, stored, t);
      ggml_backend_tensor_set(t, converted.data(), 0, converted.size());
      continue;
    }
    // Has to leave before the chunked path, whose cuts fall at arbitrary bytes, while this layout
    // is written in whole row groups.
    if (storage.in_repacked_buffer(t)) {
      repack.push_back({t, offset});
      continue;
    }
    if (ggml_backend_buffer_is_host(t->buffer)) {
      if (std::fread(t->data, 1, size, f.get()) != size) {
        engine_log(SONARO_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", owner, t->name, size);
        return 4;
      }
      continue;
    }
    // The staging area is reused between tensors and only grows, up to 16 MiB. A tensor of 40 MiB
    // then goes over in chunks of 16, 16 and 8 MiB.
    if (staging.size() < std::min(size, kStagingBytes)) staging.resize(std::min(size, kStagingBytes));
    for (size_t done = 0; done < size;) {
      const size_t chunk = std::min(size - done, staging.size());
      if (std::fread(staging.data(), 1, chunk, f.get()) != chunk) {
        engine_log(SONARO_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", owner, t->name, size);
        return 4;
      }
      ggml_backend_tensor_set(t, staging.data(), done, chunk);
      done += chunk;
    }
  }
  if (repack.empty()) return 0;
  // A worker count of 0 means the configured thread count.
  return repack_from_file(repack, file_reader(file.path, owner), 0, owner);
}

int load_model_weights(gguf_context *gguf, ggml_context *weights, const DevicePlan &plan, const ModelFile &file,
                       const sonaro_model_load_params *params, const char *owner, WeightStorage &storage,
                       const std::vector<ggml_tensor *> *products) {
  // On failure nothing is read, and what was placed so far stays in the storage for its owner to
  // free.
  const int status = place_model_weights(gguf, weights, plan, file, params, owner, storage, products);
  if (status != 0) return status;
  return read_tensor_data(file, gguf, weights, owner, storage);
}

// Makes a second, repacked copy of a mapped weight for matrix products, while the mapped one stays
// as it is. Null with status 0 means that no twin applies here; null with 7 or 4 means that making
// it failed. The storage owns the twin, so it must not outlive the storage.
ggml_tensor *repacked_twin(gguf_context *gguf, const ModelFile &file, const DevicePlan &plan, const ggml_tensor *src,
                           const char *owner, WeightStorage &storage, int *status) {
  constexpr int kMaxTwins = 8;
  *status = 0;
  if (gguf == nullptr || src == nullptr || plan.primary_kind != kDeviceCpu || !storage.in_mapped_buffer(src) ||
      env_flag("SONARO_NO_REPACK"))
    return nullptr;
  ggml_backend_buffer_type_t buft = cpu_repack_buffer_type();
  const int64_t id = gguf_find_tensor(gguf, src->name);
  // The stored type must equal the tensor's, because repack_from_file copies bytes without
  // converting them.
  if (buft == nullptr || id < 0 || gguf_get_tensor_type(gguf, id) != src->type || !repack_accepts(buft, src))
    return nullptr;
  if (storage.twin_ctx == nullptr) {
    ggml_init_params ip{ggml_tensor_overhead() * kMaxTwins, nullptr, true};
    storage.twin_ctx = ggml_init(ip);
  }
  // The twins' context has headers for kMaxTwins tensors. Once that many buffers exist, the call
  // gives null with status 0 instead of adding another.
  if (storage.twin_ctx == nullptr || storage.twin_buffers.size() >= size_t(kMaxTwins)) return nullptr;
  ggml_tensor *t = ggml_new_tensor_2d(storage.twin_ctx, src->type, src->ne[0], src->ne[1]);
  ggml_set_name(t, src->name);
  const size_t size = ggml_nbytes(t);
  ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, size);
  if (buffer == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: repacked copy of \"%s\" (%.1f MiB) — out of memory.", owner, src->name,
               static_cast<double>(size) * kMiB);
    *status = 7;
    return nullptr;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  prefer_huge_pages(buffer);
  // Stored before the steps that can still fail, so free_weight_storage releases the buffer in
  // those cases too.
  storage.twin_buffers.push_back(buffer);
  if (ggml_backend_tensor_alloc(buffer, t, ggml_backend_buffer_get_base(buffer)) != GGML_STATUS_SUCCESS) {
    engine_log(SONARO_LOG_ERROR, "%s: the repacked buffer rejected a copy of \"%s\"", owner, src->name);
    *status = 7;
    return nullptr;
  }
  uint64_t offset = 0;
  const FileRead read = file_reader(file.path, owner);
  const int filled = read && stored_offset(gguf, id, &offset) ? repack_from_file({{t, offset}}, read, 0, owner) : 4;
  // Statuses other than 7 are reported as 4, including a file that could not be reopened.
  if (filled != 0) {
    engine_log(SONARO_LOG_ERROR, "%s: reading tensor \"%s\" for its repacked copy failed", owner, src->name);
    *status = filled == 7 ? 7 : 4;
    return nullptr;
  }
  engine_log(SONARO_LOG_INFO, "%s: \"%s\" (%.1f MiB) also repacked in %s for its products", owner, src->name,
             static_cast<double>(size) * kMiB, ggml_backend_buffer_name(buffer));
  return t;
}

// Reads one F32 tensor from the file into a plain vector, without using the placed weights. The
// vector is emptied first and filled only on full success. An absent tensor has its own result and
// no log line, so optional tensors can be asked for; an expected count of 0 accepts any length.
int read_f32_tensor(gguf_context *gguf, const ModelFile &file, const char *name, size_t expected_count,
                    const char *owner, std::vector<float> &out) {
  out.clear();
  const int64_t id = (gguf != nullptr && name != nullptr) ? gguf_find_tensor(gguf, name) : -1;
  if (id < 0) return kReadF32Absent;
  const ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", owner, name, static_cast<int>(type),
               static_cast<int>(GGML_TYPE_F32));
    return kReadF32NotF32;
  }
  const size_t size = gguf_get_tensor_size(gguf, id);
  if (size == 0 || size % sizeof(float) != 0) {
    engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", owner, name, size,
               sizeof(float));
    return kReadF32BadSize;
  }
  const size_t count = size / sizeof(float);
  if (expected_count != 0 && count != expected_count) {
    engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", owner, name, count, expected_count);
    return kReadF32BadSize;
  }
  File f(os::fopen_utf8(file.path.c_str(), "rb"));
  if (!f) {
    engine_log(SONARO_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", owner, file.path.c_str(), name);
    return kReadF32FileError;
  }
  uint64_t offset = 0;
  if (!stored_offset(gguf, id, &offset) || !seek_to(f.get(), offset)) {
    engine_log(SONARO_LOG_ERROR, "%s: seek failed for tensor \"%s\"", owner, name);
    return kReadF32FileError;
  }
  // Never size the vector beyond what the file can hold.
  const uint64_t file_size = file_size_of(file.path);
  // A 4000-byte tensor at offset 9000 of a 10000-byte file gets room for 1000 bytes only, and the
  // comparison with the full size below then reports a short read.
  const size_t available = offset < file_size ? static_cast<size_t>(std::min<uint64_t>(file_size - offset, size)) : 0;
  std::vector<float> values(available / sizeof(float));
  const size_t got = available >= sizeof(float) ? std::fread(values.data(), 1, values.size() * sizeof(float), f.get()) : 0;
  if (got != size) {
    engine_log(SONARO_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", owner, name, got, size);
    return kReadF32FileError;
  }
  out = std::move(values);
  return kReadF32Ok;
}

// Gives the CPU backend F32 copies of the listed weights and points each slot at its copy. On
// success the caller owns the context and the buffer and must keep both while the slots are in
// use. A return of 0 may also mean that nothing was done (another device, an empty list), and the
// two outputs are then left as they were.
int promote_conv_pw_f32(const DevicePlan &plan, const std::vector<std::pair<ggml_tensor **, ggml_tensor *>> &list,
                        const char *owner, ggml_context **ctx_out, ggml_backend_buffer_t *buffer_out,
                        const WeightStorage *storage, const char *what) {
  if (plan.primary_kind != kDeviceCpu || plan.primary == nullptr || list.empty()) return 0;
  // Holds one header per list entry; the data goes into the backend buffer allocated below.
  ggml_init_params ip{ggml_tensor_overhead() * list.size() + 256, nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  if (ctx == nullptr) return 7;
  std::vector<ggml_tensor *> made;
  // The copies are all declared before the one allocation that serves them, and no slot is changed
  // until that has succeeded, so the early returns leave the model's pointers as they were.
  for (const auto &[slot, src] : list) {
    (void)slot;
    ggml_tensor *t = src ? ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(src), src->ne) : nullptr;
    if (t == nullptr) {
      ggml_free(ctx);
      return 7;
    }
    ggml_set_name(t, src->name);
    made.push_back(t);
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
  if (buffer == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", owner);
    ggml_free(ctx);
    return 7;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_to_float_t to_float = ggml_get_type_traits(GGML_TYPE_F16)->to_float;
  if (to_float == nullptr) {
    engine_log(SONARO_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", owner);
    free_buffer_contained(buffer);
    ggml_free(ctx);
    return 0;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    ggml_tensor *src = list[i].second;
    // Weights of another type than F16 use their own widening function; those already in F32 are
    // copied unchanged.
    const ggml_to_float_t widen = src->type == GGML_TYPE_F16 ? to_float : ggml_get_type_traits(src->type)->to_float;
    std::vector<uint8_t> raw(ggml_nbytes(src));
    std::vector<float> values(static_cast<size_t>(ggml_nelements(src)));
    ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
    if (src->type == GGML_TYPE_F32)
      std::memcpy(values.data(), raw.data(), raw.size());
    else if (widen != nullptr)
      widen(raw.data(), values.data(), ggml_nelements(src));
    // The slot is switched only after its copy holds the values.
    ggml_backend_tensor_set(made[i], values.data(), 0, values.size() * sizeof(float));
    *list[i].first = made[i];
    // The values have been read out by now, so the source's mapped pages can be let go; a source
    // outside the mapping is not touched.
    if (storage != nullptr) storage->release_pages(src);
  }
  *ctx_out = ctx;
  *buffer_out = buffer;
  engine_log(SONARO_LOG_INFO, "%s: promoted %zu %s weights from F16 → F32 for CPU backend", owner, list.size(),
             what != nullptr ? what : "conv pointwise");
  return 0;
}

}  // namespace sonaro::load_common
