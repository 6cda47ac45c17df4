#pragma once

// The two tiny streaming parakeet models of tools/reference/parakeet_stream_indep_ref.py
// as model files: a cache-aware one ("chunked_limited", weights "ca/...", features not
// normalised) and a buffered one ("chunked_limited_with_rc", weights "bf/...", features
// normalised per band over each window). The weights come from the fixture
// the script wrote; the keys and the vocabulary are written here, and any key or tensor
// can be changed for a refusal.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/indep_model.h"
#include "support/reference_fixture.h"

namespace parakeet_stream_indep {

using Fixture = std::map<std::string, parlivo::test::FixtureArray>;

// The fixture of the reference (loaded once).
const Fixture &fixture();
std::vector<float> values(const std::string &name);
// A text the reference wrote ("ref.<case>.<what>").
std::string reference_text(const std::string &kase, const std::string &what);

enum class Kind { CacheAware, Buffered, Regular };

struct ModelEdits : parlivo::test::KeyEdits {
  std::set<std::string> drop_tensors;
  std::map<std::string, parlivo::test::FixtureArray> tensors;  // replaced or added
  // A language-prompt adapter of two prompts ("en-US" 0, "ro-RO" 1).
  bool prompt = false;
  // A CTC head in place of the transducer.
  bool ctc_head = false;
  // An embedded diarizer whose speaker probabilities are sigmoid(logit) in every frame
  // (four slots; empty: none).
  std::vector<float> diarizer_logits;
  // Its tensors replaced by name (without the diarizer's prefix).
  std::map<std::string, parlivo::test::FixtureArray> diarizer_tensors;
};

std::filesystem::path write_model(const std::filesystem::path &dir, Kind kind, const ModelEdits &edits = {},
                                  const std::string &name = "parakeet_stream_indep.gguf");

}  // namespace parakeet_stream_indep
