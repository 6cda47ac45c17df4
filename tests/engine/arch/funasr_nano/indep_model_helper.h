#pragma once

// The tiny funasr_nano model of tools/reference/funasr_indep_ref.py as a model file: its
// weights come from the fixture the script wrote, its keys and byte-level vocabulary are
// written here, and every key, piece or tensor can be changed for a refusal or a
// scripted decode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/indep_model.h"

namespace funasr_indep {

using parlivo::test::Fixture;

// The fixture of the reference (loaded once).
const Fixture &fixture();

// The vocabulary: the 256 byte pieces in byte order, then the specials.
const std::vector<std::string> &vocabulary();
constexpr int32_t kEndOfText = 256;
constexpr int32_t kImStart = 257;
constexpr int32_t kImEnd = 258;

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // Vocabulary pieces renamed (by id), and pieces added at the end.
  std::map<int32_t, std::string> rename_piece;
  std::vector<std::string> extra_pieces;
  // The end-of-text row of the token embedding from the fixture array of that name.
  std::optional<std::string> eos_row;
  bool eos_key = true;
  bool merges = true;
  std::optional<std::string> chat_template = std::string("{{ messages }}");
  bool chat_template_mistyped = false;  // a u32 in its place
};

// Writes the model file and returns its path.
std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "funasr_indep.gguf");

// The fixture array's values as floats.
std::vector<float> values(const std::string &name);
// The reference text of a case ("ref.<case>.text"), as bytes.
std::string reference_text(const std::string &kase);
// A field of the reference's stop record of a case: 0 status, 1 block, 2 count,
// 3 dropped, 4 T_prompt, 5 n_audio, 6 budget, 7 T, 8 prefix length.
int stop_field(const std::string &kase, int i);

}  // namespace funasr_indep
