#pragma once

// The tiny granite_speech model of tools/reference/granite_speech_indep_ref.py as a model
// file: its weights come from the fixture the script wrote, its keys and byte-level
// vocabulary are written here, and every key or tensor can be changed for a refusal, or
// the decoder turned into a scripted one whose next token depends only on the current one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/indep_model.h"

namespace granite_indep {

using parlivo::test::Fixture;

const Fixture &fixture();

// The vocabulary: id b (0..255) is byte b, then the special pieces and a few longer pieces.
const std::vector<std::string> &vocabulary();
int32_t piece_id(const std::string &piece);  // -1 when absent
int32_t eos_id();
int32_t end_of_role_id();

// The keys' and tensors' changes (support/indep_model.h; a str edit of
// encoder.cat_hidden_layers is its list, "a,b"), and this model's own.
struct ModelEdits : parlivo::test::KeyEdits, parlivo::test::TensorEdits {
  // Pieces renamed (so that the file lacks them) with the vocabulary size kept.
  std::set<std::string> drop_pieces;
  bool eos_key = true;
  bool tied = false;  // tie_word_embeddings true and no dec.output.weight
  // A scripted decoder: the attention and feed-forward branches are zero, every token of
  // the script has a one-hot embedding, and the head maps each `from` token to its `to`.
  std::vector<std::pair<int32_t, int32_t>> script;
  // The script's tokens get seeded random unit vectors instead of one-hot rows, so that
  // a script may hold more distinct tokens than the decoder has dimensions.
  bool spread_script = false;
};

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits = {},
                                  const std::string &name = "granite_indep.gguf");

std::vector<float> values(const std::string &name);
std::string reference_text(const std::string &kase);
// The ids of the prompt case `kase` (audio slots as 0).
std::vector<int32_t> prompt_ids(const std::string &kase);

// The token ids whose rows of the fixture's embedding table make up `rows` (rows of D
// values); -1 for a row that matches none. Audio slots (id 0) are recognised too.
std::vector<int32_t> ids_from_embedding_rows(const std::vector<float> &rows);

}  // namespace granite_indep
