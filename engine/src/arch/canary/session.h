#pragma once

// The canary speech session and its runs: the single-utterance run with its greedy
// decoder (a fresh one-token graph per step on CPU-like devices, one reusable step
// graph with the argmax inside it elsewhere) and the batch run.

#include <cstdint>
#include <vector>

#include "arch/canary/graphs.h"
#include "arch/canary/model.h"
#include "core/handles.h"
#include "run/enc_dec_run.h"
#include "sonaro.h"

namespace sonaro::canary {

class CanarySession : public enc_dec::EncDecSession {};

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *params);
sonaro_status run_batch_serial(CanarySession &session, const float *const *pcm, const int *n_samples, int N,
                               const sonaro_run_params *params);

using enc_dec::ensure_compute_ctx;

// The session's scheduler over all of the model's backends, made when missing
// (logged when `log` is set); false when ggml cannot make one.
bool ensure_sched(CanarySession &session, const CanaryModel &model, bool log);

using enc_dec::final_text;
using enc_dec::step_window;
using enc_dec::token_budget;
using enc_dec::uses_cpu_decode_path;

}  // namespace sonaro::canary
