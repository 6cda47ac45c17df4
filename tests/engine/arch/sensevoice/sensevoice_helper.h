#pragma once

// Shared pieces of the sensevoice tests: model files written by the model writer and
// loaded through the engine interface.

#include "model_writer/sensevoice_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_sensevoice(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out);

// The scripted description the run tests use: labels "▁one", "▁two", "▁three".
tools::SenseVoiceDesc scripted_labels();

}  // namespace parlivo::test
