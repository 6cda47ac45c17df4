/*
 * Decides what a run may ask for before the architecture's hook sees it. copy_run_params makes the
 * private record, and prepare_run_options takes it through the checks in a fixed order, stopping
 * at the first status other than SONARO_OK. Validation never changes the record; pruning edits the
 * copy for requests that can be ignored. A vocabulary the model cannot use is therefore dropped
 * with a warning, while an unlisted language or too fine a timestamp kind is an error.
 * reset_for_run stands apart, and callers decide when the previous outcome may go.
 */
#include "run/run_options.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/records.h"
#include "core/arch_ops.h"
#include "core/log.h"

namespace sonaro {

namespace {

// The feature constants are bit positions, not masks: a bit of 3 tests (features >> 3) & 1.
bool has_feature(const sonaro_model &m, int bit) { return (m.features >> bit) & 1u; }

// Granularity ranks: NONE 0, AUTO -1, SEGMENT 1, WORD 2, TOKEN 3; anything else -1.
int granularity_rank(int32_t g) {
  switch (g) {
    case SONARO_TIMESTAMPS_NONE: return 0;
    case SONARO_TIMESTAMPS_SEGMENT: return 1;
    case SONARO_TIMESTAMPS_WORD: return 2;
    case SONARO_TIMESTAMPS_TOKEN: return 3;
    default: return -1;
  }
}

// The match is exact and case-sensitive. Null entries in the list are skipped, but code itself
// must not be null.
bool in_list(const char *code, const char *const *list, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (list[i] != nullptr && std::strcmp(list[i], code) == 0) return true;
  return false;
}

bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// Hands the status back so that a check can log and return in one statement.
sonaro_status refuse(sonaro_status status, const char *message) {
  engine_log(SONARO_LOG_ERROR, "sonaro_run: %s", message);
  return status;
}

const char *variant_name(const sonaro_model &m) { return m.variant.empty() ? "(unknown)" : m.variant.c_str(); }

}  // namespace

// Stops at the first bad sample. With n at 0 or below the answer is true and pcm is not read.
bool all_finite(const float *pcm, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(pcm[i])) return false;
  return true;
}

const char *arch_name(const sonaro_model &model) {
  return model.arch != nullptr && model.arch->name != nullptr ? model.arch->name : "(unknown)";
}

sonaro_status copy_run_params(const sonaro_run_params *caller, sonaro_run_params &copy) {
  // On this error copy is left unwritten, so the caller must not use it.
  if (caller != nullptr && caller->struct_size < 68) return SONARO_ERR_STRUCT_SIZE;
  copy = api::copy_params(caller, sonaro_run_params_default);
  return SONARO_OK;
}

sonaro_status validate_run_options(const sonaro_session &session, const sonaro_run_params &p) {
  // The casts cover both ends of a range with one comparison: -1 becomes 4294967295 and fails the
  // test as 3 does.
  if (static_cast<uint32_t>(p.task) > 2 || static_cast<uint32_t>(p.timestamps) > 4 ||
      static_cast<uint32_t>(p.pnc) > 2 || static_cast<uint32_t>(p.itn) > 2 || static_cast<uint32_t>(p.diarize) > 2)
    return SONARO_ERR_INVALID_ARGUMENT;
  const sonaro_model *m = session.model;
  if (m == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
  const sonaro_capabilities &caps = m->caps;
  // A model of rank SEGMENT (1) accepts NONE (0) and refuses WORD (2). AUTO skips the test. A
  // model whose own kind has no rank counts as -1 and refuses even an explicit NONE.
  if (p.timestamps != SONARO_TIMESTAMPS_AUTO && granularity_rank(caps.timestamps) < granularity_rank(p.timestamps))
    return SONARO_ERR_UNSUPPORTED_TIMESTAMPS;
  // A missing or empty language list means the model states no restriction, so any code passes.
  if (p.language != nullptr && caps.n_languages > 0 && caps.languages != nullptr &&
      !in_list(p.language, caps.languages, caps.n_languages))
    return SONARO_ERR_UNSUPPORTED_LANGUAGE;
  // The target is looked at here for translation only. The pair test also needs a named source
  // language; without one, just the target list applies.
  if (p.task == SONARO_TASK_TRANSLATE && p.target_language != nullptr) {
    if (caps.n_target_languages > 0 && caps.target_languages != nullptr &&
        !in_list(p.target_language, caps.target_languages, caps.n_target_languages))
      return SONARO_ERR_UNSUPPORTED_LANGUAGE;
    if (p.language != nullptr && !m->supports_translation_pair(p.language, p.target_language))
      return SONARO_ERR_UNSUPPORTED_LANGUAGE;
  }
  // Later steps loop over the vocabulary by its count alone and read each term, so the count, the
  // array and every entry are settled here.
  if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr))
    return refuse(SONARO_ERR_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
  for (int32_t i = 0; i < p.n_vocabulary; ++i)
    if (p.vocabulary[i] == nullptr) return refuse(SONARO_ERR_INVALID_ARGUMENT, "vocabulary has a NULL entry");
  // Tasks other than INSTRUCT finish inside this block; everything below it applies to INSTRUCT
  // alone.
  if (p.task != SONARO_TASK_INSTRUCT) {
    if (non_empty(p.transcript_prefix) && !has_feature(*m, SONARO_FEATURE_TRANSCRIPT_PREFIX))
      return refuse(SONARO_ERR_INVALID_ARGUMENT,
                    "this model does not support a transcript prefix (SONARO_FEATURE_TRANSCRIPT_PREFIX)");
    return SONARO_OK;
  }
  if (!has_feature(*m, SONARO_FEATURE_INSTRUCT))
    return refuse(SONARO_ERR_UNSUPPORTED_TASK,
                  "this model does not support SONARO_TASK_INSTRUCT (SONARO_FEATURE_INSTRUCT)");
  if (!non_empty(p.prompt)) return refuse(SONARO_ERR_INVALID_ARGUMENT, "SONARO_TASK_INSTRUCT requires a non-empty prompt");
  if (p.target_language != nullptr)
    return refuse(SONARO_ERR_INVALID_ARGUMENT, "SONARO_TASK_INSTRUCT does not take a target_language");
  // Compares the raw constants, so it depends on SEGMENT, WORD and TOKEN being numbered above
  // AUTO.
  if (p.timestamps > SONARO_TIMESTAMPS_AUTO)
    return refuse(SONARO_ERR_INVALID_ARGUMENT, "SONARO_TASK_INSTRUCT supports timestamps NONE or AUTO only");
  if (non_empty(p.transcript_prefix))
    return refuse(SONARO_ERR_INVALID_ARGUMENT, "a transcript prefix is not supported with SONARO_TASK_INSTRUCT");
  return SONARO_OK;
}

// Only logs: the requests stay in the record and the run goes on.
void warn_unsupported_controls(const sonaro_model &model, const sonaro_run_params &p) {
  struct Control {
    int32_t value;
    int bit;
    const char *name;
    const char *what;
    const char *feature;
  };
  const Control controls[] = {
      {p.pnc, SONARO_FEATURE_PNC, "pnc", "pnc control", "SONARO_FEATURE_PNC"},
      {p.itn, SONARO_FEATURE_ITN, "itn", "itn control", "SONARO_FEATURE_ITN"},
      {p.diarize, SONARO_FEATURE_DIARIZATION, "diarize", "diarization control", "SONARO_FEATURE_DIARIZATION"},
  };
  for (const Control &c : controls) {
    // A value of 0 is no request. After validation the rest are 1 and 2, printed as OFF and ON.
    if (c.value == 0 || has_feature(model, c.bit)) continue;
    // snprintf cuts the message at 511 characters, so long model names shorten the line instead of
    // overrunning it.
    char line[512];
    std::snprintf(line, sizeof line,
                  "sonaro_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output "
                  "will use the model's default behavior. Use sonaro_model_supports(model, %s) to pre-check.",
                  c.name, c.value == 2 ? "ON" : "OFF", arch_name(model), variant_name(model), c.what, c.feature);
    engine_log(SONARO_LOG_WARN, "%s", line);
  }
}

void drop_unsupported_options(const sonaro_model &model, sonaro_run_params &p) {
  if (p.n_vocabulary > 0 && !has_feature(model, SONARO_FEATURE_VOCABULARY)) {
    engine_log(SONARO_LOG_WARN,
               "sonaro_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
               "sonaro_model_supports(model, SONARO_FEATURE_VOCABULARY) to pre-check.",
               arch_name(model), p.n_vocabulary);
    // Both fields go together, because check_prompt_texts and stream_begin rely on n_vocabulary
    // without testing the pointer.
    p.vocabulary = nullptr;
    p.n_vocabulary = 0;
  }
  // An empty prompt becomes null first, so it causes no warning. An INSTRUCT prompt is kept even
  // without the context-prompt feature, since that task requires it.
  if (p.prompt != nullptr && *p.prompt == '\0') {
    p.prompt = nullptr;
  } else if (p.task != SONARO_TASK_INSTRUCT && p.prompt != nullptr &&
             !has_feature(model, SONARO_FEATURE_CONTEXT_PROMPT)) {
    engine_log(SONARO_LOG_WARN,
               "sonaro_run: model '%s' has no context-prompt slot; ignoring prompt. Use sonaro_model_supports(model, "
               "SONARO_FEATURE_CONTEXT_PROMPT) to pre-check, or SONARO_TASK_INSTRUCT on models with "
               "SONARO_FEATURE_INSTRUCT.",
               arch_name(model));
    p.prompt = nullptr;
  }
  if (p.transcript_prefix != nullptr && *p.transcript_prefix == '\0') p.transcript_prefix = nullptr;
}

// session.model must not be null: it is dereferenced at once, ahead of the null test in
// validate_run_options.
sonaro_status prepare_run_options(sonaro_session &session, sonaro_run_params &p, bool check_ext) {
  sonaro_model &m = *session.model;
  if (check_ext && p.ext != nullptr && m.arch != nullptr)
    if (sonaro_status st = api::check_entry_extension(&m, SONARO_EXT_RUN, p.ext); st != SONARO_OK) return st;
  if (sonaro_status st = validate_run_options(session, p); st != SONARO_OK) return st;
  warn_unsupported_controls(m, p);
  // Comes after validation, so a target language the model does not list is reported as a language
  // error before the missing translation support is.
  if (p.task == SONARO_TASK_TRANSLATE && m.caps.translate == 0) return SONARO_ERR_UNSUPPORTED_TASK;
  drop_unsupported_options(m, p);
  // Runs on the pruned record, so control tokens in a vocabulary or prompt that the model ignores
  // do not fail the run.
  if (sonaro_status st = check_prompt_texts(m, p); st != SONARO_OK) return st;
  // The architecture's check comes last and sees the record in the form the hook will get.
  if (m.arch != nullptr && m.arch->validate_run_params != nullptr)
    if (sonaro_status st = m.arch->validate_run_params(&session, &p); st != SONARO_OK) return st;
  return SONARO_OK;
}

// Overwrites stream_state without looking at it, so callers must have refused an open stream
// beforehand.
void reset_for_run(sonaro_session &session) {
  reset_result(session);
  session.mel_us = 0;
  session.encode_us = 0;
  session.decode_us = 0;
  session.aborted = false;
  session.truncated = false;
  session.repeated = false;
  session.stream_state = SONARO_STREAM_IDLE;
}

}  // namespace sonaro
