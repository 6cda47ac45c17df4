// The two model files of the runtime, made small by the model writers: a canary model
// scripted to say "Hello world." for English ("Salut lume!" for Romanian) whatever it
// hears, and an ecapa_tdnn identifier whose classifier always picks one language.
#pragma once

#include <filesystem>
#include <string>

#include "model/model_files.h"

namespace parlivo::test {

struct SpeechModelFiles {
  std::filesystem::path speech;  // written below the folder given
  std::filesystem::path langid;
  ModelFile speech_record;       // pinned name, size and digest of each file
  ModelFile langid_record;
};

// The English transcript of the scripted speech model.
inline constexpr const char *kScriptedEnglish = "Hello world.";

// Writes both files into `dir` under the release's file names; `language` is the one
// the identifier always picks ("en" or "ro").
SpeechModelFiles write_speech_models(const std::filesystem::path &dir, const std::string &language = "en");

// A manifest pinning these files, fetched from `base_url` ("https://127.0.0.1:port/",
// empty: no server) with the given trust store.
ModelManifest manifest_for(const SpeechModelFiles &files, const std::string &base_url,
                           const std::filesystem::path &trust_file);

// Spoken English from espeak-ng as 16 kHz samples (empty when espeak-ng fails).
std::vector<float> spoken_words(const std::filesystem::path &dir, const std::string &text);

}  // namespace parlivo::test
