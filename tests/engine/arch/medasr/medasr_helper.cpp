#include "medasr_helper.h"
#include "support/speech_files.h"

namespace parlivo::test {

sonaro_status load_medasr(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out, const std::string &name) {
  return write_and_load(file, dir / name, out);
}

sonaro::medasr::MedAsrModel &medasr_model(const ModelPtr &m) { return *static_cast<sonaro::medasr::MedAsrModel *>(m.get()); }

sonaro::medasr::MedAsrSession &medasr_session(const SessionPtr &s) {
  return *static_cast<sonaro::medasr::MedAsrSession *>(s.get());
}

std::vector<float> medasr_tones(const tools::MedAsrDesc &desc, const std::vector<ToneSpan> &spans) {
  return tone_recording([&](int band) { return tools::medasr_band_hz(desc, band); }, spans);
}

}  // namespace parlivo::test
