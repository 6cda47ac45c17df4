#pragma once

// Shared pieces of the granite_speech tests: model files written by the model writer,
// loading and sessions.

#include <string>

#include "arch/granite_speech/model.h"
#include "model_writer/granite_speech_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_granite_speech(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                                  const std::string &name = "granite_speech.gguf");

// A session with the thread count and decoder context given, or null.
SessionPtr granite_session(sonaro_model *model, int threads = 2, int32_t n_ctx = 0);

inline const sonaro::granite::GraniteModel &granite_model(const sonaro_model *m) {
  return *static_cast<const sonaro::granite::GraniteModel *>(m);
}

}  // namespace parlivo::test
