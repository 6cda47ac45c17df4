#pragma once

// The voxtral session and its runs: one recording through the windowed encoder, the
// instruction prompt, a prefill in one pass or in chunks, and greedy steps over a
// step window that doubles when an answer outgrows it; and the batch run with one
// batched prefill and one batched step loop (or serially when batching does not apply).

#include <cstdint>
#include <vector>

#include "arch/voxtral/model.h"
#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "sonaro.h"

namespace sonaro::voxtral {

class VoxtralSession : public sonaro_session {
 public:
  ~VoxtralSession() override;

  causal_lm::KvCache kv_cache;
  causal_lm::KvCache kv_cache_batched;
  int32_t batched_kv_n_seq = 0;
  int32_t batched_kv_n_ctx = 0;
  std::vector<float> features;
  std::vector<float> audio_embeds;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

// Positions of a new session's cache.
inline constexpr int32_t kInitialCache = 4096;

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *pcm, int n, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n, int count,
                        const sonaro_run_params *params);

}  // namespace sonaro::voxtral
