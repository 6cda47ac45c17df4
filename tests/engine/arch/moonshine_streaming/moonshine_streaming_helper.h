#pragma once

// Shared pieces of the moonshine_streaming tests: model files written by the model
// writer, loaded from a temporary folder.

#include "model_writer/moonshine_streaming_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_moonshine_streaming(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out);

}  // namespace parlivo::test
