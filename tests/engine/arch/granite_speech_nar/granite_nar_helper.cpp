/*
 * Builds small scripted models and matching test audio, and wraps loading, session opening and
 * text reading. The audio depends on the model's desc: tone_audio places each label's tone with
 * its n_fft and num_mels, so both must come from the same settings.
 */
#include "granite_nar_helper.h"

#include <cmath>

#include "model_writer/granite5_file.h"
#include "support/speech_files.h"

namespace parlivo::test {

sonaro_status load_granite_nar(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                               const std::string &name) {
  return write_and_load(file, dir / name, out);
}

SessionPtr nar_session(sonaro_model *model, int threads, int32_t n_ctx) {
  return open_session_with_threads(model, threads, n_ctx);
}

tools::GraniteNarDesc scripted_granite_nar(std::vector<std::string> labels,
                                           std::vector<std::pair<std::string, std::string>> rewrite) {
  tools::GraniteNarDesc d;
  d.num_mels = 16;
  d.enc_hidden = 16;
  // Must run before labels is moved out below. One class more than the labels, since label numbers
  // start at 1 and 0 is silence: two labels give 3 classes.
  d.char_classes = static_cast<int>(labels.size()) + 1;
  d.labels = std::move(labels);
  d.rewrite = std::move(rewrite);
  return d;
}

std::vector<float> tone_audio(const tools::GraniteNarDesc &desc, const std::vector<Tone> &tones) {
  std::vector<float> out;
  for (const Tone &t : tones) {
    const int n = static_cast<int>(std::lround(t.seconds * 16000));
    const double hz = t.label > 0 ? tools::band_hz(desc.n_fft, desc.num_mels, t.label - 1) : 0.0;
    for (int i = 0; i < n; ++i)
      out.push_back(t.label > 0 ? static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 16000.0)) : 0.0f);
  }
  return out;
}

std::string text_of(const sonaro_session *s) {
  const char *t = sonaro_full_text(s);
  return t != nullptr ? t : "";
}

}  // namespace parlivo::test
