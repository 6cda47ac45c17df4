/*
 * Loads the two models into sessions and turns a recording into text with them. Recognition first
 * prepares the audio, identifies one language for the whole recording, then transcribes the
 * prepared pieces in order in that language and joins their texts. Engine failures arrive as
 * variant alternatives and leave as Error values, ending the work at the first one.
 */
#include "engine/speech.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "platform/system.h"
#include "speech/prepare.h"

namespace parlivo {

namespace {

Error engine_error(const binding::EngineError &e) { return Error(e.display()); }

// Trims Unicode white space at both ends.
std::string trim(const std::string &s) {
  // Decodes the code point at i and sets next to the position after it. Malformed UTF-8 gives a
  // negative c and counts as no space, so trimming stops there and keeps the bytes.
  auto space_at = [&](int32_t i, int32_t &next) {
    UChar32 c;
    next = i;
    U8_NEXT(reinterpret_cast<const uint8_t *>(s.data()), next, static_cast<int32_t>(s.size()), c);
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
  };
  int32_t start = 0, next = 0;
  while (start < static_cast<int32_t>(s.size()) && space_at(start, next)) start = next;
  int32_t end = static_cast<int32_t>(s.size());
  // Walks back one code point at a time, skipping continuation bytes (10xxxxxx) to reach the lead
  // byte. For a trailing no-break space, C2 A0, begin moves from A0 to C2 and both bytes go;
  // testing A0 alone would find no space.
  while (end > start) {
    int32_t begin = end - 1;
    while (begin > start && (static_cast<uint8_t>(s[static_cast<size_t>(begin)]) & 0xC0) == 0x80) {
      --begin;
    }
    if (!space_at(begin, next)) break;
    end = begin;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace

int32_t engine_thread_count(unsigned processors) {
  // A count of 0 is taken as 1. The subtraction is signed, so it gives 0 and is raised to 1; 4
  // processors give 3 threads and 16 give 8.
  long n = processors == 0 ? 1 : static_cast<long>(processors);
  return static_cast<int32_t>(std::clamp(n - 1, 1L, 8L));
}

Result<SpeechEngine> load_speech_models(const std::filesystem::path &speech_path,
                                        const ModelFile &langid_file,
                                        std::optional<int32_t> thread_count) {
  if (auto e = binding::init_backends()) return engine_error(*e);
  int32_t threads = thread_count.value_or(engine_thread_count(platform::processor_count()));

  binding::EngineResult<binding::ModelHandle> speech =
      binding::load_model(speech_path, {binding::BackendChoice::Auto, nullptr, false});
  if (auto *e = std::get_if<binding::EngineError>(&speech)) return engine_error(*e);
  std::filesystem::path langid_path = speech_path.parent_path() / langid_file.file_name;
  // The check must come before load_model, so that a file not matching its record never reaches
  // the engine.
  if (Status ok = verify_model_file(langid_path, langid_file); !ok) return std::move(ok).error();
  binding::EngineResult<binding::ModelHandle> langid =
      binding::load_model(langid_path, {binding::BackendChoice::Cpu, nullptr, false});
  if (auto *e = std::get_if<binding::EngineError>(&langid)) return engine_error(*e);

  auto langid_session =
      binding::new_langid_session(std::get<binding::ModelHandle>(langid), threads);
  if (auto *e = std::get_if<binding::EngineError>(&langid_session)) return engine_error(*e);
  auto asr_session =
      binding::new_asr_session(std::get<binding::ModelHandle>(speech), {threads, 0, 0});
  if (auto *e = std::get_if<binding::EngineError>(&asr_session)) return engine_error(*e);
  return SpeechEngine(std::move(std::get<binding::AsrSession>(asr_session)),
                      std::move(std::get<binding::LangidSession>(langid_session)));
}

Result<SpeechEngine> load_speech_models(const std::filesystem::path &speech_path) {
  return load_speech_models(speech_path, langid_model_file());
}

Result<Output> recognize_recording(SpeechEngine &engine, std::span<const float> samples,
                                   bool filter_speech, bool noise_suppression,
                                   const DetectorFactory &make_detector) {
  Result<PreparedAudio> prepared =
      preprocess_recording(samples, filter_speech, noise_suppression, make_detector);
  if (!prepared) return std::move(prepared).error();
  // No samples to identify is a normal result with empty text and language "und", so this test has
  // to precede the length test, which would make it an error.
  if (prepared->langid_samples.empty()) return Output{"", "und", false, true};
  if (prepared->langid_samples.size() < kLeastLangidSamples) {
    return Error("Speak for at least half a second so the language can be detected");
  }
  auto langid = binding::run_langid(engine.langid, prepared->langid_samples,
                                    std::vector<std::string>{"en", "ro"});
  if (auto *e = std::get_if<binding::EngineError>(&langid)) return engine_error(*e);
  const binding::LangidResult &result = std::get<binding::LangidResult>(langid);
  if (result.entries.empty()) return Error("Language detector returned no language");
  const binding::LangidEntry &top = result.entries.front();
  float p = top.probability;
  // Only the first entry is used, and its code goes on to the transcription options, so anything
  // but the two requested languages is refused. The probability must lie above 0 and at most 1;
  // NaN and infinity fail too.
  if ((top.code != "en" && top.code != "ro") || !std::isfinite(p) || !(p > 0.0f) || p > 1.0f) {
    return Error("Language detector returned an invalid result");
  }

  std::string text;
  binding::RunOptions options;
  options.language = top.code;
  options.task = 0;
  options.timestamps = 1;
  // Each pair holds sample offsets into prepared->samples, with end exclusive. An error in one
  // piece drops the text gathered from earlier ones.
  for (const auto &[start, end] : prepared->pieces) {
    std::span<const float> piece(prepared->samples.data() + start, end - start);
    auto run = binding::run_session(engine.speech, piece, options);
    if (auto *e = std::get_if<binding::EngineError>(&run)) return engine_error(*e);
    std::string piece_text = trim(std::get<binding::Transcript>(run).text);
    // Skipping empty pieces before adding the separator avoids doubled or leading spaces: "
    // Hello", " " and "world" become "Hello world".
    if (piece_text.empty()) continue;
    if (!text.empty()) text.push_back(' ');
    text += piece_text;
  }
  // Either sign of doubt is enough: p = 0.9 with an allowed_mass of 0.05 is uncertain, while
  // exactly 0.75 passes the first test. The text is returned either way.
  bool uncertain = p < 0.75f || result.allowed_mass < 0.1f;
  return Output{text, top.code, false, uncertain};
}

}  // namespace parlivo
