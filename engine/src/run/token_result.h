#pragma once

// The result of a greedy decode that emits one token at an encoder frame: the text,
// the raw text and one token per emission with its frame's times.

#include <cstdint>
#include <vector>

#include "core/handles.h"
#include "tokenizer/tokenizer.h"

namespace sonaro {

// Raw text = the detokenized ids; text = the raw text without one leading space; one
// token per id (its piece, score 0, frames[i] x frame_ms to the next frame, word index
// -1); token timestamps; no words or segments.
void fill_frame_token_result(sonaro_session &session, const Tokenizer &tok, const std::vector<int32_t> &ids,
                             const std::vector<int32_t> &frames, int64_t frame_ms);

}  // namespace sonaro
