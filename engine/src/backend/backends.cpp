/*
 * Keeps the process-wide mask of allowed backend families, loads ggml backend modules under it,
 * and turns a model's backend request into an ordered list of initialised backends. The mask and
 * its fixed flag share one atomic word, which the first registration decision freezes; the
 * environment's mask is parsed once and combined with it at each read. Device queries pass through
 * registered_devices, which makes that first decision itself, so a caller's mask must be set
 * before any device is listed. plan_model_devices builds on those queries: it picks a primary,
 * adds accelerators and puts the CPU backend last. Device initialisation turns exceptions into
 * null results, so one failing driver does not end the search.
 */
#include "backend/backends.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/log.h"
#include "core/teardown.h"
#include "sonaro.h"
#include "config/switches.h"
#include "os/os.h"

namespace sonaro {

namespace {

// Lies just above the 32 mask bits, so the mask and the flag can be read and swapped in one atomic
// step and no thread sees one without the other.
constexpr uint64_t kFixedFlag = uint64_t{1} << 32;

// Low 32 bits: the caller's mask; bit 32: fixed by the first registration decision.
std::atomic<uint64_t> g_allowed{kFamilyAll};

bool equals_ignoring_case(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  // The loop ends when either string ends; the two are equal only if both ended together. "cud"
  // against "cuda" stops at a terminator and an 'a', giving false.
  return *a == *b;
}

struct FamilyName {
  const char *name;
  uint32_t bits;
};
// Names accepted in SONARO_BACKENDS. The order also decides the order of names in
// allowed_family_names.
constexpr FamilyName kListNames[] = {
    {"cpu", kFamilyCpu},   {"metal", kFamilyMetal}, {"vulkan", kFamilyVulkan}, {"cuda", kFamilyCuda},
    {"rocm", kFamilyRocm}, {"other", kFamilyOther}, {"all", kFamilyAll},
};
// Registry and module family names, several of which share one bit: "blas" and "zendnn" count as
// CPU, so no mask can exclude them. A name not listed here falls to kFamilyOther.
constexpr FamilyName kRegistryNames[] = {
    {"cpu", kFamilyCpu},   {"blas", kFamilyCpu},   {"zendnn", kFamilyCpu}, {"metal", kFamilyMetal},
    {"vulkan", kFamilyVulkan}, {"cuda", kFamilyCuda}, {"hip", kFamilyRocm},
};

// Both masks must allow a family, and the CPU bit is then forced on. With 0x8 from the environment
// and 0x4 from the caller the intersection is 0, so the result is 0x1. The cast drops the fixed
// flag.
uint32_t effective_of(uint64_t word) { return (parse_backends_env() & static_cast<uint32_t>(word)) | kFamilyCpu; }

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

uint32_t backend_family_of(const char *registry_name) {
  const char *name = registry_name ? registry_name : "";
  for (const FamilyName &f : kRegistryNames)
    if (equals_ignoring_case(name, f.name)) return f.bits;
  return kFamilyOther;
}

// Splits at each separator and skips the empty pieces that adjoining separators leave. "CPU, cuda"
// gives "CPU", "" and "cuda", hence 0x1 | 0x8 = 0x9. Text holding only separators or unknown names
// gives 0, unlike empty text, which allows everything; the CPU bit is added later by effective_of.
uint32_t parse_backend_list(const char *text, bool *unknown) {
  if (unknown) *unknown = false;
  if (text == nullptr || text[0] == '\0') return kFamilyAll;
  uint32_t mask = 0;
  const std::string s(text);
  size_t i = 0;
  while (i < s.size()) {
    const size_t end = s.find_first_of(", \t", i);
    const std::string piece = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? s.size() : end + 1;
    if (piece.empty()) continue;
    bool known = false;
    for (const FamilyName &f : kListNames) {
      if (equals_ignoring_case(piece.c_str(), f.name)) {
        mask |= f.bits;
        known = true;
      }
    }
    if (!known && unknown) *unknown = true;
  }
  return mask;
}

std::string allowed_family_names(uint32_t mask) {
  mask |= kFamilyCpu;
  if (mask == kFamilyAll) return "all";
  std::string out;
  for (const FamilyName &f : kListNames) {
    // "all" shares bits with every nonzero mask, so it has to be skipped here; the full mask was
    // already answered above. Mask 0x8 becomes 0x9 and prints "cpu,cuda".
    if (f.bits == kFamilyAll || (mask & f.bits) == 0) continue;
    if (!out.empty()) out += ",";
    out += f.name;
  }
  return out;
}

uint32_t parse_backends_env() {
  static std::once_flag once;
  static uint32_t mask = kFamilyAll;
  // The parse and its error message happen once, and threads arriving meanwhile wait for the
  // result. An unknown name implies a non-null text, so printing text is valid here.
  std::call_once(once, [] {
    const char *text = env_value("SONARO_BACKENDS");
    bool unknown = false;
    mask = parse_backend_list(text, &unknown);
    if (unknown)
      engine_log(SONARO_LOG_ERROR,
                 "SONARO_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, "
                 "vulkan, cuda, rocm, other, all)",
                 text, allowed_family_names(mask).c_str());
  });
  return mask;
}

uint32_t caller_backend_mask() { return static_cast<uint32_t>(g_allowed.load()); }
bool backend_mask_fixed() { return (g_allowed.load() & kFixedFlag) != 0; }
uint32_t effective_backend_mask() { return effective_of(g_allowed.load()); }

// Retries until the swap succeeds or the flag is found set. A failed swap reloads old, so a
// registration that fixes the mask in between is noticed on the next round.
int set_caller_backend_mask(uint32_t mask) {
  uint64_t old = g_allowed.load();
  for (;;) {
    if (old & kFixedFlag) {
      const uint32_t before = effective_of(old);
      const uint32_t after = (parse_backends_env() & mask) | kFamilyCpu;
      // Effective masks are compared, not the raw ones. If the environment allows only CPU,
      // changing the caller's mask from 0x4 to 0x8 leaves 0x1 both times and counts as success.
      if (before == after) return 0;
      engine_log(SONARO_LOG_ERROR,
                 "sonaro_init_backends_ex: allowed-backend mask is already fixed at 0x%08x (backends were registered "
                 "earlier in this process); cannot change it to 0x%08x",
                 before, after);
      return 8;
    }
    // The 32-bit mask widens with bit 32 clear, so storing it leaves the mask open to further
    // changes.
    if (g_allowed.compare_exchange_weak(old, mask)) return 0;
  }
}

bool backend_registration_filter(const char *registry_name) {
  uint64_t old = g_allowed.load();
  // Sets the flag without changing the mask bits. The loop ends once this thread or another has
  // set it, and in both cases the low half of old is the mask that was fixed, so the decision
  // below agrees with later ones.
  while (!(old & kFixedFlag) && !g_allowed.compare_exchange_weak(old, old | kFixedFlag)) {
  }
  const bool allowed = (effective_of(old) & backend_family_of(registry_name)) != 0;
  if (!allowed) {
    char note[160];
    std::snprintf(note, sizeof note, "backend '%s' not registered: excluded by allowed-backend mask",
                  registry_name ? registry_name : "(null)");
    engine_log_callback_only(SONARO_LOG_DEBUG, note);
  }
  return allowed;
}

void ensure_timer_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_time_init(); });
}

// The filter's answer for "cpu" is ignored because CPU is always allowed; the call is made to fix
// the mask before ggml's registry comes into being. The list is built anew each time, so devices
// of modules loaded later appear in it.
std::vector<ggml_backend_dev_t> registered_devices() {
  static std::once_flag once;
  std::call_once(once, [] {
    // ggml builds its registry, with the built-in CPU backend, at its first use.
    backend_registration_filter("cpu");
    (void)ggml_backend_dev_count();
  });
  const uint32_t allowed = effective_backend_mask();
  std::vector<ggml_backend_dev_t> out;
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    // A device without a registry is treated as family other, so it is listed only when the mask
    // has that bit.
    if (allowed & backend_family_of(reg ? ggml_backend_reg_name(reg) : nullptr)) out.push_back(dev);
  }
  return out;
}

// Compares pointers only, so a stale or foreign handle can be tested without reading through it.
// Devices excluded by the mask count as unregistered.
bool device_registered(ggml_backend_dev_t dev) {
  if (dev == nullptr) return false;
  for (ggml_backend_dev_t d : registered_devices())
    if (d == dev) return true;
  return false;
}

namespace {

// ggml's family order for a directory scan.
constexpr const char *kScanFamilies[] = {"blas", "zendnn", "cann",   "cuda", "hip",      "metal",    "rpc", "sycl",
                                         "vulkan", "virtgpu", "opencl", "hexagon", "musa", "openvino", "cpu"};

// The best module of one family in the directory: the variants named
// <prefix><family>-*<ext> ranked by their ggml_backend_score, else <prefix><family><ext>.
void load_family(const std::filesystem::path &dir, const char *family) {
  namespace fs = std::filesystem;
  // The trailing dash keeps the plain module of the family out of the variant search; that file is
  // only the fallback at the end.
  const std::string variant_prefix = std::string(os::kModulePrefix) + family + "-";
  // Starting at 0 with a strict comparison means a variant scoring 0 or less is never chosen.
  // Scores 0, 3 and 3 select the first 3 met in directory order.
  int best_score = 0;
  fs::path best;
  std::error_code ec;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    // A separate error code, so that one unreadable entry is merely skipped; a failure in ec would
    // end the whole loop.
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const std::string file = os::path_to_utf8(it->path().filename());
    if (file.rfind(variant_prefix, 0) != 0 || os::path_to_utf8(it->path().extension()) != os::kModuleExtension)
      continue;
    // Opened only to ask for the score and closed again before the next candidate. The winner is
    // opened afresh by ggml_backend_load; a module that cannot be opened or lacks the score symbol
    // is passed over.
    void *handle = os::open_module(it->path());
    if (handle == nullptr) continue;
    using ScoreFn = int (*)();
    if (auto score = reinterpret_cast<ScoreFn>(os::module_symbol(handle, "ggml_backend_score"))) {
      const int s = score();
      if (s > best_score) {
        best_score = s;
        best = it->path();
      }
    }
    os::close_module(handle);
  }
  // ggml's loader takes UTF-8 paths.
  if (best_score > 0) {
    ggml_backend_load(os::path_to_utf8(best).c_str());
    return;
  }
  // Reached when no variant scored above 0, which includes a directory that could not be read. A
  // missing plain module is no error, since a directory need not hold every family.
  const fs::path plain = dir / os::path_from_utf8(std::string(os::kModulePrefix) + family + os::kModuleExtension);
  if (fs::is_regular_file(plain, ec)) ggml_backend_load(os::path_to_utf8(plain).c_str());
}

}  // namespace

// The filter is asked before each family, so modules of an excluded family are not even opened for
// scoring. With a mask of CPU and CUDA only "blas", "zendnn", "cuda" and "cpu" are tried.
void scan_backend_directory(const std::string &dir) {
  (void)registered_devices();  // the built-in registry comes first
  const std::filesystem::path path = os::path_from_utf8(dir);
  for (const char *family : kScanFamilies)
    if (backend_registration_filter(family)) load_family(path, family);
  const char *external = os::getenv_utf8("GGML_BACKEND_PATH");
  // "external" is in no name table and so falls under family other, whatever backend the module
  // really holds.
  if (external != nullptr && external[0] != '\0' && backend_registration_filter("external")) ggml_backend_load(external);
}

// The type decides first, and the registry name only tells GPUs apart. Matching is by
// case-sensitive prefix, so a name with a suffix still matches, and a GPU with an unfamiliar name
// becomes kDeviceGpu instead of unknown.
int32_t device_kind_from(enum ggml_backend_dev_type type, const char *registry_name) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU:
      return kDeviceCpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL:
      return kDeviceAccel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
      if (registry_name == nullptr) return kDeviceGpu;
      if (starts_with(registry_name, "MTL") || starts_with(registry_name, "Metal")) return kDeviceMetal;
      if (starts_with(registry_name, "Vulkan")) return kDeviceVulkan;
      if (starts_with(registry_name, "CUDA")) return kDeviceCuda;
      if (starts_with(registry_name, "ROCm")) return kDeviceRocm;
      if (starts_with(registry_name, "SYCL")) return kDeviceSycl;
      return kDeviceGpu;
    default:
      return kDeviceUnknown;
  }
}

int32_t device_kind_of(ggml_backend_dev_t dev) {
  if (dev == nullptr) return kDeviceUnknown;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  return device_kind_from(ggml_backend_dev_type(dev), reg ? ggml_backend_reg_name(reg) : nullptr);
}

const char *backend_kind_name(int32_t kind) {
  // Indexed by DeviceKind, so the order must follow that enum; a kind added after kDeviceGpu needs
  // an entry here and a new upper bound below.
  static const char *const names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
  return (kind >= 0 && kind <= kDeviceGpu) ? names[kind] : "unknown";
}

// The members already hold their default values, so the clear() inside the assignment finds
// nothing to free.
DevicePlan::DevicePlan(DevicePlan &&other) noexcept { *this = std::move(other); }

DevicePlan &DevicePlan::operator=(DevicePlan &&other) noexcept {
  if (this != &other) {
    // Frees the backends held so far before taking over the others, which would otherwise leak.
    // The source gives up its list, so its destructor does not free them a second time.
    clear();
    request = other.request;
    primary = other.primary;
    primary_kind = other.primary_kind;
    backends = std::move(other.backends);
    other.primary = nullptr;
    other.primary_kind = kDeviceUnknown;
    other.backends.clear();
  }
  return *this;
}

void DevicePlan::clear() {
  // The primary is one of the list entries and is freed with them; freeing it separately would
  // free it twice.
  for (auto it = backends.rbegin(); it != backends.rend(); ++it) free_backend_contained(*it);
  backends.clear();
  primary = nullptr;
  primary_kind = kDeviceUnknown;
  request = 0;
}

bool metal_test_switch_matches(const char *device_name) {
  const char *v = env_value("SONARO_TEST_METAL_NO_SIMDGROUP_MM");
  if (v == nullptr) return false;
  return std::strcmp(v, "*") == 0 || (device_name != nullptr && std::strstr(device_name, v) != nullptr);
}

// Gives null both for a failed and for a throwing initialisation, so callers need a single check.
// On success the caller owns the backend and must free it or place it in a plan.
ggml_backend_t init_device_contained(ggml_backend_dev_t dev, const char *owner) {
  const char *name = dev ? ggml_backend_dev_name(dev) : nullptr;
  if (name == nullptr) name = "?";
  try {
    const char *fault = env_value("SONARO_TEST_DEV_INIT_THROW");
    // The fault is raised inside the try block, so it takes the same path as an exception from a
    // real driver. "*" hits every device, other text the devices whose name contains it.
    if (fault != nullptr && (std::strcmp(fault, "*") == 0 || std::strstr(name, fault) != nullptr))
      throw std::runtime_error("SONARO_TEST_DEV_INIT_THROW fault injection");
    return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
  } catch (const std::exception &e) {
    engine_log(SONARO_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", owner, name, e.what());
  } catch (...) {
    engine_log(SONARO_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", owner, name);
  }
  return nullptr;
}

// One pass per type puts discrete GPUs before integrated ones while keeping registry order within
// each group. Registry order iGPU, GPU-A, GPU-B becomes GPU-A, GPU-B, iGPU.
std::vector<ggml_backend_dev_t> order_gpu_devices() {
  std::vector<ggml_backend_dev_t> all = registered_devices(), out;
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU})
    for (ggml_backend_dev_t d : all)
      if (ggml_backend_dev_type(d) == type) out.push_back(d);
  return out;
}

namespace {

const char *dev_name_or(ggml_backend_dev_t dev, const char *fallback) {
  const char *n = dev ? ggml_backend_dev_name(dev) : nullptr;
  return n ? n : fallback;
}

void warn_weak_metal(const char *owner, const char *name) {
  engine_log(SONARO_LOG_WARN,
             "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
             "incorrect and very slow",
             owner, name);
}

}  // namespace

// Takes the first device in that order that matches and initialises, so a failing GPU gives way to
// the next. kDeviceGpu accepts any kind. The caller owns the result; null means nothing was
// usable, and kind_out is then left unchanged.
ggml_backend_t pick_best_device(int32_t wanted_kind, const char *owner, int32_t *kind_out) {
  for (ggml_backend_dev_t dev : order_gpu_devices()) {
    const int32_t kind = device_kind_of(dev);
    if (wanted_kind != kDeviceGpu && kind != wanted_kind) continue;
    ggml_backend_t backend = init_device_contained(dev, owner);
    if (backend == nullptr) continue;
    const bool weak_metal = kind == kDeviceMetal && metal_test_switch_matches(dev_name_or(dev, nullptr));
    // Such a device is passed over only when any GPU would do. A caller who asked for Metal by
    // name still gets it, with a warning.
    if (weak_metal && wanted_kind == kDeviceGpu) {
      engine_log(SONARO_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                 owner, dev_name_or(dev, "?"));
      // The backend was already initialised and is not yet in any plan, so it must be freed here
      // before moving on.
      free_backend_contained(backend);
      continue;
    }
    if (weak_metal) warn_weak_metal(owner, dev_name_or(dev, "?"));
    engine_log(SONARO_LOG_INFO, "%s: using %s backend: %s", owner, backend_kind_name(kind), dev_name_or(dev, "?"));
    if (kind_out) *kind_out = kind;
    return backend;
  }
  return nullptr;
}

// Accelerators are optional: one that fails to initialise is left out without failing the plan.
// Whoever owns the list owns the added backends.
void add_accel_backends(std::vector<ggml_backend_t> &list, const char *owner) {
  for (ggml_backend_dev_t dev : registered_devices()) {
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    if (ggml_backend_t b = init_device_contained(dev, owner)) {
      engine_log(SONARO_LOG_INFO, "%s: using accel backend: %s", owner, dev_name_or(dev, "?"));
      list.push_back(b);
    }
  }
}

namespace {

// The device kind a request needs of an explicitly given device (0: none).
int32_t required_kind(int32_t request) {
  // Request 0 accepts any device and request 4 needs the CPU like request 1. The index is not
  // checked here; plan_model_devices has rejected values outside 0 to 6 beforehand.
  static const int32_t kinds[] = {kDeviceUnknown, kDeviceCpu, kDeviceMetal, kDeviceVulkan,
                                  kDeviceCpu,     kDeviceCuda, kDeviceRocm};
  return kinds[request];
}

ggml_backend_t init_cpu_backend(const char *owner) {
  ggml_backend_t cpu = nullptr;
  try {
    cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  } catch (...) {
    // An exception is treated like a null result, so both end in the same error message and null
    // return.
    cpu = nullptr;
  }
  if (cpu == nullptr) engine_log(SONARO_LOG_ERROR, "%s: failed to initialize CPU backend", owner);
  return cpu;
}

// The primary is already first in the list: accelerators, then the CPU backend.
int finish_with_cpu(DevicePlan &plan, const char *owner) {
  add_accel_backends(plan.backends, owner);
  ggml_backend_t cpu = init_cpu_backend(owner);
  if (cpu == nullptr) {
    // Frees the primary and accelerators already in the list, so a failed plan owns nothing. This
    // works only if the primary was put in the list before the call.
    plan.clear();
    return 8;
  }
  plan.backends.push_back(cpu);
  return 0;
}

}  // namespace

// An explicit device is validated against the request and then used; without one the request alone
// selects the primary. Whatever the plan held before is freed first, even if the request turns out
// to be invalid.
int plan_model_devices(int32_t request, ggml_backend_dev_t device, const char *owner, DevicePlan &plan) {
  plan.clear();
  // The cast turns negative values into large ones, so one comparison rejects both ends: -1
  // becomes 4294967295.
  if (static_cast<uint32_t>(request) > 6) {
    engine_log(SONARO_LOG_ERROR, "%s: invalid sonaro_backend_request value %d", owner, request);
    return 1;
  }
  (void)registered_devices();
  plan.request = request;

  if (device != nullptr) {
    if (!device_registered(device)) {
      engine_log(SONARO_LOG_ERROR, "%s: device handle is not registered with this runtime", owner);
      return 1;
    }
    const char *name = dev_name_or(device, "?");
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
      engine_log(SONARO_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", owner, name);
      return 1;
    }
    const int32_t kind = device_kind_of(device);
    const int32_t need = required_kind(request);
    if (need != kDeviceUnknown && kind != need) {
      engine_log(SONARO_LOG_ERROR, "%s: selected %s device does not match requested %s backend", owner,
                 backend_kind_name(kind), backend_kind_name(need));
      return 1;
    }
    ggml_backend_t backend = init_device_contained(device, owner);
    if (backend == nullptr) {
      engine_log(SONARO_LOG_ERROR, "%s: failed to initialize selected device %s", owner, name);
      return 8;
    }
    engine_log(SONARO_LOG_INFO, "%s: using selected %s device: %s", owner, backend_kind_name(kind), name);
    if (kind == kDeviceMetal && metal_test_switch_matches(dev_name_or(device, nullptr))) warn_weak_metal(owner, name);
    plan.request = request;
    plan.primary = backend;
    plan.primary_kind = kind;
    if (kind == kDeviceCpu) {
      // Only request 4 adds accelerators to an explicit CPU device. They go in ahead of it because
      // the CPU backend must come last in the list.
      if (request == 4) add_accel_backends(plan.backends, owner);
      plan.backends.push_back(backend);
      return 0;
    }
    // The primary enters the list before the rest is added, which puts it first and lets
    // finish_with_cpu free it on failure.
    plan.backends.push_back(backend);
    const int status = finish_with_cpu(plan, owner);
    if (status == 0) plan.request = request;
    return status;
  }

  switch (request) {
    case 0: {
      int32_t kind = kDeviceUnknown;
      ggml_backend_t gpu = pick_best_device(kDeviceGpu, owner, &kind);
      if (gpu != nullptr) plan.backends.push_back(gpu);
      if (finish_with_cpu(plan, owner) != 0) return 8;
      plan.request = request;
      // Without a GPU the primary is the CPU backend, which finish_with_cpu has just appended.
      // That gives accelerators then CPU, with the primary at the end; with a GPU the primary is
      // at the front.
      plan.primary = gpu ? gpu : plan.backends.back();
      plan.primary_kind = gpu ? kind : kDeviceCpu;
      return 0;
    }
    case 1:
    case 4: {
      ggml_backend_t cpu = init_cpu_backend(owner);
      if (cpu == nullptr) return 8;
      engine_log(SONARO_LOG_INFO, "%s: using cpu backend (%s)", owner, request == 1 ? "strict" : "with accel");
      if (request == 4) add_accel_backends(plan.backends, owner);
      plan.backends.push_back(cpu);
      plan.primary = cpu;
      plan.primary_kind = kDeviceCpu;
      return 0;
    }
    default: {
      // Requests 2, 3, 5 and 6 arrive here, each naming one GPU family. There is no fallback to
      // CPU as primary: if no device of that kind initialises, the load fails.
      const int32_t want = required_kind(request);
      int32_t kind = kDeviceUnknown;
      ggml_backend_t backend = pick_best_device(want, owner, &kind);
      if (backend == nullptr) {
        engine_log(SONARO_LOG_ERROR, "%s: %s backend requested but not available", owner, backend_kind_name(want));
        return 8;
      }
      plan.primary = backend;
      plan.primary_kind = kind;
      plan.backends.push_back(backend);
      const int status = finish_with_cpu(plan, owner);
      if (status == 0) plan.request = request;
      return status;
    }
  }
}

}  // namespace sonaro
