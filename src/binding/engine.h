// The application's side of the engine's function interface: shared model handles,
// the engine's statuses as error kinds with fixed texts, backend initialisation,
// model loading and the forwarding of the engine's log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "sonaro.h"

namespace parlivo::binding {

inline constexpr const char *kBindingVersion = "0.4.1";

struct Segment {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t first_word = 0, n_words = 0, first_token = 0, n_tokens = 0;
  std::string text;
  int32_t speaker_id = 0;
  bool operator==(const Segment &) const = default;
};

struct SpeakerSegment {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t speaker_id = 0;
  float p = 0;
  bool operator==(const SpeakerSegment &) const = default;
};

struct Word {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t seg_index = 0, first_token = 0, n_tokens = 0;
  std::string text;
  bool operator==(const Word &) const = default;
};

struct Token {
  int32_t id = 0;
  float p = 0;
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t seg_index = 0, word_index = 0;
  std::string text;
  bool operator==(const Token &) const = default;
};

struct Timings {
  float load_ms = 0, mel_ms = 0, encode_ms = 0, decode_ms = 0;
  bool operator==(const Timings &) const = default;
};

// An owned copy of one recognition result.
struct Transcript {
  std::string text;
  std::string raw_text;
  std::optional<std::string> language;
  int32_t timestamp_kind = 0;
  std::vector<Segment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  Timings timings;
  bool operator==(const Transcript &) const = default;
};

enum class EngineErrorKind {
  InvalidArgument,
  NotImplemented,
  ModelFileNotFound,
  ModelLoad,
  OutOfMemory,
  Backend,
  Unsupported,
  BadStructSize,
  InputTooLong,
  Aborted,
  OutputTruncated,
  OutputRepetition,
  UnsupportedRole,
  InputTooShort,
  VersionMismatch,
  Nul,
  Busy,
  Other,
};

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Other;
  std::string message;
  // Aborted, OutputTruncated and OutputRepetition: what the run produced before it stopped.
  std::optional<Transcript> partial;

  // The kind's fixed prefix followed by the message.
  std::string display() const;
  // The kind's name with its fields, for diagnostics.
  std::string debug() const;
  // As the application's error value.
  Error to_error() const { return Error(display()); }
};

template <typename T>
using EngineResult = std::variant<T, EngineError>;

// Mapping of a non-zero engine status, with a context naming the call ("run",
// "load <path>", ...).
EngineError error_from_status(int32_t status, const std::string &context);
// The interior NUL error for a text whose first NUL byte is at `position`.
EngineError nul_error(size_t position);

// Checks once per process that the engine's base version is the binding's.
std::optional<EngineError> check_library_version();
// The same comparison on a given version text (for tests).
std::optional<EngineError> compare_library_version(const char *engine_version);
// The leading run of digits and dots, trailing dots removed.
std::string base_version(const std::string &text);

std::optional<EngineError> init_backends();

enum class BackendChoice { Auto, Cpu, CpuAccelerated, Metal, Vulkan, Cuda, Rocm };

struct ModelLoadOptions {
  BackendChoice backend = BackendChoice::Auto;
  sonaro_device *device = nullptr;
  bool no_mmap = false;
};

// One loaded model, shared by its sessions. Runs on any session of the model are
// serialised by its mutex.
class ModelHandle {
 public:
  ModelHandle() = default;
  explicit ModelHandle(sonaro_model *model);

  sonaro_model *get() const { return shared_ ? shared_->model : nullptr; }
  std::mutex &mutex() const { return shared_->mutex; }
  std::atomic<bool> &stream_active() const { return shared_->stream_active; }
  long use_count() const { return shared_.use_count(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  struct Shared {
    explicit Shared(sonaro_model *m) : model(m) {}
    ~Shared() { sonaro_model_free(model); }
    sonaro_model *model;
    std::mutex mutex;
    std::atomic<bool> stream_active{false};
  };
  std::shared_ptr<Shared> shared_;
};

EngineResult<ModelHandle> load_model(const std::filesystem::path &path,
                                     const ModelLoadOptions &options);

// The engine's log callback: engine lines go to the application's logging
// facility, which records nothing; so the engine never writes to standard error.
extern "C" void forward_engine_log(int32_t level, const char *text, void *user_data);
void install_engine_log();

// The level a forwarded engine line is handed on at, or nothing when it is dropped.
enum class LogLevel { Error, Warning, Info, Debug };
std::optional<LogLevel> map_engine_level(int32_t level);
// The text as handed on: invalid UTF-8 replaced, trailing line feeds removed.
std::string forwarded_text(const char *text);

// Invalid UTF-8 replaced by U+FFFD; null gives the empty text.
std::string lossy_utf8(const char *text);

}  // namespace parlivo::binding
