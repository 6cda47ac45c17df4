#pragma once

// The tiny gigaam model of tools/reference/gigaam_medasr_indep_ref.py as a model file:
// its weights come from the fixture the script wrote, its keys and vocabulary are
// written here, and every key or tensor can be changed for a refusal or a scripted
// decode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/reference_fixture.h"

namespace gigaam_indep {

using Fixture = std::map<std::string, parlivo::test::FixtureArray>;

const Fixture &fixture();
const std::vector<std::string> &vocabulary();
constexpr int32_t kBlank = 11;

struct ModelEdits {
  std::string head = "ctc";  // "ctc" or "rnnt": the head's keys and tensors
  std::map<std::string, uint32_t> u32;
  std::map<std::string, std::string> str;
  std::map<std::string, float> f32;
  std::map<std::string, bool> flags;
  std::set<std::string> drop_keys;
  // Keys written with another type: a u32 of 1 in place of a text, float or bool,
  // an i32 in place of a u32.
  std::set<std::string> wrong_type;
  std::set<std::string> drop_tensors;
  std::map<std::string, parlivo::test::FixtureArray> tensors;
  std::set<std::string> f16_tensors;
  std::set<std::string> bf16_tensors;
  // Added to one element of a tensor (a large bias scripts a decode).
  std::vector<std::pair<std::string, std::pair<int, float>>> bumps;
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "gigaam_indep.gguf");

std::vector<float> values(const std::string &name);
std::vector<int> ints(const std::string &name);
std::string reference_text(const std::string &kase);

}  // namespace gigaam_indep
