#pragma once

// The checks every speech run applies to its private copy of the run parameters,
// shared by sonaro_run, sonaro_run_batch and stream begin.

#include "core/handles.h"
#include "sonaro.h"

namespace sonaro {

// Every one of the n samples is finite (no NaN, no infinity).
bool all_finite(const float *pcm, int n);

// The caller's record over the defaults (null: the defaults): 14 below 68 bytes.
sonaro_status copy_run_params(const sonaro_run_params *caller, sonaro_run_params &copy);

// Ranges, timestamp granularity, languages and pair, vocabulary, prefix and instruct
// rules; messages are logged as "sonaro_run: ...".
sonaro_status validate_run_options(const sonaro_session &session, const sonaro_run_params &p);
// Level-2 warnings for pnc, itn and diarize requests the model cannot control.
void warn_unsupported_controls(const sonaro_model &model, const sonaro_run_params &p);
// Drops vocabulary and prompt the model has no use for (with warnings), and empty texts.
void drop_unsupported_options(const sonaro_model &model, sonaro_run_params &p);
// Control-token check of vocabulary terms, prompt and prefix (models with a tokenizer).
sonaro_status check_prompt_texts(const sonaro_model &model, const sonaro_run_params &p);

// The architecture name for messages, "(unknown)" without one.
const char *arch_name(const sonaro_model &model);

// Steps of a run between the options and the hook: the extension, the validation, the
// warnings, the translate check, pruning, prompt texts and the descriptor's own check.
// `check_ext` is false when the caller has already checked the extension.
sonaro_status prepare_run_options(sonaro_session &session, sonaro_run_params &p, bool check_ext);

// Clears the previous result, the timings and the flags; the stream becomes idle.
void reset_for_run(sonaro_session &session);

}  // namespace sonaro
