#pragma once

// The tiny voxtral_realtime model of tools/reference/voxtral_realtime_indep_ref.py as a
// model file: its weights come from the fixture the script wrote, its keys and
// vocabulary are written here, and every key or tensor can be changed for a refusal
// or a scripted decode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/indep_model.h"

namespace vxr_indep {

using parlivo::test::Fixture;

// The fixture of the reference (loaded once).
const Fixture &fixture();

// The vocabulary of the tiny model, and the id of a piece (-1 when absent).
const std::vector<std::string> &vocabulary();
int32_t piece_id(const std::string &piece);
constexpr int32_t kBos = 1;
constexpr int32_t kEos = 2;
constexpr int32_t kPad = 32;

// Samples per audio token (8 mel hops of 16 samples) and the model's default delay.
constexpr int kSamplesPerToken = 128;
constexpr int kDefaultDelay = 6;

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // Scripts the decode: every decoder layer adds nothing to its input and the head
  // then prefers this token at every position.
  std::optional<int32_t> forced_token;
};

// Writes the model file and returns its path.
std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "voxtral_realtime_indep.gguf");

// The fixture array's values as floats.
std::vector<float> values(const std::string &name);
// A text the reference wrote ("<name>" is an array of bytes).
std::string text(const std::string &name);
// The reference's formula recording: pieces of 200 samples, each a triangle wave of
// its own period and loudness, over a little noise; the same floats as the script's.
std::vector<float> formula_recording(int n, uint64_t seed);
constexpr int kRingSamples = 262600;
constexpr uint64_t kRingSeed = 4242;

}  // namespace vxr_indep
