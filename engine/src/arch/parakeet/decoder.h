#pragma once

// The parakeet host decoders: greedy CTC over the encoder frames, and the greedy
// token-and-duration (TDT) and RNN transducers with their LSTM predictor and joint
// network, computed on host floats on the calling thread (the encoder projection of
// all frames once, spread over the session's threads).

#include <cstdint>
#include <vector>

#include "arch/parakeet/model.h"

namespace sonaro::parakeet {

// LSTM state: per layer the hidden and the cell vector.
struct PredictorState {
  std::vector<std::vector<float>> h, c;
};

// One predictor step from `in` into `out` for the token (below 0: a zero input);
// returns the top layer's new hidden vector (inside `out`).
const float *predictor_step(const HostDecoderWeights &w, int32_t token, const PredictorState &in,
                            PredictorState &out);
// The joint network's n_out logits for one projected frame (J values) and the
// projected predictor output (J values, its bias included).
void joint_step(const HostDecoderWeights &w, const float *enc_proj, const float *pred_proj, std::vector<float> &logits);
// enc_w * frame + enc_b for every frame: T x J values.
bool project_encoder(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                     std::vector<float> &out);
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
