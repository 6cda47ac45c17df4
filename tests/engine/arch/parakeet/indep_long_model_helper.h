#pragma once

// The tiny parakeet model of tools/reference/parakeet_long_indep_ref.py as a model file:
// its weights come from the fixture the script wrote, its keys and vocabulary are
// written here, and every key or tensor can be changed for a refusal.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/indep_model.h"
#include "support/reference_fixture.h"

namespace parakeet_long_indep {

using Fixture = std::map<std::string, parlivo::test::FixtureArray>;

// The fixture of the reference (loaded once).
const Fixture &fixture();

// The tokenizer's pieces (the blank is the id after the last piece).
const std::vector<std::string> &vocabulary();
constexpr int32_t kBlank = 15;

struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // "tdt", "rnnt" or "ctc".
  std::string head = "tdt";
  // With the voice-activity head and the segmenter keys.
  bool vad = false;
  // The prompt adapter: three prompts, locales en-US, ro-RO and de-DE.
  bool prompt = false;
  // Layer-0 speaker kernels with the background kernel.
  bool speaker_kernels = false;
  // An embedded diarizer whose speaker probabilities are sigmoid(logit) in every frame
  // (four slots; empty: none).
  std::vector<float> diarizer_logits;
  // Keys (KeyEdits): i32 and i32_arrays edits also add keys the model does not
  // otherwise write (the attention contexts, say).
};

// The model of the long-form cases: the voice-activity head, features not normalised.
ModelEdits longform_model(const std::string &head = "tdt");

// Writes the model file and returns its path.
std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "parakeet_long_indep.gguf");

// The fixture array's values as floats (throws when absent).
std::vector<float> values(const std::string &name);
// A text the reference wrote.
std::string text(const std::string &name);

}  // namespace parakeet_long_indep
