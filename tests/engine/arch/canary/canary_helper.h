#pragma once

// Shared pieces of the canary tests: model files written by the model writer, loading,
// sessions and runs through the engine interface.

#include <string>
#include <vector>

#include "model_writer/canary_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_canary(const TempDir &dir, const tools::CanaryFile &file, ModelPtr &out,
                          const std::string &name = "canary.gguf");
// Scripts of the scripted test model.
tools::CanaryDesc scripted_desc(const std::string &format = "canary2");

}  // namespace parlivo::test
