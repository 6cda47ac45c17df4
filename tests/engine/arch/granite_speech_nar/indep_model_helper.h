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

#include "support/indep_model.h"

namespace granite_nar_indep {

using parlivo::test::Fixture;

const Fixture &fixture();
const std::vector<std::string> &vocabulary();

// The keys' and tensors' changes (support/indep_model.h: u32 edits of keys the model
// has no integer under are written after its keys; a str edit "extra.<key>" writes
// <key>), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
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
