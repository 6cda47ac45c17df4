/*
 * Builds tiny transducer descriptions, saves model files into a test's temporary folder, and runs
 * sessions with chosen options, so that tests need neither downloaded models nor direct handling
 * of the parameter struct.
 */
#include "parakeet_helper.h"
#include "support/speech_files.h"
#include "support/stage_compare.h"

namespace parlivo::test {

sonaro_status load_parakeet(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out, const std::string &name) {
  return write_and_load(file, dir / name, out);
}

tools::ParakeetDesc scripted(const std::string &head, std::vector<std::string> pieces, std::vector<int> durations,
                             int blank_duration) {
  tools::ParakeetDesc d;
  d.head = head;
  // One layer of width 16 keeps the file small and the run quick; the script, not the encoder,
  // settles which pieces come out.
  d.enc_layers = 1;
  d.enc_d = 16;
  d.enc_heads = 2;
  d.enc_ff = 16;
  d.scripted = true;
  d.pred_layers = 1;
  d.script.pieces = std::move(pieces);
  d.script.durations = std::move(durations);
  d.script.blank_duration = blank_duration;
  return d;
}

void fill_from_fixture(tools::FileDesc &file, const std::map<std::string, FixtureArray> &fixture) {
  use_fixture_weights(file, fixture);
}

sonaro_status run_with(sonaro_session *s, const std::vector<float> &pcm, int32_t ts, const char *language,
                       bool keep_special) {
  sonaro_run_params p;
  // Fills in the defaults first, so fields not set below keep valid values.
  sonaro_run_params_default(&p);
  p.timestamps = ts;
  p.language = language;
  p.keep_special_tokens = keep_special ? 1 : 0;
  return sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
}

}  // namespace parlivo::test
