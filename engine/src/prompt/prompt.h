#pragma once

// Prompt assembly shared by the recognisers that take prompting text (vocabulary
// terms, a context prompt, a transcript prefix): screening that text for the model's
// own control tokens, encoding it, and fitting terms and context into a token budget.
// Statuses are the engine's: 0 ok, 1 a control token in the text, otherwise the
// tokenizer's encode status.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"

struct sonaro_run_params;

namespace sonaro {

// A list of terms renders as before + t1 + separator + t2 ... + separator + tn + after.
struct TermListStyle {
  std::string before;
  std::string separator;
  std::string after;
};

// What build_prompt keeps.
struct PromptParts {
  std::vector<int32_t> vocabulary_ids;
  std::vector<int32_t> context_ids;
  size_t n_terms_kept = 0;
  std::string terms_text;  // the kept terms rendered; empty when none is kept
};

// Refuses (status 1, logged at level 3 with `field`) text holding a span of at most
// 48 bytes from '<' to the next '>' or from '[' to the next ']' that is a vocabulary
// piece and a control token: a bar just inside each bracket, the control token type,
// or the beginning- or end-of-sequence id.
int check_control_tokens(const Tokenizer &tok, std::string_view text, const char *field);

// The check, then `ids` is cleared and the text encoded (no ids for an empty text).
int encode_prompt_text(const Tokenizer &tok, std::string_view text, std::vector<int32_t> &ids, const char *field);

// Encodes the rendered terms ("vocabulary") and the context ("prompt"). When both do
// not fit the budget (a negative one counts as 0), the context keeps its last tokens
// beside the terms; when the terms alone exceed it, the context goes and terms are
// dropped from the end of the list. A cut is logged once at level 2 under `label`.
int build_prompt(const Tokenizer &tok, const std::vector<std::string> &terms, const TermListStyle &style,
                 std::string_view context, int budget, const char *label, PromptParts &out);

std::string render_terms(const std::vector<std::string> &terms, size_t count, const TermListStyle &style);

// A copy without leading and trailing space, tab, line feed, vertical tab, form feed
// and carriage return.
std::string trim_whitespace(std::string_view text);

// The non-null, non-empty entries among the first n_vocabulary of the run's
// vocabulary, in order; empty for null parameters, a null array or a count below 1.
std::vector<std::string> collect_vocabulary_terms(const sonaro_run_params *params);

}  // namespace sonaro
