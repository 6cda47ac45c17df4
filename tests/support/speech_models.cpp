/*
 * Builds two tiny model files on disk, records the name, SHA-256 digest and size of each, and
 * turns those records into a manifest. The records are read back from the finished files, so
 * write_speech_models has to run before manifest_for. A separate helper has espeak-ng speak a text
 * into a WAV file and loads its samples.
 */
#if !defined(PARLIVO_NO_GTEST)

#include "support/speech_models.h"

#include <cstdlib>
#include <vector>

#include "audio/wav.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/files.h"
#include "ecapa_writer/ecapa_file.h"
#include "model_writer/canary_file.h"

namespace parlivo::test {

namespace fs = std::filesystem;

namespace {

ModelFile pin(const fs::path &path) {
  std::string bytes = platform::read_file(path).value();
  return ModelFile{path.filename().string(), crypto::digest_to_hex(crypto::sha256(bytes)), "", bytes.size()};
}

}  // namespace

SpeechModelFiles write_speech_models(const fs::path &dir, const std::string &language) {
  fs::create_directories(dir);
  SpeechModelFiles out;
  out.speech = dir / speech_model_file().file_name;
  out.langid = dir / langid_model_file().file_name;

  tools::CanaryDesc d;
  d.enc_layers = 1;
  d.languages = {"en", "ro"};
  d.translation_pairs = {"en>en", "ro>ro"};
  auto script = [](std::string lang, std::vector<std::string> pieces) {
    tools::Script s;
    s.source = lang;
    s.target = lang;
    s.pnc = true;
    s.pieces = std::move(pieces);
    return s;
  };
  // U+2581 marks the start of a word in sentencepiece vocabularies, so the three English pieces
  // join to "Hello world." and the Romanian ones to "Salut lume!".
  d.scripts = {script("en", {"\u2581Hello", "\u2581world", "."}),
               script("ro", {"\u2581Salut", "\u2581lume", "!"})};
  tools::build_canary(d).write(out.speech);

  tools::EcapaFile ecapa(tools::ecapa_tiny_desc());
  // The classifier's bias alone decides: the chosen language far ahead of the rest.
  const std::vector<std::string> codes = tools::ecapa_tiny_desc().codes;
  // For "ro" the entry of that code becomes 1000 and the others stay 0. A language missing from
  // the codes leaves them all at 0, and then none is favoured.
  std::vector<float> bias(codes.size(), 0.0f);
  for (size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == language) bias[i] = 1000.0f;
  // gguf keeps this pointer instead of copying the values, so `bias` must stay alive and unchanged
  // until the write below.
  gguf_set_tensor_data(ecapa.gguf(), "cls.out.bias", bias.data());
  ecapa.write(out.langid.string());

  out.speech_record = pin(out.speech);
  out.langid_record = pin(out.langid);
  return out;
}

ModelManifest manifest_for(const SpeechModelFiles &files, const std::string &base_url,
                           const fs::path &trust_file) {
  ModelManifest m;
  m.speech = files.speech_record;
  m.langid = files.langid_record;
  // With an empty base the url stays empty, as pin left it. Otherwise the path is appended
  // directly, so the base must end in a slash.
  if (!base_url.empty()) {
    m.speech.url = base_url + "desktop/parlivo/models/" + m.speech.file_name;
    m.langid.url = base_url + "desktop/parlivo/models/" + m.langid.file_name;
  }
  m.client.connect_timeout = std::chrono::seconds(20);
  m.client.request_timeout = std::chrono::seconds(60);
  m.client.trust_file = trust_file;
  return m;
}

std::vector<float> spoken_words(const fs::path &dir, const std::string &text) {
  const fs::path wav = dir / "spoken.wav";
  const std::string command = "espeak-ng -v en -w '" + wav.string() + "' '" + text + "'";
  if (std::system(command.c_str()) != 0) return {};
  Result<std::vector<float>> samples = load_wav(wav);
  return samples ? std::move(*samples) : std::vector<float>();
}

}  // namespace parlivo::test

#endif
