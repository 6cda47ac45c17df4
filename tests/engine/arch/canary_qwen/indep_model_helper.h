#pragma once

// The tiny canary_qwen model of tools/reference/canary_qwen_indep_ref.py as a model
// file: its weights and filterbank come from the fixture the script wrote, its keys and
// byte-level vocabulary are written here, and every key or tensor can be changed for a
// refusal or a scripted decode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/indep_model.h"

namespace canary_qwen_indep {

using parlivo::test::Fixture;

const Fixture &fixture();

// Vocabulary: ids 0 .. 255 are the byte pieces (id = byte), then these.
constexpr int32_t kEr = 256, kImStart = 257, kImEnd = 258, kEos = 259, kUser = 260, kAssistant = 261;
const std::vector<std::string> &vocabulary();

// Tiny geometry (the script's).
constexpr int kHidden = 16, kDecLayers = 2, kMaxPos = 1024;

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  std::set<std::string> drop_pieces;  // vocabulary entries renamed out of the way
  bool merges = true;
  bool eos_key = true;
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "canary_qwen_indep.gguf");

std::vector<float> values(const std::string &name);
std::string reference_text(const std::string &name = "ref.text");

// A scripted decoder: every block adds nothing (zero output and down projections) and
// the token embedding makes `winner` the greedy choice after any token.
ModelEdits scripted(int32_t winner);

}  // namespace canary_qwen_indep
