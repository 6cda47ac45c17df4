#pragma once

// The parakeet host decoders: greedy CTC over the encoder frames, and the greedy
// token-and-duration (TDT) and RNN transducers with their LSTM predictor and joint
// network, computed on host floats on the calling thread (the encoder projection of
// all frames once, spread over the session's threads).

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/parakeet/model.h"

namespace sonaro::parakeet {

// LSTM state: per layer the hidden and the cell vector.
struct PredictorState {
  std::vector<std::vector<float>> h, c;
};

// Shares rows [0, rows) among host workers: part(r0, r1) on each worker for disjoint
// ranges covering them; false when the workers could not run (the caller then runs
// part(0, rows) itself). Every result keeps its bits however the rows are split.
using RowSplit = std::function<bool(int rows, const std::function<void(int r0, int r1)> &part)>;

// One predictor step from `in` into `out` for the token (below 0: a zero input);
// returns the top layer's new hidden vector (inside `out`). `split`: the units of
// each layer shared among workers.
const float *predictor_step(const HostDecoderWeights &w, int32_t token, const PredictorState &in,
                            PredictorState &out, const RowSplit *split = nullptr);
// The joint network's n_out logits for one projected frame (J values) and the
// projected predictor output (J values, its bias included).
void joint_step(const HostDecoderWeights &w, const float *enc_proj, const float *pred_proj, std::vector<float> &logits);
// joint_step for `count` consecutive projected frames against one predictor output:
// frame f's logits at logits[f * n_out], each with joint_step's bits, the output
// weights read once for all of them.
void joint_steps(const HostDecoderWeights &w, const float *enc_proj, int count, const float *pred_proj,
                 std::vector<float> &logits, const RowSplit *split = nullptr);
// enc_w * frame + enc_b for every frame: T x J values; with `split`, the rows shared
// among its workers instead of the frames among n_threads workers started for them.
bool project_encoder(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                     std::vector<float> &out, const RowSplit *split = nullptr);
// 1 - entropy / ln(count) of the soft-max over the first `count` logits.
float token_confidence(const float *logits, int count);

// One encoder frame's CTC logits without the bias: logits[t x classes + k] = row k of
// the CTC weight . frame t (zeros for d < 1). Always true.
struct CtcProjectFrame {
  const HostDecoderWeights &w;
  const float *enc;
  int d;
  float *logits;
  bool operator()(int t) const;
};

// The CTC head's log-probabilities: T rows of n_classes.
void ctc_log_probs(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                   std::vector<float> &out);

int decode_ctc_greedy(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                      std::vector<TdtToken> &out);
int decode_tdt_greedy(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                      std::vector<TdtToken> &out);
int decode_rnnt_greedy(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                       std::vector<TdtToken> &out);

}  // namespace sonaro::parakeet
