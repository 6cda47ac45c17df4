/*
 * Writes a cohere_asr model description to a file in the test's folder and loads it, and describes
 * a model whose decoder answers each language with a fixed list of pieces. The scripted
 * description has to be turned into a file description before it can be loaded.
 */
#include "cohere_helper.h"

namespace parlivo::test {

sonaro_status load_cohere(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out) {
  const auto path = dir.fresh("cohere.gguf");
  file.write(path);
  return load_model_file(path, out);
}

tools::CohereDesc scripted_cohere() {
  tools::CohereDesc d;
  d.languages = {"en", "ro", "de", "fr", "es", "it"};
  d.enc_layers = 1;
  d.dec_layers = 2;
  auto script = [](std::string language, std::vector<std::string> pieces) {
    tools::CohereScript s;
    s.language = std::move(language);
    s.pieces = std::move(pieces);
    return s;
  };
  d.scripts = {
      script("en", {"\u2581Hello", "\u2581world", "."}),
      script("ro", {"\u2581Salut", "\u2581lume", "!"}),
      script("de", {"\u2581Hallo", "<|de|>"}),
      script("fr", {"\u2581one", "\u2581two", "\u2581three", "\u2581four", "\u2581five", "\u2581six", "\u2581seven",
                    "\u2581eight"}),
      script("it", {}),
  };
  // This script has no end: after piece 1 it goes back to piece 0.
  tools::CohereScript loop = script("es", {"\u2581la", "\u2581da"});
  loop.open_end = true;
  loop.loop_to = 0;
  d.scripts.push_back(loop);
  return d;
}

}  // namespace parlivo::test
