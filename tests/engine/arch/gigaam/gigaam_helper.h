#pragma once

// Shared pieces of the gigaam tests: model files written by the model writer, loading,
// the model and session behind the handles, and tone recordings for scripted models.

#include <string>
#include <vector>

#include "arch/gigaam/model.h"
#include "model_writer/gigaam_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_gigaam(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                          const std::string &name = "gigaam.gguf");

sonaro::gigaam::GigaamModel &gigaam_model(const ModelPtr &m);
sonaro::gigaam::GigaamSession &gigaam_session(const SessionPtr &s);


// A scripted CTC model whose labels are `labels` (band k lights label k).
tools::GigaamDesc scripted_ctc(std::vector<std::string> labels);

// Tones of the scripted model's bands (band -1: silence).
std::vector<float> gigaam_tones(const tools::GigaamDesc &desc, const std::vector<ToneSpan> &spans);

}  // namespace parlivo::test
