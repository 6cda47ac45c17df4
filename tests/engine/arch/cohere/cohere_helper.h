#pragma once

// Shared pieces of the cohere_asr tests: model files written by the model writer and
// the scripts of the scripted test model.

#include <string>

#include "model_writer/cohere_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_cohere(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out);

// en "Hello world.", ro "Salut lume!", de "Hallo<|de|>", fr "one" to "eight", es a
// block "la da" repeating for ever, it end of text at once.
tools::CohereDesc scripted_cohere();

}  // namespace parlivo::test
