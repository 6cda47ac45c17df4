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

#include "support/indep_model.h"

namespace gigaam_indep {

using parlivo::test::Fixture;

const Fixture &fixture();
const std::vector<std::string> &vocabulary();
constexpr int32_t kBlank = 11;

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  std::string head = "ctc";  // "ctc" or "rnnt": the head's keys and tensors
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "gigaam_indep.gguf");

std::vector<float> values(const std::string &name);
std::vector<int> ints(const std::string &name);
std::string reference_text(const std::string &kase);

}  // namespace gigaam_indep
