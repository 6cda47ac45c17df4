#pragma once

// The voxtral audio encoder: the recording zero-padded to whole windows, one log-mel
// pass over it, and every window through the shared whisper-style encoder (whose
// position table is exactly one window) and the projector that stacks downsample
// consecutive frames into one row of the language model's width. Windows are encoded
// a group at a time in one batched graph, so memory stays bounded whatever the length.

#include <cstdint>
#include <vector>

#include "arch/voxtral/model.h"
#include "blocks/audio_encoder.h"
#include "ggml.h"
#include "sonaro.h"

namespace sonaro::voxtral {

class VoxtralSession;

struct EncoderGraph {
  ggml_tensor *input = nullptr;     // F32 (num_mel_bins, frames, windows), frame-major
  ggml_tensor *output = nullptr;    // the projector's output (hidden, tokens_per_window, windows)
  ggml_tensor *enc_out = nullptr;   // "enc.out": after the final norm
  std::vector<ggml_tensor *> block_outputs;
  ggml_cgraph *graph = nullptr;
};

// Windows encoded together at most (the batch run's groups).
inline constexpr int kWindowGroup = 4;

// The encoder and projector over n_windows windows of n_mel_frames frames each; the
// frame count must be twice the position table. Null members after a logged refusal.
EncoderGraph build_encoder_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                 int n_mel_frames, bool use_flash, int n_windows = 1);

// One window to encode: mel frames [window x frames_per_window, ...) of a bin-major
// feature matrix of `frames` frames, its rows written to `out` (tokens_per_window x
// hidden floats).
struct WindowJob {
  const float *features = nullptr;
  int64_t frames = 0;
  int64_t window = 0;
  float *out = nullptr;
};

// Encodes the jobs `group` windows per graph on the session's scheduler. With
// poll_abort the abort callback is asked before every graph (13); with dump the first
// window's block outputs, "enc.out" and "proj.out" are dumped. The compute time is
// added to *encode_us. 0, 4, 7, 8 or 13.
sonaro_status encode_windows(VoxtralSession &s, const VoxtralModel &m, const std::vector<WindowJob> &jobs, int group,
                             bool use_flash, bool poll_abort, bool dump, int64_t *encode_us, const char *owner);

// The features of one recording zero-padded to `windows` whole windows into `features`
// (bin-major) and their frame count: 0, 4 (bins or frames short of the windows) or
// the front-end's status. `threads` runs the front-end.
sonaro_status window_features(const VoxtralModel &m, const float *pcm, int64_t n, int64_t windows, int threads,
                              std::vector<float> &features, int64_t *frames, const char *owner);

}  // namespace sonaro::voxtral
