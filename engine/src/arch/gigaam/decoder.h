#pragma once

// The gigaam host decoders: greedy CTC and the greedy RNN transducer over the encoder
// rows of one utterance, and the result they leave in the session.

#include <cstdint>
#include <vector>

#include "arch/gigaam/model.h"

namespace sonaro::gigaam {

// The workers a decode of the model's head uses out of `threads`: one for heads too
// small to share.
int decoder_workers(const GigaamHParams &hp, int threads);

// T rows of d_model floats into emitted ids and their encoder frames (both cleared
// first): 0, or 1 (logged for a head of the wrong size) for a null input, T < 1 or
// host vectors that do not fit. The ids do not depend on `workers`.
int decode_ctc(const GigaamHostWeights &w, const GigaamHParams &hp, const float *enc, int T,
               std::vector<int32_t> &tokens, std::vector<int32_t> &frames, int workers = 1);

// Products in one item of a decode step shared over workers: enough work to be worth
// handing to another thread.
constexpr int64_t kDecodeChunkProducts = 16384;

// The transducer, at most max_symbols emissions per frame (below 1: no limit): 0, or
// 1 for host vectors that do not fit. T < 1 emits nothing. Each step's products go to
// `workers` in items of about chunk_products; the ids depend on neither.
int decode_rnnt(const GigaamHostWeights &w, const GigaamHParams &hp, const float *enc, int T, int max_symbols,
                std::vector<int32_t> &tokens, std::vector<int32_t> &frames, int workers = 1,
                int64_t chunk_products = kDecodeChunkProducts);

// Decodes the rows with the model's head and fills the session's result (text
// without one leading space, the raw text, one token per emission at 40 ms a frame).
// utterance: -1 for a single run (names the dump).
sonaro_status decode_encoder_output(sonaro_session &session, const GigaamModel &model, const float *enc, int T, int d,
                                    int utterance);

}  // namespace sonaro::gigaam
