#pragma once

// Shared pieces of the granite5 CTC tests: model files written by the model writer,
// loading, and tone recordings for the scripted models.

#include <string>
#include <vector>

#include "model_writer/granite5_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_granite5(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                            const std::string &name = "granite5.gguf");

// A scripted model reading the tones of `tones` (label k = the pieces' k-th, 1-based),
// one layer at `subsample` blocks.
tools::Granite5Desc scripted_granite5(std::vector<std::string> labels, std::vector<int32_t> subsample = {});

// A recording of 16 kHz samples: for each entry, `seconds` of the tone of label
// `label` (0: silence).
struct Tone {
  int label;
  double seconds;
};
std::vector<float> tone_audio(const tools::Granite5Desc &desc, const std::vector<Tone> &tones);

}  // namespace parlivo::test
