/*
 * Turns a run's language, task and style settings into the token ids that start the decoder.
 * choose_prompt_inputs() resolves the settings to ids, and one of the two builders lays them out
 * for the model's prompt format. tokenize_prefix() supplies the optional transcript text for the
 * canary2 layout. validate_run_params() tests ahead of a run whether such a prefix can be encoded
 * and fits the context, so its length arithmetic and language choice must match the builder and
 * choose_prompt_inputs().
 */
#include "arch/canary/prompt.h"

#include <cstring>

#include "core/log.h"
#include "prompt/prompt.h"

namespace sonaro::canary {

// Exact, case-sensitive search; the first match wins. A null or unknown code gives -1, which the
// callers treat as unsupported.
int32_t language_token_id(const CanaryHParams &hp, const char *code) {
  if (code == nullptr) return -1;
  const size_t n = std::min(hp.lang_names.size(), hp.lang_ids.size());
  for (size_t i = 0; i < n; ++i)
    if (hp.lang_names[i] == code) return hp.lang_ids[i];
  return -1;
}

// Pairs are directional: a listed "en>de" does not allow "de>en". A model that lists no pairs
// accepts every combination, even null codes.
bool translation_pair_supported(const CanaryHParams &hp, const char *source, const char *target) {
  if (hp.translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
  const std::string pair = std::string(source) + ">" + target;
  for (const std::string &p : hp.translation_pairs)
    if (p == pair) return true;
  return false;
}

std::vector<int32_t> build_canary_prompt(const CanaryHParams &hp, int32_t source_id, int32_t target_id,
                                         const char *task, bool pnc) {
  if (hp.startoftranscript_id < 0 || source_id < 0 || target_id < 0) return {};
  // Different source and target ids count as translation whatever the task text says.
  const bool wants_translate = (task != nullptr && std::strcmp(task, "translate") == 0) || source_id != target_id;
  // A model without a translate token gets the transcribe token here, with the target id still
  // naming the output language.
  const int32_t task_id = wants_translate && hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
  const int32_t style = pnc ? hp.pnc_id : hp.nopnc_id;
  if (task_id < 0 || style < 0) return {};
  return {hp.startoftranscript_id, source_id, task_id, target_id, style};
}

std::vector<int32_t> build_canary2_prompt(const CanaryModel &model, const CanaryHParams &hp, int32_t source_id,
                                          int32_t target_id, bool pnc, const std::vector<int32_t> &prefix) {
  std::vector<int32_t> out;
  // Nine fixed tokens, plus the leading space piece for single_sp. validate_run_params() repeats
  // this sum.
  out.reserve(prefix.size() + (hp.single_sp ? 1 : 0) + 9);
  const int32_t emo = model.tok.piece_to_id("<|emo:undefined|>");
  // The 0 for other models only gets past the negative test below; it is never added to the
  // prompt.
  const int32_t space = hp.single_sp ? model.tok.piece_to_id("\xE2\x96\x81") : 0;
  const int32_t style = pnc ? hp.pnc_id : hp.nopnc_id;
  if (hp.startofcontext_id < 0 || hp.startoftranscript_id < 0 || source_id < 0 || target_id < 0 || emo < 0 ||
      space < 0 || style < 0 || hp.noitn_id < 0 || hp.notimestamp_id < 0 || hp.nodiarize_id < 0)
    return {};
  if (hp.single_sp) out.push_back(space);
  out.insert(out.end(), {hp.startofcontext_id, hp.startoftranscript_id, emo, source_id, target_id, style, hp.noitn_id,
                         hp.notimestamp_id, hp.nodiarize_id});
  // The prefix goes last, so that the decoder carries on from its final token.
  out.insert(out.end(), prefix.begin(), prefix.end());
  return out;
}

int tokenize_prefix(const CanaryModel &model, const char *prefix, const char *language, std::vector<int32_t> &out) {
  // No prefix is a valid request: the list is emptied and the call succeeds.
  if (prefix == nullptr || *prefix == '\0') {
    out.clear();
    return 0;
  }
  const CanaryHParams &hp = model.hparams;
  if (int st = check_control_tokens(model.tok, prefix, "prefix")) return st;
  int32_t first = 0, end = -1;
  // Without a single vocabulary the text must be encoded inside the language's own id range, so a
  // language with no range is refused.
  if (!hp.single_sp) {
    int found = -1;
    for (size_t i = 0; i < hp.lang_codes.size(); ++i)
      if (language != nullptr && hp.lang_codes[i] == language) found = static_cast<int>(i);
    if (found < 0 || hp.lang_offsets[static_cast<size_t>(found)] < 0) {
      engine_log(3, "canary run: no tokenizer for prefix language '%s'", language ? language : "");
      return SONARO_ERR_UNSUPPORTED_LANGUAGE;
    }
    first = hp.lang_offsets[static_cast<size_t>(found)];
    // The end is exclusive: offset 1000 and size 500 give ids 1000 to 1499.
    end = first + hp.lang_sizes[static_cast<size_t>(found)];
  }
  // Encoded into a local list so that a failure leaves the caller's list untouched.
  std::vector<int32_t> ids;
  // A language's own range collapses runs of spaces and drops those at either end; the
  // single vocabulary keeps them.
  if (int st = model.tok.encode_sentencepiece(prefix, ids, first, end, !hp.single_sp)) return st;
  out = std::move(ids);
  return 0;
}

// With a max_position of 1024, a session value of 300 gives 300, while 0 and 2000 both give 1024.
int32_t effective_context(const CanaryHParams &hp, int32_t session_n_ctx) {
  const int32_t limit = hp.max_position > 0 ? hp.max_position : 1024;
  return session_n_ctx >= 1 && session_n_ctx < limit ? session_n_ctx : limit;
}

int choose_prompt_inputs(const CanaryHParams &hp, const sonaro_run_params *p, bool log, PromptChoice &out) {
  out = PromptChoice{};
  out.source = p != nullptr && p->language != nullptr ? p->language : "en";
  out.translate = p != nullptr && p->task == SONARO_TASK_TRANSLATE;
  out.task = out.translate ? "translate" : "asr";
  // The target language counts only when translating. Otherwise it equals the source, so
  // build_canary_prompt() does not take the run for a translation.
  out.target = out.translate && p->target_language != nullptr ? p->target_language : out.source;
  // Only the value 1 turns punctuation and capitalization off.
  out.pnc = p == nullptr || p->pnc != 1;
  out.source_id = language_token_id(hp, out.source.c_str());
  if (out.source_id < 0) {
    if (log)
      engine_log(3, "canary run: source language '%s' has no token id (model supports %zu langs)", out.source.c_str(),
                 hp.lang_names.size());
    return SONARO_ERR_UNSUPPORTED_LANGUAGE;
  }
  out.target_id = language_token_id(hp, out.target.c_str());
  if (out.target_id < 0) {
    if (log)
      engine_log(3, "canary run: target language '%s' has no token id (model supports %zu langs)", out.target.c_str(),
                 hp.lang_names.size());
    return SONARO_ERR_UNSUPPORTED_LANGUAGE;
  }
  // Tested after both ids are known, so an unknown language is reported as such and not as a
  // missing pair.
  if (out.translate && !translation_pair_supported(hp, out.source.c_str(), out.target.c_str())) {
    if (log) engine_log(3, "canary run: translation pair '%s>%s' is not advertised", out.source.c_str(), out.target.c_str());
    return SONARO_ERR_UNSUPPORTED_LANGUAGE;
  }
  return 0;
}

sonaro_status validate_run_params(sonaro_session *session, const sonaro_run_params *p) {
  // Passes whatever this check does not cover; run() tests its own arguments.
  if (session == nullptr || session->model == nullptr || p == nullptr || p->transcript_prefix == nullptr) return SONARO_OK;
  const auto *model = dynamic_cast<const CanaryModel *>(session->model);
  if (model == nullptr || model->hparams.prompt_format != "canary2") return SONARO_OK;
  const CanaryHParams &hp = model->hparams;
  const char *language = p->language != nullptr ? p->language : "en";
  // Follows the target choice of choose_prompt_inputs(), so the prefix is encoded here exactly as
  // the run will encode it.
  if (p->task == SONARO_TASK_TRANSLATE && p->target_language != nullptr) language = p->target_language;
  std::vector<int32_t> ids;
  if (int st = tokenize_prefix(*model, p->transcript_prefix, language, ids)) return static_cast<sonaro_status>(st);
  const int32_t ctx = effective_context(hp, session->n_ctx);
  // A 20-token prefix on a single_sp model needs 20 + 9 + 1 = 30 positions. A prompt that fills
  // the context exactly still passes, as it does in run().
  const int32_t len = static_cast<int32_t>(ids.size()) + 9 + (hp.single_sp ? 1 : 0);
  if (ctx < len) {
    engine_log(3,
               "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the transcript "
               "prefix or raise sonaro_session_params.n_ctx",
               len, ctx);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  return SONARO_OK;
}

}  // namespace sonaro::canary
