#pragma once

// The cohere_asr speech session, its fixed ten-token prompt and its runs: the
// single-utterance run with its greedy decoder (a fresh one-token graph per step on
// CPU-like devices, one reusable step graph elsewhere) and the batch run.

#include <cstdint>
#include <string>
#include <vector>

#include "arch/cohere/graphs.h"
#include "arch/cohere/model.h"
#include "core/handles.h"
#include "run/enc_dec_run.h"
#include "sonaro.h"

namespace sonaro::cohere {

class CohereSession : public enc_dec::EncDecSession {};

// The prompt's length: every run sends exactly these many tokens first.
inline constexpr int32_t kPromptLength = 10;

// The ten prompt ids for a language, or the first piece the vocabulary lacks.
struct CoherePrompt {
  std::vector<int32_t> ids;
  std::string missing;  // empty when every piece was found
};
CoherePrompt build_cohere_prompt(const Tokenizer &tok, const char *language);

// The language a run asks for: the parameters' language, else "en".
const char *prompt_language(const sonaro_run_params *params);

// The decoder context a session gets: its n_ctx when in 1 .. max_seq_len - 1, else
// max_seq_len.
int32_t effective_context(const CohereHParams &hp, int32_t session_n_ctx);

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *params);

using enc_dec::ensure_compute_ctx;

// Publishes the tokens decoded so far as the session's result.
void finish_run(CohereSession &session, int64_t decode_start, const std::vector<int32_t> &tokens,
                const CohereModel &model);

}  // namespace sonaro::cohere
