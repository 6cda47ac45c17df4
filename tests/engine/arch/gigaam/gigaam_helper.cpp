/*
 * Thin adapters between the shared test support and gigaam: they write and load a described model,
 * reach the concrete model or session behind a handle, and place tones on the frequencies of the
 * model's bands.
 */
#include "gigaam_helper.h"
#include "support/speech_files.h"

namespace parlivo::test {

sonaro_status load_gigaam(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out, const std::string &name) {
  return write_and_load(file, dir / name, out);
}

// The cast is not checked, so the handle must hold a gigaam model; the reference lasts as long as
// the handle keeps it.
sonaro::gigaam::GigaamModel &gigaam_model(const ModelPtr &m) { return *static_cast<sonaro::gigaam::GigaamModel *>(m.get()); }

sonaro::gigaam::GigaamSession &gigaam_session(const SessionPtr &s) {
  return *static_cast<sonaro::gigaam::GigaamSession *>(s.get());
}

tools::GigaamDesc scripted_ctc(std::vector<std::string> labels) {
  tools::GigaamDesc d;
  d.labels = std::move(labels);
  return d;
}

// The frequencies come from desc, so pass the description the model was built from, or the tones
// miss its bands.
std::vector<float> gigaam_tones(const tools::GigaamDesc &desc, const std::vector<ToneSpan> &spans) {
  return tone_recording([&](int band) { return tools::gigaam_band_hz(desc, band); }, spans);
}

}  // namespace parlivo::test
