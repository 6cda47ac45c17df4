#include "canary_helper.h"

#include <cmath>

namespace parlivo::test {

sonaro_status load_canary(const TempDir &dir, const tools::CanaryFile &file, ModelPtr &out, const std::string &name) {
  const auto path = dir / name;
  file.write(path);
  sonaro_model *m = nullptr;
  const sonaro_status st = sonaro_model_load_file(path.string().c_str(), nullptr, &m);
  out.reset(m);
  return st;
}

SessionPtr open_session(sonaro_model *model, int32_t n_ctx, int32_t kv_type) {
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  p.n_threads = 2;
  p.n_ctx = n_ctx;
  p.kv_type = kv_type;
  sonaro_session *s = nullptr;
  if (sonaro_session_init(model, &p, &s) != SONARO_OK) return nullptr;
  return SessionPtr(s);
}

std::vector<float> test_audio(double seconds, uint32_t seed) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  uint32_t s = seed;
  for (size_t i = 0; i < pcm.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    const double noise = static_cast<double>(s >> 8) / 16777216.0 - 0.5;
    pcm[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * i / 16000.0) + 0.05 * noise);
  }
  return pcm;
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
  loop.loop_to = 0;
  d.scripts.push_back(loop);
  // The continuation of a transcript prefix.
  d.extra_pieces = {"\u2581so"};
  Script prefix = script("fr", "fr", true, {"\u2581so", "\u2581far"});
  d.scripts.push_back(prefix);
  return d;
}

}  // namespace parlivo::test
