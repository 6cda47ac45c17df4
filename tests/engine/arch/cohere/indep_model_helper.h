#pragma once

// The tiny cohere_asr model of tools/reference/cohere_indep_ref.py as a model file:
// its weights come from the fixture the script wrote, its keys and vocabulary are
// written here, and every key or tensor can be changed for a refusal or a scripted
// decode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/indep_model.h"

namespace cohere_indep {

using parlivo::test::Fixture;

// The fixture of the reference (loaded once).
const Fixture &fixture();

// The vocabulary of the tiny model, and the id of a piece (-1 when absent).
const std::vector<std::string> &vocabulary();
int32_t piece_id(const std::string &piece);
constexpr int32_t kEos = 1;

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // A large bias on one token scripts the decode: that token wins every step.
  std::optional<int32_t> forced_token;
  bool eos_key = true;
};

// Writes the model file and returns its path.
std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "cohere_indep.gguf");

// The fixture array's values as floats.
std::vector<float> values(const std::string &name);
// The reference text of a case ("ref.<case>.text").
std::string reference_text(const std::string &kase);

}  // namespace cohere_indep
