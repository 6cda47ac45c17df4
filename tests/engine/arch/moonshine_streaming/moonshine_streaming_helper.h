#pragma once

// Shared pieces of the moonshine_streaming tests: model files written by the model
// writer, loaded from a temporary folder.

#include <string>
#include <vector>

#include "model_writer/moonshine_streaming_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_moonshine_streaming(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out);

// A small scripted model that emits `pieces` and then end of text (or, with
// `loop_to` >= 0, returns to that piece for ever), with the given position cap and
// samples per raw frame.
tools::MoonshineStreamingDesc scripted_moonshine_streaming(std::vector<std::string> pieces, int loop_to = -1,
                                                           int max_positions = 64, int frame_len = 16);

}  // namespace parlivo::test
