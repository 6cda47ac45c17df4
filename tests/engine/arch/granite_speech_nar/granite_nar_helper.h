#pragma once

// Shared pieces of the granite NAR tests: model files written by the model writer,
// loading, sessions, tone recordings for the scripted models and the run's text.

#include <string>
#include <vector>

#include "model_writer/granite_nar_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_granite_nar(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                               const std::string &name = "granite_nar.gguf");

// A session with the thread count and decoder context given, or null.
SessionPtr nar_session(sonaro_model *model, int threads = 2, int32_t n_ctx = 0);

// A scripted model: tone labels (label k = labels[k - 1]) and the decoder's mapping.
tools::GraniteNarDesc scripted_granite_nar(std::vector<std::string> labels,
                                           std::vector<std::pair<std::string, std::string>> rewrite = {});

// 16 kHz samples: for each entry, `seconds` of the tone of label `label` (0: silence).
struct Tone {
  int label;
  double seconds;
};
std::vector<float> tone_audio(const tools::GraniteNarDesc &desc, const std::vector<Tone> &tones);

// The session's text, and its segment count.
std::string text_of(const sonaro_session *s);

}  // namespace parlivo::test
