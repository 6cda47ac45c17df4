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

#include "support/reference_fixture.h"

namespace cohere_indep {

using Fixture = std::map<std::string, parlivo::test::FixtureArray>;

// The fixture of the reference (loaded once).
const Fixture &fixture();

// The vocabulary of the tiny model, and the id of a piece (-1 when absent).
const std::vector<std::string> &vocabulary();
int32_t piece_id(const std::string &piece);
constexpr int32_t kEos = 1;

struct ModelEdits {
  // Keys: replacements by full key name; keys listed in `drop_keys` are not written.
  std::map<std::string, uint32_t> u32;
  std::map<std::string, std::string> str;
  std::map<std::string, float> f32;
  std::map<std::string, bool> flags;
  std::set<std::string> drop_keys;
  // A key written with another type than its own (a u32 of 1 in its place).
  std::set<std::string> u32_in_place_of;
  // Tensors: left out, or replaced by values of another shape.
  std::set<std::string> drop_tensors;
  std::map<std::string, parlivo::test::FixtureArray> tensors;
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
