#pragma once

// Scripted transducer heads: a predictor and joint whose greedy path spells a chosen
// token sequence whatever the audio. The joint ignores the encoder, and each piece's
// predictor state points at the next piece (a piece may occur once, except that
// `loop_to` sends the last piece back to an earlier one).

#include <string>
#include <vector>

#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct TransducerScript {
  std::vector<std::string> pieces;  // vocabulary pieces, "▁" marking word starts
  std::vector<int> durations;       // TDT: the duration value emitted with each piece
  int blank_duration = 1;           // TDT: the duration of the final blank
  int loop_to = -1;                 // the index of the piece that follows the last (-1: blank)
};

// The predictor and joint widths the script chose.
struct TransducerWidths {
  int predictor = 0, joint = 0;
};

// Adds "pred.embed.weight", `pred_layers` LSTM layers "pred.lstm.<i>.*" and the
// "joint.*" tensors (F32) for V classes, the blank last, after an encoder of width
// enc_d. `durations` (TDT only, else null) lists the duration values whose logits
// follow the V classes.
TransducerWidths add_scripted_transducer(FileDesc &f, const TransducerScript &script, int V, int enc_d,
                                         int pred_layers, const std::vector<int> *durations);

}  // namespace parlivo::tools
