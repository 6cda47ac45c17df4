#pragma once

// The tiny medasr model of tools/reference/gigaam_medasr_indep_ref.py as a model file:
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

namespace medasr_indep {

using parlivo::test::Fixture;

const Fixture &fixture();
const std::vector<std::string> &vocabulary();
constexpr int32_t kBlank = 0;

// The keys' and tensors' changes (support/indep_model.h).
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "medasr_indep.gguf");

std::vector<float> values(const std::string &name);
std::vector<int> ints(const std::string &name);
std::string reference_text(const std::string &kase);

}  // namespace medasr_indep
