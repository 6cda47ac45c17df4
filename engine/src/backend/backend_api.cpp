// The backend and device functions of the interface.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "api/guard.h"
#include "api/records.h"
#include "backend/backends.h"
#include "core/handles.h"
#include "core/log.h"
#include "os/os.h"
#include "sonaro.h"

using sonaro::api::guard_status;
using sonaro::api::guard_value;

namespace {

// Checks the argument, scans the directory unless its canonical path was scanned before, then
// demands at least one usable device. A repeated call therefore skips the loading but still
// returns SONARO_ERR_BACKEND when no device is registered.
sonaro_status scan_directory(const char *dir) {
  namespace fs = std::filesystem;
  sonaro::ensure_timer_initialised();
  if (dir == nullptr || dir[0] == '\0') return SONARO_ERR_INVALID_ARGUMENT;
  std::error_code ec;
  const fs::path path = sonaro::os::path_from_utf8(dir);
  if (!fs::is_directory(path, ec)) {
    sonaro::engine_log(SONARO_LOG_ERROR, "sonaro_init_backends: %s is not an existing directory", dir);
    return SONARO_ERR_FILE_NOT_FOUND;
  }
  static std::mutex scan_mutex;
  // Keyed by canonical path, so two spellings of one directory, such as "mods" and "./mods", count
  // once. Entries last for the life of the process, and a directory whose scan found nothing is
  // not searched again either.
  static std::set<std::string> scanned;
  // Held through the scan and the device check below, so a second thread naming the same directory
  // waits until its modules are loaded instead of finding the key there and the devices still
  // absent.
  std::lock_guard<std::mutex> lock(scan_mutex);
  const fs::path canonical = fs::canonical(path, ec);
  // canonical can fail even after is_directory succeeded; the text as given then serves as both
  // the key and the path to scan.
  const std::string key = ec ? std::string(dir) : sonaro::os::path_to_utf8(canonical);
  if (scanned.insert(key).second) {
    sonaro::scan_backend_directory(key);
    const std::vector<ggml_backend_dev_t> devices = sonaro::registered_devices();
    char names[256] = "";
    size_t len = 0;
    for (ggml_backend_dev_t dev : devices) {
      const char *name = ggml_backend_dev_name(dev);
      if (name == nullptr) name = "?";
      const size_t need = (len > 0 ? 2 : 0) + std::strlen(name);
      // Stops at the first name that would not fit whole with its terminator, so snprintf never
      // truncates and len stays the true length. After "CUDA0" len is 5; "CPU" then needs 2 + 3,
      // giving 10. The count in the summary still covers the devices left out here.
      if (len + need >= sizeof names) break;
      len += static_cast<size_t>(std::snprintf(names + len, sizeof names - len, "%s%s", len > 0 ? ", " : "", name));
    }
    char summary[512];
    std::snprintf(summary, sizeof summary, "sonaro_init_backends: %zu compute device(s) registered after scanning %s: %s",
                  devices.size(), dir, len > 0 ? names : "(none)");
    sonaro::engine_log_callback_only(SONARO_LOG_INFO, summary);
  }
  if (sonaro::registered_devices().empty()) {
    sonaro::engine_log(SONARO_LOG_ERROR,
                       "sonaro_init_backends: no compute devices registered after loading %s (no usable ggml backend "
                       "modules found there, and no backends are compiled in)",
                       dir);
    return SONARO_ERR_BACKEND;
  }
  return SONARO_OK;
}

}  // namespace

extern "C" {

// Loads nothing and touches neither ggml's registry nor the allowed-backend mask, so this call
// does not stop sonaro_init_backends_ex from setting a mask later.
SONARO_API sonaro_status sonaro_init_backends_default(void) {
  return guard_status("sonaro_init_backends_default", [] {
    sonaro::ensure_timer_initialised();
    return SONARO_OK;
  });
}

SONARO_API sonaro_status sonaro_init_backends(const char *dir) {
  return guard_status("sonaro_init_backends", [&] { return scan_directory(dir); });
}

// The mask has to be set before the scan and the device query, because either of them fixes it.
// Null params take the defaults, and a null backend_dir skips the scan, leaving the devices that
// are built in or were registered earlier.
SONARO_API sonaro_status sonaro_init_backends_ex(const sonaro_backend_init_params *params) {
  return guard_status("sonaro_init_backends_ex", [&]() -> sonaro_status {
    sonaro::ensure_timer_initialised();
    if (params != nullptr && params->struct_size < 20) return SONARO_ERR_STRUCT_SIZE;
    const sonaro_backend_init_params p = sonaro::api::copy_params(params, sonaro_backend_init_params_default);
    // Nonzero means the mask was fixed earlier and this one would change its effect; the call then
    // ends before anything is scanned.
    if (const int status = sonaro::set_caller_backend_mask(p.allowed_mask); status != 0) return status;
    if (p.backend_dir != nullptr) {
      const sonaro_status status = scan_directory(p.backend_dir);
      if (status != SONARO_OK) return status;
    }
    if (sonaro::registered_devices().empty()) {
      sonaro::engine_log(SONARO_LOG_ERROR,
                         "sonaro_init_backends_ex: no compute devices registered (allowed-backend mask 0x%08x)",
                         sonaro::effective_backend_mask());
      return SONARO_ERR_BACKEND;
    }
    return SONARO_OK;
  });
}

// Reading the mask does not fix it, so a later sonaro_init_backends_ex may still change the
// answer. The fallback is the CPU family because no mask can exclude it.
SONARO_API uint32_t sonaro_allowed_backends(void) {
  return guard_value<uint32_t>("sonaro_allowed_backends", SONARO_BACKEND_FAMILY_CPU,
                               [] { return sonaro::effective_backend_mask(); });
}

SONARO_API bool sonaro_backend_available(int32_t request) {
  return guard_value<bool>("sonaro_backend_available", false, [&] {
    const std::vector<ggml_backend_dev_t> devices = sonaro::registered_devices();
    if (request == 0) return !devices.empty();
    // Indexed by the request value, which is why the range check must come before the lookup.
    // Requests 1 and 4 both look for a CPU device; request 5, for example, looks for kDeviceCuda.
    static const int32_t kinds[] = {0, sonaro::kDeviceCpu, sonaro::kDeviceMetal, sonaro::kDeviceVulkan,
                                    sonaro::kDeviceCpu, sonaro::kDeviceCuda, sonaro::kDeviceRocm};
    if (request < 1 || request > 6) return false;
    for (ggml_backend_dev_t dev : devices)
      if (sonaro::device_kind_of(dev) == kinds[request]) return true;
    return false;
  });
}

SONARO_API int32_t sonaro_device_count(void) {
  return guard_value<int32_t>("sonaro_device_count", 0,
                              [] { return static_cast<int32_t>(sonaro::registered_devices().size()); });
}

// The index counts in the mask-filtered list, rebuilt at each call, and not in ggml's own
// registry. An index out of range gives null.
SONARO_API sonaro_device *sonaro_device_get(int32_t index) {
  return guard_value<sonaro_device *>("sonaro_device_get", nullptr, [&]() -> sonaro_device * {
    const std::vector<ggml_backend_dev_t> devices = sonaro::registered_devices();
    if (index < 0 || static_cast<size_t>(index) >= devices.size()) return nullptr;
    return sonaro::to_sonaro_device(devices[static_cast<size_t>(index)]);
  });
}

SONARO_API sonaro_status sonaro_device_get_info(const sonaro_device *device, sonaro_device_info *info) {
  return guard_status("sonaro_device_get_info", [&]() -> sonaro_status {
    if (info == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
    if (info->struct_size < 32) return SONARO_ERR_STRUCT_SIZE;
    ggml_backend_dev_t dev = sonaro::to_ggml_device(const_cast<sonaro_device *>(device));
    // The handle is compared with the registered devices before ggml is asked about it, so an
    // unknown or masked-out pointer is rejected without being dereferenced here.
    if (dev == nullptr || !sonaro::device_registered(dev)) return SONARO_ERR_INVALID_ARGUMENT;
    ggml_backend_dev_props props;
    std::memset(&props, 0, sizeof props);
    ggml_backend_dev_get_props(dev, &props);
    sonaro_device_info local = sonaro::api::blank_out_record(*info);
    const int32_t kind = sonaro::device_kind_of(dev);
    const char *name = ggml_backend_dev_name(dev);
    if (name == nullptr || name[0] == '\0') name = props.name;
    // Last resort after the device name and the props name were both null or empty, so the caller
    // gets a printable name in each case.
    if (name == nullptr || name[0] == '\0') name = sonaro::backend_kind_name(kind);
    const char *description = ggml_backend_dev_description(dev);
    if (description == nullptr) description = props.description ? props.description : "";
    local.name = name;
    local.description = description;
    local.kind_name = sonaro::backend_kind_name(kind);
    local.device_id = props.device_id;
    local.memory_total = props.memory_total;
    local.memory_free = props.memory_free;
    const int type = static_cast<int>(props.type);
    // Type values outside 0 to 3 are reported as 1, which keeps the field within the range 0 to 3.
    local.device_type = (type >= 0 && type <= 3) ? type : 1;
    local.reserved = 0;
    sonaro::api::store_out_record(info, local);
    return SONARO_OK;
  });
}

}  // extern "C"
