#pragma once

// Model files written and loaded in one step, and speech sessions of a chosen size,
// for the tests of the speech architectures.

#include <cstdint>
#include <filesystem>

#include "support/speech_session.h"

namespace parlivo::test {

// Writes the model file `file` describes to `path` and loads it: the status, and the
// model on 0.
template <class File>
sonaro_status write_and_load(const File &file, const std::filesystem::path &path, ModelPtr &out) {
  file.write(path);
  return load_model_file(path, out);
}

// A speech session on `threads` threads (below 1: the default) with a decoder context
// of `n_ctx` (0: the model's own), or null.
SessionPtr open_session_with_threads(sonaro_model *model, int threads, int32_t n_ctx);

}  // namespace parlivo::test
