/*
 * Writes chosen float tensors of a run to a directory, each as a raw data file and a JSON
 * description. Dumping stays off until dump_init finds a directory in the environment; while it is
 * off, the dump, stage and marking functions return at once. Both dump functions validate their
 * input and pass host memory to write_pair, which forms the file stem from the innermost pushed
 * stage and the name. Directory, flag and stage stack share one process-wide state, and problems
 * end as a line on standard error.
 */
#include "dump/dump.h"

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/log.h"
#include "os/os.h"
#include "ggml-backend.h"
#include "sonaro.h"

namespace sonaro {

namespace {

// Process-wide and unsynchronised: dumping assumes one run at a time.
struct DumpState {
  bool initialised = false;
  bool enabled = false;
  std::string dir;
  std::vector<std::string> stages;
};

DumpState &state() {
  static DumpState *s = new DumpState;  // lives until exit, also for late callers
  return *s;
}

// Longer messages are cut to 1023 bytes, because vsnprintf stops at the buffer size and still
// terminates the text.
void say(const char *format, ...) SONARO_PRINTF_FORMAT(1, 2);
void say(const char *format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  std::fprintf(stderr, "sonaro-debug: %s\n", line);
}

// Printing null through %s is undefined, so names that have not passed safe_component yet go
// through here.
const char *shown(const char *s) { return s != nullptr ? s : "(null)"; }

// A text that can safely end up in a file name inside the directory: no path
// separator, no control byte, and nothing the system does not take in a name.
bool safe_component(const char *s, bool allow_empty) {
  // Null is treated like an empty text, so a missing name is refused wherever allow_empty is
  // false.
  if (s == nullptr) return allow_empty;
  if (*s == '\0') return allow_empty;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
    if (*p == '/' || *p == '\\' || *p < 0x20 || !os::file_name_byte_allowed(*p)) return false;
  }
  return true;
}

// Quotes a text for JSON; s must not be null. Bytes of 0x80 and above are copied unchanged, so
// UTF-8 input stays UTF-8.
std::string json_string(const char *s) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", *p);
          out += esc;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out + "\"";
}

std::string number_or_null(double v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Nine significant digits are enough to read a float back exactly; 0.1f is written as
  // 0.100000001.
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// The two files of one dump; `who` is the function name used in the messages.
void write_pair(const char *who, const char *name, const char *stage, const int64_t *shape, int rank,
                const float *data, int64_t n_elem) {
  DumpState &s = state();
  const std::string prefix = s.stages.empty() ? std::string() : s.stages.back();
  // Checks the joined text, since that is what becomes the file name: stage "enc." and name "mel"
  // give enc.mel.f32 and enc.mel.json.
  if (!os::file_stem_allowed(prefix + name)) {
    say("%s: rejecting unsafe name \"%s\"", who, name);
    return;
  }
  const std::string stem = s.dir + "/" + prefix + name;
  const std::string bin = stem + ".f32";
  const std::string json = stem + ".json";
  bool opened = false;
  // The data goes first, and a failure returns before the JSON step, so this call never describes
  // data it could not store.
  if (!os::write_private_file(bin, data, static_cast<size_t>(n_elem) * sizeof(float), opened)) {
    if (!opened)
      say("%s(\"%s\"): cannot open %s for write", who, name, bin.c_str());
    else
      say("%s(\"%s\"): write failed for %s", who, name, bin.c_str());
    return;
  }
  const std::string text = dump_json_text(name, stage, shape, rank, data, n_elem);
  if (!os::write_private_file(json, text.data(), text.size(), opened)) {
    if (!opened)
      say("%s(\"%s\"): cannot open %s for write", who, name, json.c_str());
    else
      say("%s(\"%s\"): write failed for %s", who, name, json.c_str());
  }
}

// The innermost stage goes into file names: it must not lead out of the directory.
bool stage_prefix_safe(const char *who) {
  const DumpState &s = state();
  // Outer stages never reach a file name, so only the last one is checked. An empty stage passes
  // and simply adds no prefix.
  if (s.stages.empty() || safe_component(s.stages.back().c_str(), true)) return true;
  say("%s: rejecting unsafe stage \"%s\"", who, s.stages.back().c_str());
  return false;
}

}  // namespace

bool dump_init() {
  DumpState &s = state();
  if (s.initialised) return s.enabled;
  // Set before the lookup, so that "off" is remembered as well and later calls do not read the
  // environment again.
  s.initialised = true;
  const char *dir = os::getenv_utf8("SONARO_DUMP_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  s.dir = dir;
  s.enabled = true;
  std::fprintf(stderr, "sonaro-debug: dumping tensors to %s\n", dir);
  engine_log(SONARO_LOG_WARN,
             "SONARO_DUMP_DIR is set: intermediate tensors of every run, recordings of the user's voice among "
             "them, are being written to %s",
             dir);
  return true;
}

bool dump_enabled() { return state().enabled; }

// The pointer refers to the state's own string and must not be used after dump_reset_for_testing.
const char *dump_dir() { return state().enabled ? state().dir.c_str() : nullptr; }

void dump_reset_for_testing() {
  DumpState &s = state();
  s = DumpState{};
}

void dump_push_stage(const char *stage) {
  // A null stage pushes nothing and therefore needs no matching pop.
  if (!dump_enabled() || stage == nullptr) return;
  state().stages.emplace_back(stage);
}

void dump_pop_stage() {
  if (!dump_enabled() || state().stages.empty()) return;
  state().stages.pop_back();
}

void dump_mark_output(ggml_tensor *tensor) {
  if (!dump_enabled()) return;
  // ggml's graph allocator may reuse the memory of tensors that are not outputs. A view shares its
  // source's memory, so the whole view_src chain is marked; this has to happen before the graph is
  // allocated.
  for (ggml_tensor *t = tensor; t != nullptr; t = t->view_src) ggml_set_output(t);
}

std::string dump_json_text(const char *name, const char *stage, const int64_t *shape, int rank, const float *data,
                           int64_t n_elem) {
  // NaN stands for "no value yet": the first real number replaces it, and NaN elements never do.
  float lo = NAN, hi = NAN;
  double sum = 0.0;
  for (int64_t i = 0; i < n_elem; ++i) {
    const float v = data[i];
    if (std::isnan(lo) || v < lo) lo = std::isnan(v) ? lo : v;
    if (std::isnan(hi) || v > hi) hi = std::isnan(v) ? hi : v;
    // NaN is not skipped here, unlike in the bounds. The values 1, NaN, 3 give min 1, max 3 and a
    // mean of null.
    sum += static_cast<double>(v);
  }
  const double mean = n_elem > 0 ? sum / static_cast<double>(n_elem) : NAN;
  std::string out = "{\n";
  out += "  \"name\": " + json_string(name) + ",\n";
  if (stage != nullptr && *stage != '\0') out += "  \"stage\": " + json_string(stage) + ",\n";
  out += "  \"shape\": [";
  for (int i = 0; i < rank; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "],\n";
  out += "  \"dtype\": \"f32\",\n";
  out += "  \"layout\": \"row-major\",\n";
  out += "  \"min\": " + number_or_null(lo) + ",\n";
  out += "  \"max\": " + number_or_null(hi) + ",\n";
  out += "  \"mean\": " + number_or_null(mean) + ",\n";
  out += "  \"source\": { \"kind\": \"cpp\" }\n";
  out += "}\n";
  return out;
}

void dump_tensor(const char *name, const ggml_tensor *tensor, const char *stage) {
  if (!dump_enabled()) return;
  if (tensor == nullptr) {
    say("dump_tensor(\"%s\"): null tensor", shown(name));
    return;
  }
  // Past this check name is known to be non-null, so later messages print it directly.
  if (!safe_component(name, false)) {
    say("dump_tensor: rejecting unsafe name \"%s\"", shown(name));
    return;
  }
  if (!stage_prefix_safe("dump_tensor")) return;
  if (tensor->type != GGML_TYPE_F32) {
    say("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
    return;
  }
  const size_t bytes = ggml_nbytes(tensor);
  if (bytes == 0) {
    say("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (bytes % sizeof(float) != 0) {
    say("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
    return;
  }
  if (tensor->buffer == nullptr && tensor->data == nullptr) {
    say("dump_tensor(\"%s\"): tensor has no data", name);
    return;
  }
  float *host = static_cast<float *>(std::malloc(bytes));
  if (host == nullptr) {
    say("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
    return;
  }
  // Memory behind a backend buffer may be on a device and is fetched through the backend; without
  // a buffer, data is read as a plain host pointer.
  if (tensor->buffer != nullptr)
    ggml_backend_tensor_get(tensor, host, 0, bytes);
  else
    std::memcpy(host, tensor->data, bytes);
  // Trailing dimensions of size 1 are dropped while inner ones stay: ne {5, 1, 3, 1} has rank 3.
  int rank = 1;
  for (int d = 1; d < 4; ++d)
    if (tensor->ne[d] > 1) rank = d + 1;
  int64_t shape[4];
  // ne[0] varies fastest in ggml, whereas a row-major shape lists that dimension last, so the
  // order is reversed: ne {80, 100, 1, 1} becomes [100, 80].
  for (int i = 0; i < rank; ++i) shape[i] = tensor->ne[rank - 1 - i];
  write_pair("dump_tensor", name, stage, shape, rank, host, static_cast<int64_t>(bytes / sizeof(float)));
  std::free(host);
}

void dump_host_f32(const char *name, const float *data, int64_t n_elem, const int64_t *shape, int rank,
                   const char *stage) {
  if (!dump_enabled()) return;
  if (data == nullptr || n_elem <= 0) {
    say("dump_host_f32(\"%s\"): null data or zero elements", shown(name));
    return;
  }
  if (!safe_component(name, false)) {
    say("dump_host_f32: rejecting unsafe name \"%s\"", shown(name));
    return;
  }
  if (!stage_prefix_safe("dump_host_f32")) return;
  if (shape == nullptr || rank < 1) {
    say("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  long long product = 1;
  for (int i = 0; i < rank; ++i) {
    if (shape[i] < 1) {
      say("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
      return;
    }
    // After an overflow the product is -1, and further positive factors keep it negative. It can
    // then never equal n_elem, which is positive here, so the mismatch below rejects the shape.
    if (__builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) product = -1;
  }
  if (product != n_elem) {
    say("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product, static_cast<long long>(n_elem));
    return;
  }
  write_pair("dump_host_f32", name, stage, shape, rank, data, n_elem);
}

}  // namespace sonaro
