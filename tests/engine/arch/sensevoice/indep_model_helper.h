#pragma once

// The tiny sensevoice model of tools/reference/sensevoice_indep_ref.py as a model file:
// the weights and CMVN vectors come from the fixture the script wrote, the keys and
// the vocabulary are written here, and keys or tensors can be changed for a refusal or
// a scripted decode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/indep_model.h"

namespace sensevoice_indep {

using parlivo::test::Fixture;

const Fixture &fixture();
const std::vector<std::string> &vocabulary();
int32_t piece_id(const std::string &piece);

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // A large CTC bias on one id: it wins every position.
  std::optional<int32_t> forced_token;
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "sensevoice_indep.gguf");

std::vector<float> values(const std::string &name);
// A byte array of the fixture ("ref.<case>.text", ".raw", ".lang") as text.
std::string fixture_text(const std::string &name);

}  // namespace sensevoice_indep
