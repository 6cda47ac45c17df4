#pragma once

// Host-side rules of the whisper decoder: choosing a token from a row of logits,
// scoring it, the timestamp rules, the compression ratio of an attempt, cutting the
// accepted tokens into timestamped segments and the raw text with inline timestamps.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace sonaro::whisper {

// The first index holding the largest value and its log-probability (-inf when no
// entry is finite).
struct Choice {
  int32_t id = 0;
  double logprob = 0.0;
};
Choice greedy_token(const float *logits, int64_t n);

// A draw from soft-max(logits / T) with two 32-bit outputs of the generator; 0 when no
// logit is finite, the first maximum when every weight underflows.
int32_t sample_token(const float *logits, int64_t n, float T, std::mt19937 &gen, std::vector<double> &scratch);

// log soft-max(s * logits)[index] over the finite entries, s = T for T > 0 and 1
// otherwise (the logits are multiplied by the temperature, not divided); -inf for an
// index outside the row, no finite entry or a zero sum.
double token_logprob(const float *logits, int64_t n, int64_t index, float T);

// What the timestamp rules need to know of the vocabulary.
struct TimestampLayout {
  int32_t no_timestamps = 0;
  int32_t timestamp_begin = 0;  // <|0.00|>
  int32_t n_vocab = 0;          // timestamps run up to n_vocab - 1
  int32_t eot = 0;
};

// Masks the logits of the next token after `sampled` (the window's tokens so far):
// no no-timestamps; a timestamp first (at most `max_initial` steps after the start
// when it is not negative); timestamps in pairs that never go back; text only when it
// outweighs every timestamp together. Nothing when timestamps are off.
void apply_timestamp_rules(float *logits, const std::vector<int32_t> &sampled, bool timestamps,
                           const TimestampLayout &layout, int32_t max_initial);

// Raw length over zlib-compressed length of the ids written as little-endian integers
// wide enough for the vocabulary; 0 for no ids or a failed compression.
float compression_ratio(const std::vector<int32_t> &ids, int32_t n_vocab);

struct SegmentOut {
  std::string text;
  int64_t t0_ms = 0, t1_ms = 0;
};
struct SplitResult {
  std::vector<SegmentOut> segments;
  std::vector<std::vector<int32_t>> token_lists;  // one per segment slice, also for empty texts
  int32_t advance = 0;                            // frames to move the window by
};
// Cuts a window's accepted ids at its timestamp pairs. offset_ms is the window start,
// window_frames its length; text ids are those below `eot` outside the timestamps.
SplitResult split_segments(const std::vector<int32_t> &ids, const Tokenizer &tok, int64_t offset_ms,
                           int32_t window_frames, bool timestamps, int32_t timestamp_begin, int32_t timestamp_end,
                           int32_t eot);

// The ids decoded with every timestamp written inline as "<|s.ss|>".
std::string timestamp_text(const std::vector<int32_t> &ids, const Tokenizer &tok, int32_t timestamp_begin);

// The temperature schedule: `first`, then first + k * increment while at most 1.0001,
// accumulated in single precision, at most 16 values.
std::vector<float> temperature_schedule(float first, float increment);

// The first-timestamp limit in 20-ms steps: floor(seconds / 0.02) clamped to the last
// timestamp, or -1 (no limit) for a negative or non-finite value.
int32_t max_initial_index(float seconds, int32_t n_timestamps);

// Trims spaces, tabs, carriage returns and line feeds from both ends.
std::string trim_blanks(const std::string &s);

}  // namespace sonaro::whisper
