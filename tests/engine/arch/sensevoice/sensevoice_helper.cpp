/*
 * Writes a model description to a GGUF file in a temporary folder, loads it through the engine,
 * and supplies the three-word scripted description.
 */
#include "sensevoice_helper.h"

namespace parlivo::test {

sonaro_status load_sensevoice(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out) {
  const auto path = dir.fresh("sensevoice.gguf");
  file.write(path);
  return load_model_file(path, out);
}

tools::SenseVoiceDesc scripted_labels() {
  return tools::scripted_sensevoice({"\u2581one", "\u2581two", "\u2581three"});
}

}  // namespace parlivo::test
