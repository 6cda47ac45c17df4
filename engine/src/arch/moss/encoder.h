#pragma once

// The moss audio encoder: the recording cut into fixed chunks, each zero-padded and
// run through the whisper-style encoder, the frames of the real samples kept and
// joined, and the merge adaptor folding every merge-size frames into one row of the
// language model's width.

#include <cstdint>
#include <vector>

#include "arch/moss/model.h"
#include "blocks/audio_encoder.h"
#include "ggml.h"

namespace sonaro::moss {

class MossSession;

struct AdaptorGraph {
  ggml_tensor *in = nullptr;   // F32 (encoder width, kept frames)
  ggml_tensor *out = nullptr;  // F32 (hidden, tokens)
  ggml_tensor *merge_out = nullptr, *adaptor_out = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t n_tokens = 0;
};

// The encoder of one chunk of n_frames mel frames (frame-major input).
audio_encoder::EncoderGraph build_encoder_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                                int n_frames, bool flash);
// The adaptor over n_kept encoder frames (a whole number of merge groups).
AdaptorGraph build_adaptor_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, int n_kept);

// The audio rows of a recording into `rows` (tokens x hidden) and *n_tokens; the
// front-end and graph times are added to *mel_us and *encode_us. 0, 4, 7, 8 or the
// front-end's status.
sonaro_status encode(MossSession &s, const MossModel &m, const float *samples, int n, bool dump,
                     std::vector<float> &rows, int32_t *n_tokens, int64_t *mel_us, int64_t *encode_us);

}  // namespace sonaro::moss
