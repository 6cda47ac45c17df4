#pragma once

// The moss session and its runs: one recording through the chunked encoder and the
// adaptor, the marked prompt, a prefill in one pass or in chunks and greedy steps; and
// the batch run with one batched prefill and one batched step loop (or serially when
// batching does not apply).

#include <cstdint>
#include <vector>

#include "arch/moss/model.h"
#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "sonaro.h"

namespace sonaro::moss {

class MossSession : public sonaro_session {
 public:
  ~MossSession() override;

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

}  // namespace sonaro::moss
