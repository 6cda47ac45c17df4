#pragma once

// Shared pieces of the canary tests: model files written by the model writer, loading,
// sessions and runs through the engine interface.

#include <memory>
#include <string>
#include <vector>

#include "model_writer/canary_file.h"
#include "sonaro.h"
#include "support/temp_dir.h"

namespace parlivo::test {

struct ModelDeleter {
  void operator()(sonaro_model *m) const { sonaro_model_free(m); }
};
struct SessionDeleter {
  void operator()(sonaro_session *s) const { sonaro_session_free(s); }
};
using ModelPtr = std::unique_ptr<sonaro_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<sonaro_session, SessionDeleter>;

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_canary(const TempDir &dir, const tools::CanaryFile &file, ModelPtr &out,
                          const std::string &name = "canary.gguf");
SessionPtr open_session(sonaro_model *model, int32_t n_ctx = 0, int32_t kv_type = 0);

// A short, deterministic test signal of `seconds`.
std::vector<float> test_audio(double seconds, uint32_t seed = 7);

// Scripts of the scripted test model.
tools::CanaryDesc scripted_desc(const std::string &format = "canary2");

}  // namespace parlivo::test
