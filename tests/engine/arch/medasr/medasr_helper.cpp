#include "medasr_helper.h"

namespace parlivo::test {

sonaro_status load_medasr(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out, const std::string &name) {
  const auto path = dir / name;
  file.write(path);
  return load_model_file(path, out);
}

sonaro::medasr::MedAsrModel &medasr_model(const ModelPtr &m) { return *static_cast<sonaro::medasr::MedAsrModel *>(m.get()); }

sonaro::medasr::MedAsrSession &medasr_session(const SessionPtr &s) {
  return *static_cast<sonaro::medasr::MedAsrSession *>(s.get());
}

SessionPtr medasr_session_with_threads(sonaro_model *m, int threads) {
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  p.n_threads = threads;
  sonaro_session *s = nullptr;
  if (sonaro_session_init(m, &p, &s) != SONARO_OK) return nullptr;
  return SessionPtr(s);
}

std::vector<float> medasr_tones(const tools::MedAsrDesc &desc, const std::vector<ToneSpan> &spans) {
  return tone_recording([&](int band) { return tools::medasr_band_hz(desc, band); }, spans);
}

}  // namespace parlivo::test
