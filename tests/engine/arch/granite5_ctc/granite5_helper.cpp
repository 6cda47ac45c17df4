/*
 * Generates sine recordings whose pitch names a label, and describes the small scripted model that
 * reads them back. The caller saves and loads that description first, then builds audio from the
 * same one, since the tone frequencies are computed from it.
 */
#include "granite5_helper.h"
#include "support/speech_files.h"

#include <cmath>

namespace parlivo::test {

sonaro_status load_granite5(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out, const std::string &name) {
  return write_and_load(file, dir / name, out);
}

tools::Granite5Desc scripted_granite5(std::vector<std::string> labels, std::vector<int32_t> subsample) {
  tools::Granite5Desc d;
  d.layers = 2;
  d.num_mels = 16;
  d.hidden = 16;
  d.self_cond_layer = 0;
  d.subsample_layers = std::move(subsample);
  d.labels = std::move(labels);
  return d;
}

std::vector<float> tone_audio(const tools::Granite5Desc &desc, const std::vector<Tone> &tones) {
  std::vector<float> out;
  for (const Tone &t : tones) {
    const int n = static_cast<int>(std::lround(t.seconds * 16000));
    // Labels count from 1 and bands from 0, so label 1 sounds band 0.
    const double hz = t.label > 0 ? tools::granite5_band_hz(desc, t.label - 1) : 0.0;
    for (int i = 0; i < n; ++i)
      out.push_back(t.label > 0 ? static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 16000.0)) : 0.0f);
  }
  return out;
}

}  // namespace parlivo::test
