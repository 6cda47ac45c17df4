#pragma once

// Pieces the single and the batch run share.

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "core/handles.h"

namespace sonaro::voxtral {

// The result of one utterance's tokens (one trailing eos dropped): the decoded text
// and, trimmed of white space, one segment from 0 to the end of n samples.
void finish_result(const VoxtralModel &m, std::vector<int32_t> tokens, int64_t n_samples, SessionResult &r);

// Tokens a transcription may decode: max(A, reserve) within the room left.
int32_t transcription_budget(int32_t A, int64_t room);

}  // namespace sonaro::voxtral
