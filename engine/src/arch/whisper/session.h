#pragma once

// The whisper speech session: what it keeps between runs (encoder output, key/value
// cache, host vectors), its flash switches and the per-run counters.

#include <cstdint>
#include <vector>

#include "arch/whisper/decoder.h"
#include "arch/whisper/encoder.h"
#include "arch/whisper/model.h"
#include "core/handles.h"
#include "sonaro.h"

namespace sonaro::whisper {

// Cumulative microseconds and counts of one graph kind.
struct PhaseCounters {
  int64_t build_us = 0, alloc_us = 0, compute_us = 0, tget_us = 0, cpu_us = 0;
  int32_t count = 0;
  int64_t suppress_us = 0, ts_us = 0, sample_us = 0, logprob_us = 0;
};

struct WhisperPerfCounters {
  PhaseCounters enc, cross, prompt, step;
  int32_t windows = 0;
};

class WhisperSession : public sonaro_session {
 public:
  ~WhisperSession() override;
  void release_scratch() override { compute_ctx_size = 0; }

  size_t compute_ctx_size = 0;
  EncoderOutput enc_out;
  std::vector<float> enc_out_host;
  int32_t t_enc = 0;
  std::vector<float> mel;
  WhisperKvCache kv;
  bool flash_encoder = true;
  bool flash_decoder = true;
  WhisperPerfCounters perf;
  std::vector<double> sample_scratch;
};

// Slot 2 of the descriptor.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);

// The session's scheduler over all of the model's backends, made when missing: false
// after "whisper run: ggml_backend_sched_new failed".
bool ensure_sched(WhisperSession &session, const WhisperModel &model);

}  // namespace sonaro::whisper
