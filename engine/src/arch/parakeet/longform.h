#pragma once

// Long-form transcription for a parakeet model with a voice-activity head: the
// recording is scanned in large blocks with the head, cut at pauses into pieces of at
// most max_segment_seconds, and every piece with speech is transcribed by the offline
// run; the pieces' results merge onto the recording's clock.

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/parakeet/model.h"
#include "sonaro.h"

namespace sonaro::parakeet {

class ParakeetSession;

// The segmenter's settings, taken from the model's hyperparameters (each stored
// float read back through its six-digit decimal text, so 0.35f is exactly 0.35).
struct LongformConfig {
  int32_t sample_rate = 16000;
  double frame_seconds = 0.08;  // seconds per subsampled frame
  float speech_threshold = 0.5f;
  double min_speech_seconds = 0.1;
  double min_gap_seconds = 0.1;
  double max_segment_seconds = 30.0;
  double min_segment_seconds = 1.0;
  double min_pause_seconds = 0.2;
  double scan_block_seconds = 120.0;
  double tail_floor_a_seconds = 0.1;  // the last scan block is at least the larger floor
  double tail_floor_b_seconds = 0.5;
  int32_t min_scan_samples = 320;  // shorter blocks count as speech; shorter tails are dropped
};

// A piece of the recording: first sample and sample count.
struct LongformSegment {
  int64_t start = 0;
  int64_t count = 0;
};

// A stretch of speech (or a pause), in seconds.
struct SpeechSpan {
  double start = 0.0;
  double end = 0.0;
};

// Scans `count` samples from `start`: the speech spans on the block's own clock.
using ScanBlockFn = std::function<sonaro_status(int64_t start, int64_t count, std::vector<SpeechSpan> &spans)>;

LongformConfig longform_config(const ParakeetHParams &hp);

// The most samples one piece may have: nearbyint(sample_rate x max_segment_seconds).
// Recordings of more samples take the long-form path.
int64_t max_segment_samples(const LongformConfig &cfg);

// The scan blocks of N samples: blocks of scan_block_seconds, the one before the
// last shortened so that the last keeps at least the tail floor.
std::vector<int64_t> plan_scan_blocks(int64_t N, const LongformConfig &cfg);

// Runs of frames at or above the threshold, joined across gaps shorter than
// min_gap_seconds, and kept when they last at least min_speech_seconds.
std::vector<SpeechSpan> speech_spans_from_probs(const float *probs, int64_t count, const LongformConfig &cfg);

// The pauses of at least min_pause_seconds between the spans, before the first and
// after the last up to x seconds.
std::vector<SpeechSpan> find_pauses(std::vector<SpeechSpan> spans, double x, const LongformConfig &cfg);

// Where to cut, in seconds from the piece's start: the middle of the last pause lying
// inside [min, max] segment seconds, else of the last pause whose middle lies there,
// else at the maximum.
double choose_cut(const std::vector<SpeechSpan> &pauses, const LongformConfig &cfg);

// Cuts n samples into pieces with speech, in recording order (one piece (0, n) when n
// fits one piece). 0, or the first failing status of `scan`.
sonaro_status longform_segment(int64_t n, const LongformConfig &cfg, const ScanBlockFn &scan,
                               std::vector<LongformSegment> &out);

// The voice-activity graph over F frames of log-mel: the shared subsampling, then
// speech probabilities per subsampled frame.
struct VadGraph {
  ggml_tensor *mel_in = nullptr;  // "vad.mel.in" [F, mels, 1, 1]
  conformer::PreEncodeMasks masks;
  conformer::PreEncodeMasks stage_masks;  // those of pre_encode's own subsampling (with stages)
  ggml_tensor *pre_encode = nullptr;
  ggml_tensor *proj = nullptr;
  ggml_tensor *ctx = nullptr;
  ggml_tensor *prob = nullptr;  // [1, T']
  ggml_cgraph *graph = nullptr;
};

// The head's products run on the scan's own subsampling (weights.vad_pre): its
// output is vad.proj before the activation. With `stages`, the subsampling's own
// output is computed beside it from the encoder's weights, so that pre_encode can be
// read (dumps, tests); without, pre_encode is null and the graph holds only what the
// probabilities need.
VadGraph build_vad_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp, int frames,
                         const char *backend_name, bool stages = true);

// Makes weights.vad_pre for a model with a voice-activity head: 0, or 7 when its
// buffer cannot be had, 4 for weights that cannot be read.
int build_vad_scan_weights(ParakeetModel &model);

// The block scan of one long-form run: log-mel and the voice-activity graph over the
// block; appends the kept probabilities to `probs` and counts the blocks scanned.
struct ScanBlock {
  ParakeetSession &session;
  const ParakeetModel &model;
  const float *pcm;
  const LongformConfig &cfg;
  int &blocks;
  std::vector<float> &probs;
  // Memory kept from block to block of one scan: the features, the front-end's
  // workspace and a window's features.
  mutable MelWorkspace mel_workspace{};
  mutable std::vector<float> mel{}, slice{};
  sonaro_status operator()(int64_t start, int64_t count, std::vector<SpeechSpan> &spans) const;
};

// Transcribes n samples piece by piece into the session's merged result.
sonaro_status run_longform(ParakeetSession &session, const ParakeetModel &model, const float *pcm, int n,
                           const sonaro_run_params *params);

}  // namespace sonaro::parakeet
