#pragma once

// Shared pieces of the parakeet tests: model files written by the model writer,
// loading, and runs through the engine interface.

#include <map>
#include <string>
#include <vector>

#include "arch/parakeet/session.h"
#include "model_writer/parakeet_file.h"
#include "sonaro.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_parakeet(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                            const std::string &name = "parakeet.gguf");

// A scripted transducer of the given head spelling `pieces` (TDT durations per piece).
tools::ParakeetDesc scripted(const std::string &head, std::vector<std::string> pieces, std::vector<int> durations = {},
                             int blank_duration = 1);

// Gives every tensor of the file that the fixture holds the fixture's values.
void fill_from_fixture(tools::FileDesc &file, const std::map<std::string, FixtureArray> &fixture);

// The parakeet session behind a handle.
inline sonaro::parakeet::ParakeetSession &session_of(sonaro_session *s) {
  return *static_cast<sonaro::parakeet::ParakeetSession *>(s);
}

// Runs the session on `pcm` with timestamps `ts` (and the language); the status.
sonaro_status run_with(sonaro_session *s, const std::vector<float> &pcm, int32_t ts = SONARO_TIMESTAMPS_AUTO,
                       const char *language = nullptr, bool keep_special = false);

}  // namespace parlivo::test
