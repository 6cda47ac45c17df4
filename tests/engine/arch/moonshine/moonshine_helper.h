#pragma once

// Shared pieces of the moonshine tests: model files written by the model writer and
// scripted descriptions whose decoder forces chosen pieces.

#include <string>
#include <vector>

#include "model_writer/moonshine_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_moonshine(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out);

// A small scripted model that emits `pieces` and then end of text (or, with
// `loop_to` >= 0, returns to that piece for ever), with the given position cap.
tools::MoonshineDesc scripted_moonshine(std::vector<std::string> pieces, int loop_to = -1, int max_positions = 96);

}  // namespace parlivo::test
