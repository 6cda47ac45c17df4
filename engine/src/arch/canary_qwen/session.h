#pragma once

// The canary_qwen session and its runs: one utterance through the front-end, the
// FastConformer encoder and its projection, the fixed chat prompt with one placeholder
// row per encoder frame, one prefill and greedy steps; and the batch run, which
// encodes the utterances one by one and decodes them together.

#include <cstdint>
#include <vector>

#include "arch/canary_qwen/model.h"
#include "blocks/causal_lm.h"
#include "run/enc_dec_run.h"
#include "sonaro.h"

namespace sonaro::canary_qwen {

// The encoder side's host vectors are the family's (mel, pos_table, inv_freq and
// enc_host, the projected audio rows); the decoder keeps its own caches.
class CanaryQwenSession : public enc_dec::EncDecSession {
 public:
  ~CanaryQwenSession() override;

  causal_lm::KvCache kv_cache;
  causal_lm::KvCache kv_cache_batched;
  int32_t batched_kv_n_seq = 0;
  int32_t batched_kv_n_ctx = 0;
};

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *params);

// The prompt of T_audio audio rows: the model's prefix, one locator id per row, the
// suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel &m, int32_t T_audio);

// The session's decoder context: its n_ctx when 0 < n_ctx < the model's maximum, else
// the maximum.
int32_t effective_context(const CanaryQwenSession &session, const CanaryQwenModel &model);

// The encoder pass over the session's mel frames: the projected rows in s.enc_host,
// their count in *T_audio. With `quiet` nothing is logged or dumped.
sonaro_status encode(CanaryQwenSession &s, const CanaryQwenModel &m, int32_t n_frames, int32_t *T_audio);

}  // namespace sonaro::canary_qwen
