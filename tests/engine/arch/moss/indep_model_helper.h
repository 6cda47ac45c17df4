#pragma once

// The tiny moss model of tools/reference/moss_indep_ref.py as a model file: its
// weights come from the fixture the script wrote, its keys, byte-level vocabulary and
// prompt arrays are written here, and every key or tensor can be changed for a refusal
// or a scripted decode.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/indep_model.h"

namespace moss_indep {

using parlivo::test::Fixture;

const Fixture &fixture();

// Vocabulary: four specials, the 256 byte pieces (id 4 + byte), "qq" and the scripted
// pieces (ids from 261, in the reference's order).
constexpr int32_t kEos = 0;
constexpr int32_t kAudio = 1;
constexpr int32_t kImStart = 2;
constexpr int32_t kImEnd = 3;
inline int32_t byte_id(unsigned char b) { return 4 + b; }
int32_t script_id(const std::string &text);  // id of a scripted piece (its plain text)
int32_t vocab_size();

// The ids of a plain text, one byte each.
std::vector<int32_t> text_ids(const std::string &text);
const std::vector<int32_t> &prefix();
const std::vector<int32_t> &instruction_head();
const std::vector<int32_t> &instruction_tail();
const std::string &instruction();
// head + text_ids(instruction) + tail
std::vector<int32_t> suffix_for(const std::string &instruction);

// The keys' and tensors' changes (support/indep_model.h), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // A scripted decode: the layers add nothing and the embedding makes each listed
  // token follow the one before it, starting after the suffix's last id; the last
  // listed token then repeats itself (unless it is the end of text).
  std::optional<std::vector<int32_t>> script;
  bool eos_key = true;
  bool merges = true;
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "moss_indep.gguf");

std::vector<float> values(const std::string &name);
// A byte array the reference wrote ("ref.<case>.<what>") as text; empty when the
// array is empty.
std::string reference_bytes(const std::string &name);

}  // namespace moss_indep
