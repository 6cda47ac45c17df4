#include "arch/moonshine_streaming/session.h"
#include "run/batch_drivers.h"

namespace sonaro::moonshine_streaming {

// Every utterance through the single run in order, on every device kind: each entry
// gets the single run's budget, text, tokens and status.
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *p) {
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || N < 1) return SONARO_ERR_INVALID_ARGUMENT;
  if (dynamic_cast<MoonshineStreamingSession *>(session) == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  return run_batch_serial_driver(*session, pcm, n_samples, N,
                                 [&](const float *samples, int count) { return run(session, samples, count, p); });
}

}  // namespace sonaro::moonshine_streaming
