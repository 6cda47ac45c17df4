/*
 * Turns a model path into a loaded model. The first four bytes of the file choose between a reader
 * for an older format and the GGUF route, where the architecture name picks a descriptor and its
 * load hook builds the model. Descriptors come from a fixed table and from a list filled at run
 * time, which is searched first. That list and the two older readers share one object under one
 * mutex, held for a lookup or a change but not during a load.
 */
#include "loader/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/silero_vad/model.h"
#include "backend/backends.h"
#include "core/handles.h"
#include "core/log.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "os/os.h"
#include "arch/canary/model.h"
#include "arch/parakeet/model.h"
#include "arch/cohere/model.h"
#include "arch/gigaam/model.h"
#include "arch/granite5_ctc/model.h"
#include "arch/granite_speech/model.h"
#include "arch/granite_speech_nar/model.h"
#include "arch/medasr/model.h"
#include "arch/moonshine/model.h"
#include "arch/moonshine_streaming/model.h"
#include "arch/sensevoice/model.h"
#include "arch/funasr_nano/model.h"
#include "arch/qwen3_asr/model.h"
#include "arch/canary_qwen/model.h"
#include "arch/whisper/legacy.h"
#include "arch/whisper/model.h"
#include "arch/moss/model.h"
#include "arch/sortformer/model.h"
#include "arch/voxtral/model.h"
#include "arch/voxtral_realtime/model.h"

namespace sonaro {

namespace {

// Where each architecture lives:
// parakeet: engine/src/arch/parakeet (sonaro::parakeet::kParakeetOps).
// cohere_asr: engine/src/arch/cohere (sonaro::cohere::kCohereOps).
// canary: engine/src/arch/canary (sonaro::canary::kCanaryOps).
// qwen3_asr: engine/src/arch/qwen3_asr (sonaro::qwen3_asr::kQwenAsrOps).
// voxtral: engine/src/arch/voxtral (sonaro::voxtral::kVoxtralOps).
// voxtral_realtime: engine/src/arch/voxtral_realtime (sonaro::voxtral_realtime::kVoxtralRealtimeOps).
// canary_qwen: engine/src/arch/canary_qwen (sonaro::canary_qwen::kCanaryQwenOps).
// whisper: engine/src/arch/whisper (sonaro::whisper::kWhisperOps).
// moonshine: engine/src/arch/moonshine (sonaro::moonshine::kMoonshineOps).
// moonshine_streaming: engine/src/arch/moonshine_streaming (sonaro::moonshine_streaming::kMoonshineStreamingOps).
// sensevoice: engine/src/arch/sensevoice (sonaro::sensevoice::kSenseVoiceOps).
// funasr_nano: engine/src/arch/funasr_nano (sonaro::funasr_nano::kFunAsrNanoOps).
// gigaam: engine/src/arch/gigaam (sonaro::gigaam::kGigaamOps).
// granite_speech: engine/src/arch/granite_speech (sonaro::granite::kGraniteOps).
// granite_speech_nar: engine/src/arch/granite_speech_nar (sonaro::granite_nar::kGraniteNarOps).
// medasr: engine/src/arch/medasr (sonaro::medasr::kMedAsrOps).
// moss: engine/src/arch/moss (sonaro::moss::kMossOps).
// sortformer: engine/src/arch/sortformer (sonaro::sortformer::kSortformerOps).
// granite_speech5_ctc: engine/src/arch/granite5_ctc (sonaro::granite5_ctc::kGranite5CtcOps).
constexpr const ArchOps &kSileroVad = silero_vad::kArchOps;

// Searched from the top by name, after the descriptors registered at run time. Entries are
// addresses of constant descriptors, so reading the table needs no lock.
constexpr const ArchOps *kRegistry[] = {
    &parakeet::kParakeetOps,
    &cohere::kCohereOps,
    &canary::kCanaryOps,
    &qwen3_asr::kQwenAsrOps,
    &voxtral::kVoxtralOps,
    &voxtral_realtime::kVoxtralRealtimeOps,
    &canary_qwen::kCanaryQwenOps,
    &whisper::kWhisperOps,
    &moonshine::kMoonshineOps,
    &moonshine_streaming::kMoonshineStreamingOps,
    &sensevoice::kSenseVoiceOps,
    &funasr_nano::kFunAsrNanoOps,
    &gigaam::kGigaamOps,
    &granite::kGraniteOps,
    &granite_nar::kGraniteNarOps,
    &medasr::kMedAsrOps,
    &moss::kMossOps,
    &sortformer::kSortformerOps,
    &granite5_ctc::kGranite5CtcOps,
    &ecapa_tdnn::kArchOps,
    &kSileroVad,
};
// Adding or removing an entry stops the build until this count is changed with it.
static_assert(sizeof kRegistry / sizeof kRegistry[0] == 21, "the registry lists 21 architectures");

// The older formats' readers.
constexpr LegacyReader kSileroLegacy = silero_vad::read_silero_legacy;
constexpr LegacyReader kWhisperLegacy = whisper::load_whisper_bin;

// The state that can change at run time. The mutex guards the three members below it, so they are
// read and written only with it held.
struct Extras {
  std::mutex mutex;
  std::vector<const ArchOps *> ops;
  LegacyReader silero = kSileroLegacy;
  LegacyReader whisper = kWhisperLegacy;
};

// Created on first use and not deleted, so a scoped object destroyed late in program exit still
// finds a live mutex and list.
Extras &extras() {
  static Extras *e = new Extras;
  return *e;
}

// Null entries and descriptors without a name do not match, which keeps null away from strcmp.
bool name_is(const ArchOps *ops, const char *name) {
  return ops != nullptr && ops->name != nullptr && std::strcmp(ops->name, name) == 0;
}

constexpr uint32_t kLegacyMagic = 0x67676D6Cu;  // "lmgg" in file order

// The bytes 6C 6D 67 67 give 0x67676D6C whatever the machine's byte order. Each byte is widened to
// uint32_t before its shift, since a plain int could overflow at 24 bits.
uint32_t le32(const unsigned char *b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// unique_ptr does not call its deleter for null, so a failed open does not reach fclose.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

// Calls a load hook or an older format's reader. A model that it leaves behind when it
// fails, or throws, is deleted here, once: the caller of the hook owns that cleanup.
template <class Hook>
sonaro_status call_load_hook(Hook &&hook, sonaro_model **out) {
  sonaro_status status = SONARO_ERR_NOT_IMPLEMENTED;
  try {
    status = hook();
  } catch (...) {
    // The model is deleted and *out cleared before the exception goes on, so the cleanup in
    // sonaro_model_load_file finds null and does not delete it twice.
    delete *out;
    *out = nullptr;
    throw;
  }
  if (status != SONARO_OK) {
    delete *out;
    *out = nullptr;
  }
  return status;
}

}  // namespace

const ArchOps *const *arch_registry(std::size_t *count) {
  if (count) *count = sizeof kRegistry / sizeof kRegistry[0];
  return kRegistry;
}

// Run-time descriptors are searched from newest to oldest, so the last one registered under a name
// hides earlier ones and any fixed entry. The lock ends with the inner block, before the fixed
// table is scanned.
const ArchOps *find_arch_ops(const char *name) {
  if (name == nullptr) return nullptr;
  {
    Extras &e = extras();
    std::lock_guard<std::mutex> lock(e.mutex);
    for (auto it = e.ops.rbegin(); it != e.ops.rend(); ++it)
      if (name_is(*it, name)) return *it;
  }
  for (const ArchOps *ops : kRegistry)
    if (name_is(ops, name)) return ops;
  return nullptr;
}

// Returns a copy of the pointer taken under the lock. It can be null when ScopedLegacyReaders
// installed null; dispatch then answers "not implemented".
LegacyReader silero_legacy_reader() {
  std::lock_guard<std::mutex> lock(extras().mutex);
  return extras().silero;
}

LegacyReader whisper_legacy_reader() {
  std::lock_guard<std::mutex> lock(extras().mutex);
  return extras().whisper;
}

// Only the pointer is kept, so the descriptor must live at least as long as this object.
ScopedArchRegistration::ScopedArchRegistration(const ArchOps *ops) : ops_(ops) {
  std::lock_guard<std::mutex> lock(extras().mutex);
  extras().ops.push_back(ops);
}

ScopedArchRegistration::~ScopedArchRegistration() {
  std::lock_guard<std::mutex> lock(extras().mutex);
  auto &v = extras().ops;
  // Removes the newest matching entry: after A, B, A the last A goes. base() of a reverse iterator
  // points one past its element, so the iterator is advanced once first to make base() name the
  // element itself.
  auto it = std::find(v.rbegin(), v.rend(), ops_);
  if (it != v.rend()) v.erase(std::next(it).base());
}

// Both readers are replaced together, so a caller that wants to change one must pass the current
// value of the other.
ScopedLegacyReaders::ScopedLegacyReaders(LegacyReader silero, LegacyReader whisper) {
  std::lock_guard<std::mutex> lock(extras().mutex);
  saved_silero_ = extras().silero;
  saved_whisper_ = extras().whisper;
  extras().silero = silero;
  extras().whisper = whisper;
}

// Puts back what was in place at construction. Nested objects must therefore end in reverse order,
// or an outer one's end would be undone by the inner one's saved values.
ScopedLegacyReaders::~ScopedLegacyReaders() {
  std::lock_guard<std::mutex> lock(extras().mutex);
  extras().silero = saved_silero_;
  extras().whisper = saved_whisper_;
}

// *out is nulled before the remaining checks, so a non-null out holds null after each failure
// return. The argument checks come before the file is touched.
sonaro_status model_load_dispatch(const char *path, const sonaro_model_load_params *params, sonaro_model **out) {
  ensure_timer_initialised();
  if (out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return SONARO_ERR_INVALID_ARGUMENT;

  if (params != nullptr && params->struct_size < 24) return SONARO_ERR_STRUCT_SIZE;
  sonaro_model_load_params copy;
  sonaro_model_load_params_default(&copy);
  // Overlays the caller's bytes on the defaults. A record of 24 bytes sets the first 24 and leaves
  // any later fields at their defaults; one longer than this build's struct is cut at sizeof copy.
  if (params != nullptr) std::memcpy(&copy, params, std::min<uint64_t>(params->struct_size, sizeof copy));
  copy.no_mmap = copy.no_mmap ? 1 : 0;

  // The cast makes negative values large, so only 0 to 6 pass.
  if (static_cast<uint32_t>(copy.backend) > 6) {
    engine_log(SONARO_LOG_ERROR, "sonaro_model_load_file: invalid backend request %d", copy.backend);
    return SONARO_ERR_INVALID_ARGUMENT;
  }

  std::error_code ec;
  // With an error code the test gives false instead of throwing, so a path that cannot be examined
  // is also reported as not found.
  if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) {
    engine_log(SONARO_LOG_ERROR, "sonaro_model_load_file: %s: file not found", path);
    return SONARO_ERR_FILE_NOT_FOUND;
  }

  unsigned char head[4];
  bool legacy = false, silero = false;
  {
    // The handle closes at the end of this block, before a reader or the GGUF code opens the file
    // again by its path. A file shorter than four bytes is refused here.
    std::unique_ptr<FILE, FileCloser> f(os::fopen_utf8(path, "rb"));
    if (!f || std::fread(head, 1, 4, f.get()) != 4) {
      engine_log(SONARO_LOG_ERROR, "sonaro_model_load_file: %s cannot be read as a model file", path);
      return SONARO_ERR_GGUF_LOAD;
    }
    legacy = le32(head) == kLegacyMagic;
    if (legacy) {
      unsigned char len[4];
      char tag[10];
      // After the magic comes a length and then a tag, compared as 10 raw bytes without a
      // terminator. The && order keeps len and tag from being used before they are filled. A short
      // read or any other tag leaves silero false, and the whisper reader gets the file.
      silero = std::fread(len, 1, 4, f.get()) == 4 && le32(len) == 10 && std::fread(tag, 1, 10, f.get()) == 10 &&
               std::memcmp(tag, "silero-16k", 10) == 0;
    }
  }

  if (legacy) {
    LegacyReader reader = silero ? silero_legacy_reader() : whisper_legacy_reader();
    if (reader == nullptr) {
      engine_log(SONARO_LOG_ERROR, "sonaro_model_load_file: %s: the older %s format is not supported by this build",
                 path, silero ? "silero_vad" : "whisper");
      return SONARO_ERR_NOT_IMPLEMENTED;
    }
    // This returns before the metadata, load_us and file_bytes steps below, so the reader must set
    // those itself.
    return call_load_hook([&] { return reader(path, copy, out); }, out);
  }

  // Owns the GGUF handle and frees it on return, so a load hook must not keep that pointer. The
  // numbers from open_model_file are returned as status codes unchanged.
  ModelFile file;
  if (const int status = open_model_file(file, path); status != 0) return status;
  const ArchOps *ops = find_arch_ops(file.architecture.c_str());
  // An unknown name is unsupported; a known name without a load hook is "not implemented" instead.
  if (ops == nullptr) return SONARO_ERR_UNSUPPORTED_ARCH;
  if (ops->load == nullptr) {
    engine_log(SONARO_LOG_ERROR, "sonaro_model_load_file: architecture '%s' is not available in this build",
               file.architecture.c_str());
    return SONARO_ERR_NOT_IMPLEMENTED;
  }

  const int64_t start = ggml_time_us();
  const sonaro_status status = call_load_hook([&] { return ops->load(file, copy, out); }, out);
  if (status != SONARO_OK) return status;
  // The hook may report success without a model, so this is tested before the fields are filled.
  // The strings can be moved because the hook has finished with the file.
  if (*out != nullptr) {
    (*out)->metadata = std::move(file.string_metadata);
    // A time that the hook set itself is kept. Otherwise it is the time spent in the hook, without
    // the opening of the file.
    if ((*out)->load_us == 0) (*out)->load_us = ggml_time_us() - start;
    // A failure to get the size is not a load failure; it is recorded as 0.
    const auto bytes = std::filesystem::file_size(std::filesystem::u8path(path), ec);
    (*out)->file_bytes = ec ? 0 : static_cast<uint64_t>(bytes);
  }
  return SONARO_OK;
}

}  // namespace sonaro
