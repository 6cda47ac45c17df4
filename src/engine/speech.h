// A recording turned into text: the two models loaded behind their sessions, the
// spoken language identified among English and Romanian, each piece transcribed in it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "binding/calls.h"
#include "error.h"
#include "model/model_files.h"
#include "records/records.h"
#include "speech/detector.h"

namespace parlivo {

// The speech session first: it (and its model) is released before the language
// identification session and its model.
struct SpeechEngine {
  binding::AsrSession speech;
  binding::LangidSession langid;

  SpeechEngine(binding::AsrSession s, binding::LangidSession l)
      : speech(std::move(s)), langid(std::move(l)) {}
  SpeechEngine(SpeechEngine &&) = default;
  SpeechEngine &operator=(SpeechEngine &&) = default;
  ~SpeechEngine() {
    speech = binding::AsrSession();
    langid = binding::LangidSession();
  }
};

inline constexpr size_t kLeastLangidSamples = 8000;

// One fewer than the processors reported, between 1 and 8.
int32_t engine_thread_count(unsigned processors);

// Loads the speech model at `speech_path` and the language identifier beside it
// (checked against its pinned record first).
// `threads` is the engine thread count of both sessions; without it, that of this
// machine's processors.
Result<SpeechEngine> load_speech_models(const std::filesystem::path &speech_path,
                                        const ModelFile &langid_file,
                                        std::optional<int32_t> threads = std::nullopt);
Result<SpeechEngine> load_speech_models(const std::filesystem::path &speech_path);

// `make_detector` gives the voice-activity detector of each recording.
Result<Output> recognize_recording(SpeechEngine &engine, std::span<const float> samples,
                                   bool filter_speech, bool noise_suppression,
                                   const DetectorFactory &make_detector = make_rnnoise_detector);

}  // namespace parlivo
