#pragma once

// The weights of a decoder-only language model that answers by script: which answer it
// gives depends on selector words in the prompt and on the audio having reached it.
//
// Every token the script reads or writes gets a code: dimensions 2k (+1) and 2k + 1 (-1)
// of its embedding. Each selector word (and the audio rows, which carry the code of the
// default answer) has a code of its own, which layer 0's attention (zero queries and
// keys: a uniform average over the positions seen) copies into context dimensions. The
// feed-forward of layer 0 has one unit per answer, open on a trigger token (the prompt's
// last token) and fed by that answer's selector in context, writing the answer's first
// piece; a selector later in the list silences every earlier one, so the last selector
// present wins. One more unit per emitted piece writes its successor. The other layers
// are zero and the output head is the token embedding.

#include <cstdint>
#include <string>
#include <vector>

#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct ScriptedAnswer {
  std::string selector;             // a vocabulary piece; empty: the audio (the default answer)
  std::vector<std::string> pieces;  // vocabulary pieces written in turn
  int loop_to = -1;                 // -1: end of text after the last piece; >= 0: cycle back there
};

struct ScriptedDecoderPlan {
  std::vector<std::string> triggers;    // pieces after which an answer begins
  std::string eos;                      // the end-of-text piece
  std::vector<ScriptedAnswer> answers;  // rising priority; each selector (and each piece) at most once
  int heads = 4, kv_heads = 2;
  int head_dim = 0;  // 0: the hidden width over the heads
  int min_intermediate = 0;
};

// Layer 0's matrices and the embedding, row-major as the file stores them ([in, out]:
// out rows of `in` values).
struct ScriptedDecoder {
  int hidden = 0, intermediate = 0, heads = 0, kv_heads = 0, head_dim = 0;
  std::vector<float> audio_row;  // [hidden]: what every audio row must be
  std::vector<float> embedding;  // [hidden, vocab]
  std::vector<float> value, out, gate, up, down;
};

// Throws std::invalid_argument for a piece missing from f's vocabulary, a piece or
// selector used twice, or too few value dimensions for the selectors.
ScriptedDecoder build_scripted_decoder(const FileDesc &f, const ScriptedDecoderPlan &plan);

// Adds the decoder's tensors, F32: "dec.token_embd.weight", `layers` blocks
// "dec.blocks.<i>." (norms of weight 1, per-head Q/K norms when asked, layer 0 as built,
// the others zero) and "dec.output_norm.weight"; no output head (it is tied).
void add_scripted_decoder_tensors(const TensorAdder &add, const ScriptedDecoder &d, int layers, int64_t vocab,
                                  bool qk_norm);

}  // namespace parlivo::tools
