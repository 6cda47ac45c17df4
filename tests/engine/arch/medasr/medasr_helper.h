#pragma once

// Shared pieces of the medasr tests: model files written by the model writer, loading,
// the model and session behind the handles, and tone recordings for scripted models.

#include <string>
#include <vector>

#include "arch/medasr/model.h"
#include "model_writer/medasr_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace parlivo::test {

sonaro_status load_medasr(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                          const std::string &name = "medasr.gguf");

sonaro::medasr::MedAsrModel &medasr_model(const ModelPtr &m);
sonaro::medasr::MedAsrSession &medasr_session(const SessionPtr &s);

std::vector<float> medasr_tones(const tools::MedAsrDesc &desc, const std::vector<ToneSpan> &spans);

}  // namespace parlivo::test
