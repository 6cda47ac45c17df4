// sonaro_run and sonaro_run_batch: sample checks, the private parameter copy, option
// validation and pruning, the reset, the architecture's hook, the per-run reset.

#include <cmath>
#include <limits>

#include "api/guard.h"
#include "core/arch_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "run/batch_drivers.h"
#include "run/run_options.h"

namespace sonaro {

namespace {

// Steps of sonaro_run after the batch list is emptied: parameters, checks, the reset
// and the hook. The per-run reset is the caller's.
sonaro_status run_one(sonaro_session &session, const float *pcm, int n, const sonaro_run_params *params) {
  sonaro_run_params p;
  if (sonaro_status st = copy_run_params(params, p); st != SONARO_OK) return st;
  // A run is refused while a stream is open, and before any reset, because reset_for_run would
  // turn the open stream idle and drop its result.
  if (session.stream_state == SONARO_STREAM_STREAMING) return SONARO_ERR_INVALID_ARGUMENT;
  // Has to come before prepare_run_options, which dereferences session.model. The previous result
  // is cleared on this path too.
  if (session.model == nullptr) {
    reset_for_run(session);
    return SONARO_ERR_NOT_IMPLEMENTED;
  }
  // Options are settled before the reset, so a refusal here returns without clearing the previous
  // result.
  if (sonaro_status st = prepare_run_options(session, p, true); st != SONARO_OK) return st;
  reset_for_run(session);
  const ArchOps *ops = session.model->arch;
  if (ops == nullptr || ops->run == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
  const RunThreadCap cap(session.n_threads);
  return ops->run(&session, pcm, n, &p);
}

// Runs the utterances through the architecture's batch hook or, when it has none, one by one
// through its single-run hook. Either way the results are gathered in session.batch_results, and
// the first is then copied into the session's own fields.
sonaro_status run_batch(sonaro_session &session, const float *const *pcm, const int *n, int count,
                        const sonaro_run_params *params) {
  // The whole batch is scanned before any work, so one NaN in the last utterance refuses all of
  // them. Null or empty entries are not an error here and are passed on as they are.
  for (int i = 0; i < count; ++i) {
    if (pcm[i] != nullptr && n[i] > 0 && !all_finite(pcm[i], n[i])) {
      engine_log(SONARO_LOG_ERROR, "sonaro_run_batch: utterance %d has non-finite samples (NaN / Inf)", i);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  }
  sonaro_run_params p;
  if (sonaro_status st = copy_run_params(params, p); st != SONARO_OK) return st;
  if (session.stream_state == SONARO_STREAM_STREAMING) return SONARO_ERR_INVALID_ARGUMENT;
  if (p.transcript_prefix != nullptr && *p.transcript_prefix != '\0') {
    engine_log(SONARO_LOG_ERROR, "sonaro_run_batch: a transcript prefix is per-utterance and is not accepted in a batch");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (p.ext != nullptr && session.model == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
  if (session.model == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
  if (sonaro_status st = prepare_run_options(session, p, true); st != SONARO_OK) return st;
  const ArchOps *ops = session.model->arch;
  // The single-run hook is required even when a batch hook exists.
  if (ops == nullptr || ops->run == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
  reset_for_run(session);
  session.batch_results.clear();
  const RunThreadCap cap(session.n_threads);

  sonaro_status status;
  if (ops->run_batch != nullptr) {
    status = ops->run_batch(&session, pcm, n, count, &p);
  } else {
    session.batch_results.reserve(static_cast<size_t>(count));
    // Each utterance goes through the checks of a single run again, on a fresh copy.
    status = run_batch_serial_driver(session, pcm, n, count, [&](const float *samples, int length) -> sonaro_status {
      sonaro_run_params up;
      // Copies from the caller's params again instead of p, because prepare_run_options edits the
      // record it is given.
      if (sonaro_status st = copy_run_params(params, up); st != SONARO_OK) return st;
      if (session.stream_state == SONARO_STREAM_STREAMING) return SONARO_ERR_INVALID_ARGUMENT;
      if (sonaro_status st = prepare_run_options(session, up, true); st != SONARO_OK) return st;
      // Timings and flags start afresh for each utterance, so an earlier one cannot leave its
      // truncated or repeated flag behind.
      reset_for_run(session);
      return ops->run(&session, samples, length, &up);
    });
  }
  // An abort still yields one entry per utterance: with count 5 and two results stored, three
  // entries with the aborted status are appended, so an index below count stays valid.
  if (status == SONARO_ERR_ABORTED) {
    while (session.batch_results.size() < static_cast<size_t>(count)) {
      SessionResult r;
      r.status = SONARO_ERR_ABORTED;
      session.batch_results.push_back(std::move(r));
    }
  }
  // Copies rather than moves, so batch_results keeps its first entry. This happens whatever the
  // status; after an abort that left no results, the entry copied is one of the padded ones.
  if (!session.batch_results.empty()) {
    const SessionResult &first = session.batch_results.front();
    session.tokens = first.tokens;
    session.words = first.words;
    session.segments = first.segments;
    session.speaker_segments = first.speaker_segments;
    session.text = first.text;
    session.raw_text = first.raw_text;
    session.language = first.language;
    session.timestamp_kind = first.timestamp_kind;
    session.has_result = first.has_result;
  }
  return status;
}

}  // namespace

}  // namespace sonaro

using sonaro::api::guard_status;

// Arguments and samples are checked outside the guard, before the session is touched.
// per_run_reset follows run_one whatever status it returns, and is also handed to guard_status as
// a separate callback, since an exception from run_one would skip the call in the body.
SONARO_API sonaro_status sonaro_run(sonaro_session *session, const float *pcm, int n, const sonaro_run_params *params) {
  if (n <= 0 || pcm == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (!sonaro::all_finite(pcm, n)) return SONARO_ERR_INVALID_ARGUMENT;
  if (session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  return guard_status(
      "sonaro_run",
      [&] {
        // Emptied ahead of the checks in run_one, so even a refused single run does not keep the
        // results of an earlier batch.
        session->batch_results.clear();
        const sonaro_status st = sonaro::run_one(*session, pcm, n, params);
        sonaro::per_run_reset(*session);
        return st;
      },
      [&] { sonaro::per_run_reset(*session); });
}

// Only the arrays and the count are checked here; single entries may be null or empty. Unlike
// sonaro_run, the old batch_results are not emptied here but in run_batch, once its checks have
// passed.
SONARO_API sonaro_status sonaro_run_batch(sonaro_session *session, const float *const *pcm, const int *n, int count,
                                          const sonaro_run_params *params) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count <= 0) return SONARO_ERR_INVALID_ARGUMENT;
  return guard_status(
      "sonaro_run_batch",
      [&] {
        const sonaro_status st = sonaro::run_batch(*session, pcm, n, count, params);
        sonaro::per_run_reset(*session);
        return st;
      },
      [&] { sonaro::per_run_reset(*session); });
}
