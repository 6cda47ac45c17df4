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

#include "support/reference_fixture.h"

namespace sensevoice_indep {

using Fixture = std::map<std::string, parlivo::test::FixtureArray>;

const Fixture &fixture();
const std::vector<std::string> &vocabulary();
int32_t piece_id(const std::string &piece);

struct ModelEdits {
  std::map<std::string, uint32_t> u32;
  std::map<std::string, std::string> str;
  std::map<std::string, bool> flags;
  std::set<std::string> drop_keys;
  std::set<std::string> drop_tensors;
  std::map<std::string, parlivo::test::FixtureArray> tensors;
  // Q8_0 in place of F32 for these tensors.
  std::set<std::string> q8_tensors;
  // A large CTC bias on one id: it wins every position.
  std::optional<int32_t> forced_token;
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "sensevoice_indep.gguf");

std::vector<float> values(const std::string &name);
// A byte array of the fixture ("ref.<case>.text", ".raw", ".lang") as text.
std::string fixture_text(const std::string &name);

}  // namespace sensevoice_indep
