#pragma once

// The qwen3_asr session and its runs: one utterance through the front-end, the
// chunked encoder, the chat prompt, one prefill and greedy steps; and the batch run
// with every phase batched (or serially when batching does not apply).

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "sonaro.h"

namespace sonaro::qwen3_asr {

class QwenAsrSession : public sonaro_session {
 public:
  ~QwenAsrSession() override;

  causal_lm::KvCache kv_cache;
  causal_lm::KvCache kv_cache_batched;
  int32_t batched_kv_n_seq = 0;
  int32_t batched_kv_n_ctx = 0;
  std::vector<float> features;
  std::vector<float> audio_embeds;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *params);

// The session's decoder context: its n_ctx when 0 < n_ctx < the model's maximum, else
// the maximum.
int32_t effective_context(const QwenAsrSession &session, const QwenAsrModel &model);

}  // namespace sonaro::qwen3_asr
