#pragma once

// Compute backends: which backend families may be registered in this process (the
// allowed-backend mask), our own scan of backend-module directories, the device
// queries, and the device plan of each model load.
//
// ggml offers no hook that refuses a registration as it happens, so the mask is kept
// by the engine itself: every place where the engine registers or loads backends asks
// backend_registration_filter first, and every device enumeration of the engine goes
// through registered_devices(), which drops devices of families the mask excludes.
// The built-in CPU backend is always allowed. The first registration decision fixes
// the mask for the life of the process.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace sonaro {

// Backend families and their mask bits.
constexpr uint32_t kFamilyCpu = 0x1;
constexpr uint32_t kFamilyMetal = 0x2;
constexpr uint32_t kFamilyVulkan = 0x4;
constexpr uint32_t kFamilyCuda = 0x8;
constexpr uint32_t kFamilyRocm = 0x10;
constexpr uint32_t kFamilyOther = 0x80000000u;
constexpr uint32_t kFamilyAll = 0xFFFFFFFFu;

// Device kinds, as the engine numbers them.
enum DeviceKind : int32_t {
  kDeviceUnknown = 0,
  kDeviceCpu = 1,
  kDeviceMetal = 2,
  kDeviceVulkan = 3,
  kDeviceCuda = 4,
  kDeviceRocm = 5,
  kDeviceSycl = 6,
  kDeviceAccel = 7,
  kDeviceGpu = 8,  // a GPU of no known family; also "any GPU" when asking for one
};

// The family bit of a ggml registry name (compared case-insensitively and in full);
// a null name counts as "" (family other).
uint32_t backend_family_of(const char *registry_name);

// A list of backend family names separated by ',', ' ' or tabs, as SONARO_BACKENDS
// holds it: the mask of the named families, without the forced cpu bit. Unknown names
// set *unknown. An unset or empty text allows everything.
uint32_t parse_backend_list(const char *text, bool *unknown);
// The families that (mask | cpu) allows, for messages: "all", or "cpu,cuda,...".
std::string allowed_family_names(uint32_t mask);
// SONARO_BACKENDS, parsed once per process (later changes have no effect).
uint32_t parse_backends_env();

// The caller's mask (low 32 bits) and whether the mask is fixed.
uint32_t caller_backend_mask();
bool backend_mask_fixed();
// (environment mask AND caller's mask) OR cpu.
uint32_t effective_backend_mask();
// Before the mask is fixed: replaces the caller's mask (0 on success). Once fixed: 0
// when the effective mask would not change, else 8 after the already-fixed message.
int set_caller_backend_mask(uint32_t mask);

// Whether a backend of this registry name may be registered or loaded. Fixes the mask.
// A refusal sends a level-4 note to the installed log callback only.
bool backend_registration_filter(const char *registry_name);

// ggml's timer, initialised once per process.
void ensure_timer_initialised();

// The devices of registered backends whose family the mask allows, in registry order.
// The first call builds ggml's registry (its built-in CPU backend is always allowed).
std::vector<ggml_backend_dev_t> registered_devices();
bool device_registered(ggml_backend_dev_t dev);

// Loads the backend modules of a directory family by family, under the filter, then
// the module named by GGML_BACKEND_PATH when family other is allowed. Never searches
// anywhere else. Callers serialise it (sonaro_init_backends holds the scan mutex).
void scan_backend_directory(const std::string &dir);

// Device kinds and their names.
int32_t device_kind_from(enum ggml_backend_dev_type type, const char *registry_name);
int32_t device_kind_of(ggml_backend_dev_t dev);
const char *backend_kind_name(int32_t kind);

// What a model's schedulers compute on: the primary backend (weights live there) and
// the ordered list of backends for schedulers, the CPU backend last. The plan owns the
// backends in the list (the primary is one of them) and frees them, last first.
struct DevicePlan {
  int32_t request = 0;
  ggml_backend_t primary = nullptr;
  int32_t primary_kind = kDeviceUnknown;
  std::vector<ggml_backend_t> backends;

  DevicePlan() = default;
  DevicePlan(const DevicePlan &) = delete;
  DevicePlan &operator=(const DevicePlan &) = delete;
  DevicePlan(DevicePlan &&other) noexcept;
  DevicePlan &operator=(DevicePlan &&other) noexcept;
  ~DevicePlan() { clear(); }
  // Frees every backend of the list (contained) and empties the plan.
  void clear();
};

// The device plan of a model load (request 0..6 as in sonaro_backend_request, an
// explicit device or null). 0, or 1 (bad request or device) or 8 (nothing usable)
// after a level-3 message under the owner's name.
int plan_model_devices(int32_t request, ggml_backend_dev_t device, const char *owner, DevicePlan &plan);

// Building blocks of the plan.
std::vector<ggml_backend_dev_t> order_gpu_devices();
ggml_backend_t pick_best_device(int32_t wanted_kind, const char *owner, int32_t *kind_out);
void add_accel_backends(std::vector<ggml_backend_t> &list, const char *owner);
ggml_backend_t init_device_contained(ggml_backend_dev_t dev, const char *owner);
// SONARO_TEST_METAL_NO_SIMDGROUP_MM: non-empty and "*" or a part of the device's name.
bool metal_test_switch_matches(const char *device_name);

}  // namespace sonaro
