#pragma once

// Scripted architectures for tests of the run, result and role entry points: a speech
// recogniser ("scripted_speech"), a language identifier ("scripted_langid") and a
// diarizer ("scripted_diarize"). Each is registered while a ScriptedArchs lives and
// loaded from a small GGUF file through the real loader; what its hooks answer (result,
// status, exception) comes from the process-wide Script, and what they were handed is
// recorded there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/arch_ops.h"
#include "core/handles.h"
#include "sonaro.h"

namespace parlivo::test {

// What a hook does besides returning its status.
enum class Throw { kNone, kOutOfMemory, kRuntimeError, kOther };

// One call of the speech run hook.
struct SpeechOutcome {
  sonaro_status status = SONARO_OK;
  bool has_result = true;
  std::string text = "hello world";
  int n_words = 2;  // words, each one token, in one segment
  Throw thrown = Throw::kNone;
  bool abort_next = false;  // after this utterance the abort callback answers true
};

struct Script {
  // Model as the speech load builds it.
  uint64_t features = 0;
  std::vector<std::string> languages;
  std::vector<std::string> target_languages;
  std::vector<std::string> pairs;
  int32_t timestamps = SONARO_TIMESTAMPS_TOKEN;
  bool translate = false;
  // The model gets a tokenizer: every byte a piece (ids 0 to 255), and the control
  // token "<|ctl|>" (id 256).
  bool tokenizer = false;
  // With `tokenizer`: the same pieces as a sentencepiece ("unigram") vocabulary.
  bool sentencepiece = false;
  bool batch_hook = false;  // descriptor has run_batch
  bool run_hook = true;
  sonaro_status validate_status = SONARO_OK;
  std::vector<uint32_t> accepted_tags;  // accepted in every context

  // Speech runs: one outcome per call in order; the last repeats.
  std::vector<SpeechOutcome> speech{SpeechOutcome{}};
  // What the speech hooks saw.
  int speech_calls = 0;
  int batch_calls = 0;
  std::vector<sonaro_run_params> params_seen;
  std::vector<int> lengths_seen;
  int scratch_releases = 0;
  bool sched_set_during_run = false;

  // Language identification.
  std::vector<float> logits{1.0f, 2.0f, 0.5f, 0.5f};
  sonaro_status langid_status = SONARO_OK;
  Throw langid_throw = Throw::kNone;
  int langid_calls = 0;
  int langid_samples_seen = 0;

  // Diarization.
  sonaro::SpeakerProbBlock block;
  sonaro_status diarize_status = SONARO_OK;
  sonaro_status diarize_check_status = SONARO_OK;
  Throw diarize_throw = Throw::kNone;
  int diarize_calls = 0;
};

// One call of a stream hook (feed or finalize): the full text afterwards, its tokens
// (text pieces), how much the architecture commits itself, and what it returns.
struct StreamStep {
  std::string text;
  std::vector<std::string> tokens;
  int32_t committed_tokens = 0;
  int32_t committed_words = 0;
  bool has_result = true;
  bool report_changed = false;  // the hook sets the update's changed byte itself
  bool bump_revision = false;   // the hook moves the revision itself
  sonaro_status status = SONARO_OK;
  Throw thrown = Throw::kNone;
};

struct StreamScript {
  sonaro_status begin_status = SONARO_OK;
  Throw begin_throw = Throw::kNone;
  sonaro_status check_status = SONARO_OK;
  Throw reset_throw = Throw::kNone;
  std::vector<StreamStep> feeds;  // one per feed in order; the last repeats
  StreamStep finalize;
  bool finalize_keeps_text = true;  // finalize leaves the last feed's result as it is
  // What the hooks saw.
  int begins = 0, feeds_seen = 0, finalizes = 0, resets = 0;
  std::vector<int> piece_sizes;
  sonaro_run_params begin_params{};
  std::vector<std::string> begin_vocabulary;
  std::string begin_language;
  int32_t begin_preset = -1;
};

StreamScript &stream_script();

// The script of this process; reset by every ScriptedArchs.
Script &script();

// Registers the three descriptors and resets the script.
class ScriptedArchs {
 public:
  ScriptedArchs();
  ~ScriptedArchs();
  ScriptedArchs(const ScriptedArchs &) = delete;
  ScriptedArchs &operator=(const ScriptedArchs &) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streaming recognisers: "scripted_stream" (the interface settles the text from its
// history) and a stand-in registered under "parakeet" (it commits tokens itself).
// Both declare the streaming capability.

// Writes a file naming `arch` into `dir` and loads it (null on failure).
sonaro_model *load_scripted(const std::filesystem::path &dir, const std::string &arch);

// The labels of the scripted language identifier: en, ro, de, fr ("eng" is an alias of
// en, "rum" of ro).
const sonaro::LanguageLabelTable &scripted_labels();

// Throws as asked (nothing for kNone).
void throw_as(Throw what);

}  // namespace parlivo::test
