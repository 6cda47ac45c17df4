#pragma once

// The tiny granite_speech_nar model of tools/reference/granite_nar_indep_ref.py as a
// model file: the weights and the filterbank come from the fixture the script wrote, the
// keys and the vocabulary are written here, and keys or tensors can be changed for a
// refusal or a scripted run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/reference_fixture.h"

namespace granite_nar_indep {

using Fixture = std::map<std::string, parlivo::test::FixtureArray>;

const Fixture &fixture();
const std::vector<std::string> &vocabulary();

struct ModelEdits {
  std::map<std::string, uint32_t> u32;
  std::map<std::string, int32_t> i32;  // written as signed 32-bit in place of the unsigned value
  std::map<std::string, float> f32;
  std::map<std::string, std::string> str;
  std::map<std::string, bool> flags;
  std::set<std::string> drop_keys;
  std::set<std::string> drop_tensors;
  std::map<std::string, parlivo::test::FixtureArray> tensors;
  // Without a layer list the file holds none (the reader's default applies).
  std::vector<int32_t> layer_indices = {2, -1};
  bool write_layer_indices = true;
  // Added to one class of the BPE head's bias (class, amount).
  std::map<int32_t, float> bpe_bias;
  // The tokenizer's list is cut to this many pieces (0: all).
  size_t vocab_cut = 0;
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "granite_nar_indep.gguf");

std::vector<float> values(const std::string &name);
std::string fixture_text(const std::string &name);

}  // namespace granite_nar_indep
