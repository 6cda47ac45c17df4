#pragma once

// The tiny granite_speech5_ctc model of tools/reference/granite5_ctc_indep_ref.py as a
// model file: its weights come from the fixture the script wrote, its keys and
// vocabulary are written here, and every key or tensor can be changed for a refusal or
// a scripted read-out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/indep_model.h"

namespace granite5_indep {

using parlivo::test::Fixture;

// The fixture of the reference (loaded once).
const Fixture &fixture();

// The vocabulary of the tiny model.
const std::vector<std::string> &vocabulary();

constexpr int kLayers = 5;
constexpr int kMels = 8;
constexpr int kHop = 64;
constexpr int kVocab = 12;

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // The subsampling list as written (the reference's blocks 2 and 0, unsorted), or none.
  std::optional<std::vector<int32_t>> subsample = std::vector<int32_t>{2, 0};
  // The blocks written: the first n_layers of the fixture's (default: all).
  std::optional<int> layers;
};

// Writes the model file and returns its path.
std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "granite5_indep.gguf");

// The fixture array's values as floats.
std::vector<float> values(const std::string &name);
// A text the reference wrote (byte values).
std::string text(const std::string &name);

}  // namespace granite5_indep
