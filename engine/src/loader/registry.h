#pragma once

// The registry of architecture descriptors and the model-load dispatch.
//
// The registry lists the 21 architectures by name. An architecture whose code has not
// landed has a descriptor with its name only: loading a file of it gives status 2
// ("not implemented"), as for any descriptor without a load hook. An architecture
// plugs in by pointing its registry entry (registry.cpp) at its own descriptor.
//
// Tests and tools may register descriptors of their own (ScopedArchRegistration); they
// are found before the fixed entries, so a test can also stand in for a listed name.

#include <cstddef>

#include "core/arch_ops.h"
#include "sonaro.h"

namespace sonaro {

// The descriptor whose name equals `name` byte for byte, or null.
const ArchOps *find_arch_ops(const char *name);
// The fixed entries in search order (21 of them).
const ArchOps *const *arch_registry(std::size_t *count);

// Readers of the two older formats: (UTF-8 path, the complete load-parameter copy,
// model out) -> status; each builds a complete model of its architecture.
using LegacyReader = sonaro_status (*)(const char *path, const sonaro_model_load_params &params,
                                       sonaro_model **out);
LegacyReader silero_legacy_reader();
LegacyReader whisper_legacy_reader();

// Registers extra descriptors (and, optionally, legacy readers) for as long as the
// object lives. Not for use while other threads load models.
class ScopedArchRegistration {
 public:
  explicit ScopedArchRegistration(const ArchOps *ops);
  ~ScopedArchRegistration();
  ScopedArchRegistration(const ScopedArchRegistration &) = delete;
  ScopedArchRegistration &operator=(const ScopedArchRegistration &) = delete;

 private:
  const ArchOps *ops_;
};

class ScopedLegacyReaders {
 public:
  ScopedLegacyReaders(LegacyReader silero, LegacyReader whisper);
  ~ScopedLegacyReaders();
  ScopedLegacyReaders(const ScopedLegacyReaders &) = delete;
  ScopedLegacyReaders &operator=(const ScopedLegacyReaders &) = delete;

 private:
  LegacyReader saved_silero_;
  LegacyReader saved_whisper_;
};

// The body of sonaro_model_load_file without its role check and failure containment.
// On any failure *out is null: a model that a failing hook left behind is deleted here.
sonaro_status model_load_dispatch(const char *path, const sonaro_model_load_params *params, sonaro_model **out);

}  // namespace sonaro
