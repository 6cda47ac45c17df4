#pragma once

// The tiny voxtral model of tools/reference/voxtral_indep_ref.py as a model file: its
// weights come from the fixture the script wrote, its keys and vocabulary are written
// here, and every key, piece or tensor can be changed for a refusal or a scripted
// decode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/indep_model.h"

namespace voxtral_indep {

using parlivo::test::Fixture;

const Fixture &fixture();

const std::vector<std::string> &vocabulary();
int32_t piece_id(const std::string &piece);
constexpr int32_t kBos = 1;
constexpr int32_t kEos = 2;

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // Vocabulary pieces replaced by another text (index -> text).
  std::map<int, std::string> pieces;
  std::optional<int32_t> eos_id;
  bool bos_key = true;
  // Final norm zeroed: every logit is 0 and the lowest id wins every step.
  bool flat_logits = false;
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "voxtral_indep.gguf");

std::vector<float> values(const std::string &name);
std::string reference_text(const std::string &kase);

}  // namespace voxtral_indep
