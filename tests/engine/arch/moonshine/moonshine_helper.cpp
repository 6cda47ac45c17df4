/*
 * Carries a test from a scripted description to a loaded model, with tools::build_moonshine
 * turning the one into the file that the other step writes and loads.
 */
#include "moonshine_helper.h"

namespace parlivo::test {

sonaro_status load_moonshine(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out) {
  // The name is fixed, so a second load in the same folder overwrites the first file.
  const auto path = dir / "moonshine.gguf";
  file.write(path);
  return load_model_file(path, out);
}

tools::MoonshineDesc scripted_moonshine(std::vector<std::string> pieces, int loop_to, int max_positions) {
  tools::MoonshineDesc d;
  d.enc_layers = 1;
  d.dec_layers = 2;
  d.d = 48;
  d.heads = 4;
  d.enc_ff = 32;
  d.dec_ff = 32;
  d.max_positions = max_positions;
  d.scripted = true;
  d.script = std::move(pieces);
  // A loop_to of 0 already counts as a loop, back to the first piece; the default of -1 leaves the
  // end closed.
  d.open_end = loop_to >= 0;
  d.loop_to = loop_to;
  return d;
}

}  // namespace parlivo::test
