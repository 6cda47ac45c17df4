/*
 * Loads engine models and translates what the engine reports into the application's own errors and
 * log lines. load_model goes first through the version check, whose outcome is shared by the whole
 * process, then vets the path, calls the engine and hands the raw model to a ModelHandle, which
 * owns it from then on. A failed engine call goes through error_from_status, which derives the
 * kind from the status number and keeps that number in the message. Status texts, the engine's
 * version and its log lines pass through lossy_utf8 before they are used, so the strings built
 * from them are valid UTF-8.
 */
#include "binding/engine.h"

#include <unicode/utf8.h>

#include <mutex>

#include "json/json.h"
#include "platform/files.h"

namespace parlivo::binding {

namespace {

// display() joins prefix and message directly, so each non-empty prefix brings its own ": ". Other
// has none and its message stands alone.
const char *prefix(EngineErrorKind k) {
  switch (k) {
    case EngineErrorKind::InvalidArgument: return "invalid argument: ";
    case EngineErrorKind::NotImplemented: return "not implemented by this model: ";
    case EngineErrorKind::ModelFileNotFound: return "model file not found: ";
    case EngineErrorKind::ModelLoad: return "model load failed: ";
    case EngineErrorKind::OutOfMemory: return "out of memory: ";
    case EngineErrorKind::Backend: return "backend error: ";
    case EngineErrorKind::Unsupported: return "unsupported request: ";
    case EngineErrorKind::BadStructSize: return "ABI struct-size mismatch: ";
    case EngineErrorKind::InputTooLong: return "input too long: ";
    case EngineErrorKind::Aborted: return "operation aborted: ";
    case EngineErrorKind::OutputTruncated: return "output truncated before end-of-stream: ";
    case EngineErrorKind::OutputRepetition:
      return "output began repeating before end-of-stream: ";
    case EngineErrorKind::UnsupportedRole: return "unsupported role: ";
    case EngineErrorKind::InputTooShort: return "input too short: ";
    case EngineErrorKind::VersionMismatch: return "native library version mismatch: ";
    case EngineErrorKind::Nul: return "string contains an interior NUL byte: ";
    case EngineErrorKind::Busy: return "model busy: ";
    case EngineErrorKind::Other: return "";
  }
  return "";
}

// Indexed by the enumerator's value, so the names must stay in the order of EngineErrorKind:
// Aborted is value 9 and reads kNames[9]. A kind added to the enum without a name here shifts the
// names after it or reads past the end.
const char *kind_name(EngineErrorKind k) {
  static constexpr const char *kNames[] = {
      "InvalidArgument", "NotImplemented",   "ModelFileNotFound", "ModelLoad",
      "OutOfMemory",     "Backend",          "Unsupported",       "BadStructSize",
      "InputTooLong",    "Aborted",          "OutputTruncated",   "OutputRepetition",
      "UnsupportedRole", "InputTooShort",    "VersionMismatch",   "Nul",
      "Busy",            "Other"};
  return kNames[static_cast<int>(k)];
}

// Several statuses share a kind (4, 5 and 6 are all ModelLoad); the number in the message still
// tells them apart. VersionMismatch, Nul and Busy have no status. Zero would come out as Other, so
// callers test for success first.
EngineErrorKind kind_of(int32_t status) {
  switch (status) {
    case 1: case 9: return EngineErrorKind::InvalidArgument;
    case 2: return EngineErrorKind::NotImplemented;
    case 3: return EngineErrorKind::ModelFileNotFound;
    case 4: case 5: case 6: return EngineErrorKind::ModelLoad;
    case 7: return EngineErrorKind::OutOfMemory;
    case 8: return EngineErrorKind::Backend;
    case 10: case 11: case 12: case 15: case 16: return EngineErrorKind::Unsupported;
    case 14: return EngineErrorKind::BadStructSize;
    case 17: return EngineErrorKind::InputTooLong;
    case 13: return EngineErrorKind::Aborted;
    case 18: return EngineErrorKind::OutputTruncated;
    case 19: return EngineErrorKind::OutputRepetition;
    case 20: return EngineErrorKind::UnsupportedRole;
    case 21: return EngineErrorKind::InputTooShort;
    default: return EngineErrorKind::Other;
  }
}

// error_from_status and debug() both ask here, so the kinds that get a partial transcript are the
// ones printed with one.
bool carries_partial(EngineErrorKind k) {
  return k == EngineErrorKind::Aborted || k == EngineErrorKind::OutputTruncated ||
         k == EngineErrorKind::OutputRepetition;
}

// The engine's numbers do not follow the order of BackendChoice, so a plain cast would be wrong:
// CpuAccelerated has enumerator value 2, which the engine takes for Metal.
sonaro_backend_request backend_request(BackendChoice c) {
  switch (c) {
    case BackendChoice::Auto: return static_cast<sonaro_backend_request>(0);
    case BackendChoice::Cpu: return static_cast<sonaro_backend_request>(1);
    case BackendChoice::CpuAccelerated: return static_cast<sonaro_backend_request>(4);
    case BackendChoice::Metal: return static_cast<sonaro_backend_request>(2);
    case BackendChoice::Vulkan: return static_cast<sonaro_backend_request>(3);
    case BackendChoice::Cuda: return static_cast<sonaro_backend_request>(5);
    case BackendChoice::Rocm: return static_cast<sonaro_backend_request>(6);
  }
  return static_cast<sonaro_backend_request>(0);
}

// The application's logging facility: no level is enabled and no sink installed.
bool log_enabled(LogLevel) { return false; }
void log_line(LogLevel, const char * /*target*/, const std::string & /*line*/) {}

}  // namespace

// U8_NEXT moves i past one sequence and sets c negative when it is ill-formed, so each pass
// advances and the loop ends. Well-formed sequences are copied byte for byte; "a\xFFb" becomes
// "a", U+FFFD, "b".
std::string lossy_utf8(const char *text) {
  if (text == nullptr) return {};
  std::string in(text), out;
  out.reserve(in.size());
  for (int32_t i = 0; i < static_cast<int32_t>(in.size());) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t *>(in.data()), i, static_cast<int32_t>(in.size()), c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(in, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  return out;
}

std::string EngineError::display() const { return std::string(prefix(kind)) + message; }

// Kinds with a partial print two named fields, the others just the quoted message, as in
// Nul("..."). Of a partial transcript only the text is shown.
std::string EngineError::debug() const {
  std::string out = std::string(kind_name(kind)) + "(";
  if (carries_partial(kind)) {
    out += "message: \"" + message + "\", partial: " +
           (partial ? "Some(\"" + partial->text + "\")" : std::string("None"));
  } else {
    out += "\"" + message + "\"";
  }
  return out + ")";
}

// With context "run" and status 13 the message reads "run: <engine text> (status 13)". If the
// engine has no text for the number, "status 13" takes its place. An empty context drops the
// leading part and its colon.
EngineError error_from_status(int32_t status, const std::string &context) {
  const char *text = sonaro_status_string(static_cast<sonaro_status>(status));
  std::string status_text = text ? lossy_utf8(text) : "status " + std::to_string(status);
  std::string message = context.empty()
                            ? status_text + " (status " + std::to_string(status) + ")"
                            : context + ": " + status_text + " (status " +
                                  std::to_string(status) + ")";
  EngineError e{kind_of(status), std::move(message), std::nullopt};
  // The partial starts as an empty transcript, not as nothing, so debug() prints Some("") until it
  // is filled.
  if (carries_partial(e.kind)) e.partial = Transcript{};
  return e;
}

EngineError nul_error(size_t position) {
  return EngineError{EngineErrorKind::Nul,
                     "nul byte found in provided data at position: " + std::to_string(position),
                     std::nullopt};
}

// "0.4.1-rc2" gives "0.4.1" and "0.4.-x" gives "0.4". A text that does not begin with a digit or
// dot, such as "v0.4.1", gives the empty text.
std::string base_version(const std::string &text) {
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  std::string base = text.substr(0, n);
  while (!base.empty() && base.back() == '.') base.pop_back();
  return base;
}

// Base versions are compared as text, so "0.4" does not match "0.4.1", while "0.4.1+x" does. A
// null version becomes the empty text and counts as a mismatch.
std::optional<EngineError> compare_library_version(const char *engine_version) {
  std::string version = lossy_utf8(engine_version);
  if (base_version(version) == base_version(kBindingVersion)) return std::nullopt;
  return EngineError{EngineErrorKind::VersionMismatch,
                     "loaded sonaro library is " + version +
                         ", but these bindings were generated for " +
                         base_version(kBindingVersion) + " (base versions must match pre-1.0)",
                     std::nullopt};
}

std::optional<EngineError> check_library_version() {
  static std::once_flag once;
  static std::optional<EngineError> outcome;
  // Threads that arrive during the first comparison wait until outcome is written. After that it
  // is only read, so a mismatch stays for the life of the process.
  std::call_once(once, [] { outcome = compare_library_version(sonaro_version()); });
  return outcome;
}

std::optional<EngineError> init_backends() {
  sonaro_status s = sonaro_init_backends_default();
  if (s != 0) return error_from_status(s, "init_backends_default");
  return std::nullopt;
}

// Takes ownership of the raw model: Shared's destructor frees it when the last copy of the handle
// goes.
ModelHandle::ModelHandle(sonaro_model *model) : shared_(std::make_shared<Shared>(model)) {}

EngineResult<ModelHandle> load_model(const std::filesystem::path &path,
                                     const ModelLoadOptions &options) {
  // Checked before the parameter record is filled, since that record has the layout of the header
  // these bindings were built with.
  if (std::optional<EngineError> mismatch = check_library_version()) return *mismatch;
  const platform::PathText path_text = platform::path_text(path);
  const std::string &text = path_text.utf8;
  if (!path_text.exact) {
    return EngineError{EngineErrorKind::InvalidArgument, "non-UTF-8 path: " + lossy_utf8(text.c_str()),
                       std::nullopt};
  }
  // c_str() below would end at the first NUL, so the path "a\0b" would open "a"; it is refused
  // with position 1 instead.
  if (size_t nul = text.find('\0'); nul != std::string::npos) return nul_error(nul);
  sonaro_model_load_params params;
  // The defaults come first because this call would overwrite the fields set below; fields not set
  // here keep the engine's values.
  sonaro_model_load_params_default(&params);
  params.backend = backend_request(options.backend);
  params.device = options.device;
  params.no_mmap = options.no_mmap ? 1 : 0;
  sonaro_model *model = nullptr;
  sonaro_status s = sonaro_model_load_file(text.c_str(), &params, &model);
  if (s != 0) return error_from_status(s, "load " + text);
  return ModelHandle(model);
}

// Levels 1 and 5 both become Info. A number outside 1 to 5, zero included, gives nothing and its
// line is dropped.
std::optional<LogLevel> map_engine_level(int32_t level) {
  switch (level) {
    case 1: return LogLevel::Info;
    case 2: return LogLevel::Warning;
    case 3: return LogLevel::Error;
    case 4: return LogLevel::Debug;
    case 5: return LogLevel::Info;
    default: return std::nullopt;
  }
}

// Line feeds inside the text stay; a text of line feeds alone becomes empty.
std::string forwarded_text(const char *text) {
  std::string line = lossy_utf8(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Called by the engine through a C function pointer, so no exception may leave it; building the
// strings below can throw.
extern "C" void forward_engine_log(int32_t level, const char *text, void *) {
  try {
    if (text == nullptr) return;
    std::optional<LogLevel> mapped = map_engine_level(level);
    // Tested before the text is converted, so a dropped line costs no allocation. As log_enabled
    // refuses every level, control currently ends here.
    if (!mapped || !log_enabled(*mapped)) return;
    log_line(*mapped, "sonaro_cpp::logging", forwarded_text(text));
  } catch (...) {
    // Nothing may reach the engine from here.
  }
}

// No user data is registered because the callback ignores its third argument.
void install_engine_log() { sonaro_log_set(&forward_engine_log, nullptr); }

}  // namespace parlivo::binding
