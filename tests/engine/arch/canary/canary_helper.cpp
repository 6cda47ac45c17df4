/*
 * Puts a generated canary model on disk and loads it through the general model loader, and
 * describes the small model whose answers the run tests know in advance. Each script ties a source
 * language, a target language and the punctuation switch to the pieces the decoder gives out for
 * that prompt. Callers can change the returned description before they build a file from it.
 */
#include "canary_helper.h"

namespace parlivo::test {

sonaro_status load_canary(const TempDir &dir, const tools::CanaryFile &file, ModelPtr &out, const std::string &name) {
  const auto path = dir / name;
  file.write(path);
  return load_model_file(path, out);
}

tools::CanaryDesc scripted_desc(const std::string &format) {
  tools::CanaryDesc d;
  d.prompt_format = format;
  d.languages = {"en", "ro", "de", "fr"};
  d.translation_pairs = {"en>en", "ro>ro", "de>de", "en>de", "en>ro", "en>fr"};
  d.enc_layers = 1;
  d.enc_d = 32;
  d.dec_layers = 2;
  using tools::Script;
  auto script = [](std::string src, std::string tgt, bool pnc, std::vector<std::string> pieces) {
    Script s;
    s.source = std::move(src);
    s.target = std::move(tgt);
    // Equal languages mean plain transcription: en to en leaves this false, en to de sets it.
    s.translate = s.source != s.target;
    s.pnc = pnc;
    s.pieces = std::move(pieces);
    return s;
  };
  d.scripts = {
      script("en", "en", true, {"\u2581Hello", "\u2581world", "."}),
      script("en", "en", false, {"\u2581hello", "\u2581there"}),
      script("ro", "ro", true, {"\u2581Salut", "\u2581lume", "!"}),
      script("en", "de", true, {"\u2581Hallo", "\u2581Welt", "?"}),
      script("en", "ro", true, {"\u2581Bun\xC4\x83", "\u2581ziua"}),
      script("de", "de", true, {}),  // end of text at once
      script("en", "fr", true, {"\u2581one", "\u2581two", "\u2581three", "\u2581four",
                                "\u2581five", "\u2581six", "\u2581seven", "\u2581eight"}),
  };
  // ro, pnc off: a two-piece block repeating for ever.
  Script loop = script("ro", "ro", false, {"\u2581la", "\u2581da"});
  loop.open_end = true;
  // Piece 0 follows the last piece, so the output runs la da la da and never reaches an end.
  loop.loop_to = 0;
  d.scripts.push_back(loop);
  // The continuation of a transcript prefix.
  d.extra_pieces = {"\u2581so"};
  Script prefix = script("fr", "fr", true, {"\u2581so", "\u2581far"});
  d.scripts.push_back(prefix);
  return d;
}

}  // namespace parlivo::test
