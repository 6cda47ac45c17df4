#pragma once

// The causal audio encoder, run chunk by chunk: the convolution stem keeps its last
// inputs between chunks, the blocks keep their keys and values in a cache of
// encoder_cache_rows rows that slides by compaction (the last sliding_window rows stay),
// and the projector stacks downsample_factor frames into one audio token. Chunks give
// exactly the frames of one pass over the whole recording with causal left padding, so
// the offline run and streams share this code and its memory stays bounded.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "blocks/causal_lm.h"
#include "core/handles.h"

namespace sonaro::voxtral_realtime {

struct EncoderState {
  std::vector<float> conv0;  // the last two mel frames given to the stem, frame-major
  std::vector<float> conv1;  // the last output frame of the first convolution
  causal_lm::KvCache kv;     // F32, encoder_cache_rows rows per layer
  int32_t write_slot = 0;    // next free row
  int32_t dropped = 0;       // frames compacted away: row r holds frame r + dropped
  int32_t frames_done = 0;   // encoder frames encoded
  int32_t mel_done = 0;      // mel frames given to the stem
};

struct EncoderTimes {
  int64_t conv_us = 0, enc_us = 0, enc_compute_us = 0;
};

// The middle outputs of encoded frames, frame-major, appended chunk after chunk: the
// stem's, each block's and the final norm's (d_model floats per frame).
struct EncoderDumps {
  std::vector<float> embedder, out;
  std::vector<std::vector<float>> blocks;
};

// Fresh caches (the key/value cache made once and cleared): 0 or 7.
sonaro_status encoder_begin(EncoderState &state, const Model &m);
void encoder_free(EncoderState &state);

// Encodes mel frames first .. first + n_new - 1 of `mel` (mel-major, `stride` frames
// per bin, column `first` being frame state.mel_done), n_new a multiple of
// 2 x downsample_factor, and appends n_new / (2 x downsample_factor) audio tokens
// (hidden floats each) to `tokens`. Polls the abort callback before the stem and
// every encoder chunk (13). With `dumps`, the middle outputs are kept there too.
// 0, 4, 7, 8 or 13.
sonaro_status encode_mel(SessionCore &s, const Model &m, bool flash, EncoderState &state, const float *mel,
                         int64_t stride, int64_t first, int32_t n_new, std::vector<float> &tokens,
                         EncoderTimes *times, EncoderDumps *dumps = nullptr);

// Runs a built graph on the session's scheduler: scheduler made when missing (8),
// allocation (7), the inputs written by `set_inputs`, the session's threads, compute (8).
template <typename F>
sonaro_status compute_graph(SessionCore &s, const Model &m, ggml_cgraph *graph, F &&set_inputs,
                            int64_t *compute_us = nullptr);
sonaro_status compute_graph_with(SessionCore &s, const Model &m, ggml_cgraph *graph, void (*set)(void *), void *user,
                                 int64_t *compute_us);
template <typename F>
sonaro_status compute_graph(SessionCore &s, const Model &m, ggml_cgraph *graph, F &&set_inputs, int64_t *compute_us) {
  return compute_graph_with(
      s, m, graph, [](void *u) { (*static_cast<std::remove_reference_t<F> *>(u))(); }, &set_inputs, compute_us);
}

// A fresh metadata-only per-run context of `mib` MiB: 0 or 7 (logged).
sonaro_status new_compute_ctx(SessionCore &s, size_t mib);

// F16 0 and -infinity.
ggml_fp16_t mask_open();
ggml_fp16_t mask_closed();

}  // namespace sonaro::voxtral_realtime
