#pragma once

// Canary task prompts: the special-token prefix that names the spoken language, the
// output language and the output style, in the two layouts a model file can choose
// ("canary": five tokens with a task token; "canary2": nine or ten fixed tokens and an
// optional transcript prefix).

#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "sonaro.h"

namespace sonaro::canary {

int32_t language_token_id(const CanaryHParams &hp, const char *code);
bool translation_pair_supported(const CanaryHParams &hp, const char *source, const char *target);

// Five ids, or empty when the model lacks a needed token.
std::vector<int32_t> build_canary_prompt(const CanaryHParams &hp, int32_t source_id, int32_t target_id,
                                         const char *task, bool pnc);
// Nine ids (ten with single_sp) and the prefix, or empty when a token is missing.
std::vector<int32_t> build_canary2_prompt(const CanaryModel &model, const CanaryHParams &hp, int32_t source_id,
                                          int32_t target_id, bool pnc, const std::vector<int32_t> &prefix);

// Encodes a transcript prefix in the given language; the list is filled only on 0.
int tokenize_prefix(const CanaryModel &model, const char *prefix, const char *language, std::vector<int32_t> &out);

// What a run asks of the prompt: the codes, ids, task text and style.
struct PromptChoice {
  std::string source;
  std::string target;
  std::string task;  // "asr" or "translate"
  bool translate = false;
  bool pnc = true;
  int32_t source_id = -1;
  int32_t target_id = -1;
};

// The decoder context a session gets: its n_ctx when in 1 .. max_position - 1, else
// max_position (1024 for a model without one).
int32_t effective_context(const CanaryHParams &hp, int32_t session_n_ctx);

// Languages, task and PNC from the run parameters (null: "en", transcribe, PNC on),
// with the ids looked up: 0, or 10 (logged when `log` is set).
int choose_prompt_inputs(const CanaryHParams &hp, const sonaro_run_params *params, bool log, PromptChoice &out);

// Slot 11 of the descriptor.
sonaro_status validate_run_params(sonaro_session *session, const sonaro_run_params *params);

}  // namespace sonaro::canary
