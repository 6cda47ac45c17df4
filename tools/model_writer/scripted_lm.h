#pragma once

// The scripted decoder-only language model the tiny test files of the audio-to-chat
// recognisers share. Token and selector codes live in pairs of dimensions (code k in
// 2k with +1 and 2k + 1 with -1); the first layer's attention has zero queries and keys,
// so it averages the codes of the selector words seen so far into their context
// dimensions (ctx_base + 2j for selector slot j); its feed-forward has one unit per
// script opening (the token that closes the prompt together with the selector in
// context, to the script's first piece) and one per emitted piece (that piece to its
// successor). A default selector ("audio") is switched off by any other selector word
// in context, or (`later_wins`) each selector switches off every one of a lower slot,
// so that the last-listed selector present wins. Every other layer is silent and the
// head is the token embedding.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct ScriptedLmShape {
  int64_t hidden = 0, vocab = 0, intermediate = 0;
  int heads = 0, kv_heads = 0, head_dim = 0, layers = 0;
  bool qk_norm = true;      // per-head Q and K norms in every layer
  bool output_head = false; // also "dec.output.weight" (the embedding again)
};

// One script: the codes of the tokens that may close the prompt, its selector, and its
// first piece.
struct ScriptOpening {
  std::vector<int> trigger_codes;
  std::string selector;
  int32_t first = 0;
};

// How strongly a script's opening pushes its first piece (default and selected
// scripts) and how strongly another selector switches a script off; which selectors do
// (false: any but "audio" switches the default off; true: each one switches off every
// selector of a lower slot).
struct ScriptStrengths {
  float off = 4000.0f, push_default = 1.0f, push_selected = 5000.0f;
  bool later_wins = false;
};

// Adds code k for token row r of a matrix of `width` columns, times s.
void put_code(std::vector<float> &m, int64_t width, int64_t r, int k, float s);

// The decoder's tensors ("dec.token_embd.weight", the layers "dec.blocks.%d.*",
// "dec.output_norm.weight") from the embedding `emb` [hidden x vocab] the caller filled
// with the codes, the selectors' codes and slots, the openings and every piece's
// successor.
void add_scripted_decoder(const TensorAdder &add, const ScriptedLmShape &shape, const std::vector<float> &emb,
                          const std::map<int32_t, int> &code, const std::map<std::string, int> &selector_code,
                          const std::map<std::string, int> &selector_slot, int ctx_base,
                          const std::vector<ScriptOpening> &openings, const std::map<int32_t, int32_t> &successor,
                          const ScriptStrengths &strengths);

}  // namespace parlivo::tools
