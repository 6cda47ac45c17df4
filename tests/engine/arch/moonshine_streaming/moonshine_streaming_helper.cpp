/*
 * Writes model descriptions to disk and loads them through the ordinary file loader, and builds
 * the small scripted description that tests can pass to that step.
 */
#include "moonshine_streaming_helper.h"

namespace parlivo::test {

sonaro_status load_moonshine_streaming(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out) {
  const auto path = dir / "moonshine_streaming.gguf";
  // A second call with the same folder writes to the same file name.
  file.write(path);
  return load_model_file(path, out);
}

tools::MoonshineStreamingDesc scripted_moonshine_streaming(std::vector<std::string> pieces, int loop_to,
                                                           int max_positions, int frame_len) {
  tools::MoonshineStreamingDesc d;
  d.enc_layers = 2;
  d.dec_layers = 1;
  d.dec_d = 96;  // room for the codes of every scripted piece
  d.dec_ff = 64;
  // Needed because the decoder's 96 differs from the encoder's default width of 48.
  d.adapter_proj = true;
  d.max_positions = max_positions;
  d.frame_len = frame_len;
  d.scripted = true;
  d.script = std::move(pieces);
  d.open_end = loop_to >= 0;
  d.loop_to = loop_to;
  return d;
}

}  // namespace parlivo::test
