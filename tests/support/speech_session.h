#pragma once

// Speech models and sessions of the engine interface as owned handles, and a short
// deterministic test signal, for the tests of the speech architectures.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "sonaro.h"

namespace parlivo::test {

struct ModelDeleter {
  void operator()(sonaro_model *m) const { sonaro_model_free(m); }
};
struct SessionDeleter {
  void operator()(sonaro_session *s) const { sonaro_session_free(s); }
};
using ModelPtr = std::unique_ptr<sonaro_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<sonaro_session, SessionDeleter>;

// Loads the file: the status, and the model on 0.
sonaro_status load_model_file(const std::filesystem::path &path, ModelPtr &out);
// A speech session on two threads with the given context and cache type, or null.
SessionPtr open_session(sonaro_model *model, int32_t n_ctx = 0, int32_t kv_type = 0);

// A speech session on `threads` threads (below 1: the default), or null.
SessionPtr open_session_with_threads(sonaro_model *model, int threads);

// A short, deterministic test signal of `seconds`: a 220 Hz tone with a little noise.
std::vector<float> test_audio(double seconds, uint32_t seed = 7);

}  // namespace parlivo::test
