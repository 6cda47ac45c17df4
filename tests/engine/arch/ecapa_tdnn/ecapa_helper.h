#pragma once

// Shared pieces of the ecapa_tdnn tests: model files from the writer, a loaded model
// with a session, and the reference fixture.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "ecapa_writer/ecapa_file.h"
#include "sonaro.h"
#include "support/temp_dir.h"

namespace ecapa_test {

using parlivo::tools::EcapaDesc;
using parlivo::tools::EcapaFile;

struct ModelDeleter {
  void operator()(sonaro_model *m) const { sonaro_model_free(m); }
};
struct SessionDeleter {
  void operator()(sonaro_langid_session *s) const { sonaro_langid_session_free(s); }
};
using ModelPtr = std::unique_ptr<sonaro_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<sonaro_langid_session, SessionDeleter>;

// Writes the file and loads it: the status, and the model on 0.
int load(parlivo::test::TempDir &dir, EcapaFile &file, ModelPtr &out, const std::string &name = "m.gguf");
int load(parlivo::test::TempDir &dir, const EcapaDesc &desc, ModelPtr &out);
SessionPtr session(sonaro_model *model, int32_t threads = 2);
// The architecture's run, as the engine's language-identification run calls it.
int run(sonaro_langid_session *s, const std::vector<float> &pcm, std::vector<float> &logits);

struct Array {
  std::vector<int64_t> ne;  // ggml order
  std::vector<float> data;
};
// tests/engine/arch/ecapa_tdnn/fixtures/<name>, written by tools/reference/ecapa_tdnn_ref.py.
std::map<std::string, Array> load_fixture(const std::string &name);

}  // namespace ecapa_test
