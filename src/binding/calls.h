// Sessions on loaded models and the runs the application makes: speech
// recognition into an owned Transcript, and language identification.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/engine.h"

namespace parlivo::binding {

struct SessionOptions {
  int32_t n_threads = 0;
  int32_t n_ctx = 0;
  uint8_t kv_type = 0;
};

struct WhisperOptions {
  std::optional<std::string> prompt;
  std::optional<uint8_t> flag;  // 2 leaves the default
  std::optional<int32_t> int_values[2];
  std::optional<float> float_values[6];
};

struct RunOptions {
  uint8_t task = 0;
  uint8_t timestamps = 1;
  uint8_t pnc = 0;
  uint8_t itn = 0;
  uint8_t diarize = 0;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  uint8_t keep_special_tokens = 0;
  std::optional<WhisperOptions> whisper;
  int32_t extra_value = -1;
  std::vector<std::string> vocabulary;
  std::optional<std::string> prompt;
  std::optional<std::string> transcript_prefix;
};

struct LangidEntry {
  std::string code;
  std::string name;
  int32_t label_index = 0;
  float probability = 0;
  float logit = 0;
  bool operator==(const LangidEntry &) const = default;
};

struct LangidResult {
  std::vector<LangidEntry> entries;  // most probable first
  float allowed_mass = 1.0f;
};

// A session and the model reference it keeps; the session is freed before the
// reference goes, so a model is never freed under its session.
template <typename Engine, void (*Free)(Engine *)>
class Session {
 public:
  Session() = default;
  Session(ModelHandle model, Engine *session) : model_(std::move(model)), session_(session) {}
  Session(Session &&o) noexcept : model_(std::move(o.model_)), session_(o.session_) {
    o.session_ = nullptr;
  }
  Session &operator=(Session &&o) noexcept {
    if (this != &o) {
      reset();
      model_ = std::move(o.model_);
      session_ = o.session_;
      o.session_ = nullptr;
    }
    return *this;
  }
  ~Session() { reset(); }

  Engine *get() const { return session_; }
  const ModelHandle &model() const { return model_; }

 private:
  void reset() {
    if (session_) Free(session_);
    session_ = nullptr;
    model_ = ModelHandle();
  }
  ModelHandle model_;
  Engine *session_ = nullptr;
};

using AsrSession = Session<sonaro_session, sonaro_session_free>;
using LangidSession = Session<sonaro_langid_session, sonaro_langid_session_free>;

EngineResult<AsrSession> new_asr_session(const ModelHandle &model, const SessionOptions &options);
EngineResult<LangidSession> new_langid_session(const ModelHandle &model, int32_t n_threads);

EngineResult<Transcript> run_session(AsrSession &session, std::span<const float> samples,
                                     const RunOptions &options);
EngineResult<LangidResult> run_langid(LangidSession &session, std::span<const float> samples,
                                      const std::optional<std::vector<std::string>> &allowed);

// The session's current result.
Transcript convert_transcript(const sonaro_session *session);

// The run record the options give (texts point into `storage`), or the error
// for an argument the engine must not see.
struct RunRecord {
  sonaro_run_params params;
  std::vector<std::string> texts;
  std::vector<const char *> vocabulary;
  sonaro_whisper_run_ext whisper;
};
std::optional<EngineError> fill_run_record(const RunOptions &options, RunRecord &record);

}  // namespace parlivo::binding
