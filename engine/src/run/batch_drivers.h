#pragma once

// Shared pieces of the architectures' batch runs: the serial per-utterance driver,
// the per-utterance driver after a batched encoder, padding of variable-length inputs
// for one graph, and speaker segments from per-frame speaker probabilities.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/handles.h"
#include "ggml.h"
#include "sonaro.h"

namespace sonaro {

using UtteranceRun = std::function<sonaro_status(const float *pcm, int n)>;
using UtteranceOutput = std::function<sonaro_status(int index, const float *slice)>;

// Runs every utterance through `run` in order and appends one batch entry each. Only
// an abort stops it (13); otherwise 0 whatever the utterances' own statuses. The
// session's truncated flag ends set when any utterance ended with 18 or 19.
sonaro_status run_batch_serial_driver(sonaro_session &session, const float *const *pcm, const int *n, int count,
                                      const UtteranceRun &run);

// After a batched front end and encoder: hands each utterance its slice of the encoder
// output and appends its entry, with the batch's feature and encoder times shared out
// evenly. 13 on abort, else 0.
sonaro_status run_batch_encode_driver(sonaro_session &session, int count, const float *encoder_out,
                                      int64_t stride, int64_t encode_us, int64_t mel_us,
                                      const UtteranceOutput &output);

// out = utterances x rows x padded floats, zero-filled; utterance i's row r (lengths[i]
// values) starts at (i * rows + r) * padded.
void pack_padded_batch(std::vector<float> &out, const std::vector<std::vector<float>> &features,
                       const std::vector<int> &lengths, int rows, int padded);

// [batch][T] masks uploaded to `tensor` (nothing for null): frames in use 0, padding
// -1e30 (additive), or in use 1, padding 0 (multiplicative).
void build_pad_mask(ggml_tensor *tensor, const std::vector<int> &lengths, int T, int batch);
void build_valid_mask(ggml_tensor *tensor, const std::vector<int> &lengths, int T, int batch);
// The host arrays behind the two masks.
std::vector<float> pad_mask_values(const std::vector<int> &lengths, int T, int batch, bool additive);

// Every maximal run of frames in which a speaker's probability is above 0.5 becomes
// one segment of speaker s + 1 (times rounded to whole milliseconds, score NaN),
// ordered by speaker, then time. `frame_ms` is the duration of one frame in ms.
void speaker_probs_to_segments(const float *probs, int frames, int speakers, double frame_ms,
                               std::vector<SpeakerSegment> &out);

}  // namespace sonaro
