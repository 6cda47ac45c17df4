// The control-token check of a run's prompting texts.

#include "prompt/prompt.h"
#include "run/run_options.h"
#include "tokenizer/tokenizer.h"

namespace sonaro {

// Stops at the first text that fails, in the order vocabulary, prompt, prefix. Entries of
// p.vocabulary are used without a null check, so validate_run_options has to have accepted the
// record first.
sonaro_status check_prompt_texts(const sonaro_model &model, const sonaro_run_params &p) {
  const Tokenizer *tok = model.tokenizer();
  if (tok == nullptr) return SONARO_OK;
  for (int32_t i = 0; i < p.n_vocabulary; ++i)
    if (int st = check_control_tokens(*tok, p.vocabulary[i], "vocabulary"); st != 0) return st;
  if (p.prompt != nullptr)
    if (int st = check_control_tokens(*tok, p.prompt, "prompt"); st != 0) return st;
  if (p.transcript_prefix != nullptr)
    if (int st = check_control_tokens(*tok, p.transcript_prefix, "prefix"); st != 0) return st;
  return SONARO_OK;
}

}  // namespace sonaro
