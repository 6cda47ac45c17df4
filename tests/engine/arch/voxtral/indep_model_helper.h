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

#include "support/reference_fixture.h"

namespace voxtral_indep {

using Fixture = std::map<std::string, parlivo::test::FixtureArray>;

const Fixture &fixture();

const std::vector<std::string> &vocabulary();
int32_t piece_id(const std::string &piece);
constexpr int32_t kBos = 1;
constexpr int32_t kEos = 2;

struct ModelEdits {
  std::map<std::string, uint32_t> u32;
  std::map<std::string, std::string> str;
  std::map<std::string, float> f32;
  std::map<std::string, bool> flags;
  std::set<std::string> drop_keys;
  // A key written as a u32 of 1 instead of its own type, or as a string "x".
  std::set<std::string> u32_in_place_of;
  std::set<std::string> str_in_place_of;
  std::set<std::string> drop_tensors;
  std::map<std::string, parlivo::test::FixtureArray> tensors;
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
