/*
 * Turns vocabulary terms and context text into token ids that fit a token budget. Text to be
 * encoded first passes a check that refuses spelled-out control tokens, and only then reaches the
 * tokenizer. When the two parts together exceed the budget, the oldest context tokens go first,
 * and trailing terms go only when the vocabulary alone is too long. Failures travel up as nonzero
 * status codes, and nothing is kept between calls.
 */
#include "prompt/prompt.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "core/log.h"
#include "sonaro.h"

namespace sonaro {

namespace {

// The length includes both brackets: the window after the opening one holds 47 bytes, so a closing
// bracket at its last index, 46, makes a span of 48.
constexpr size_t kMaxControlSpan = 48;

bool is_control_span(const Tokenizer &tok, std::string_view span, int32_t &id) {
  id = tok.piece_to_id(span);
  if (id < 0) return false;
  // The size test keeps "<|>" out, where one bar would count as both the first and the last;
  // "<||>" is the shortest barred form.
  const bool barred = span.size() > 3 && span[1] == '|' && span[span.size() - 2] == '|';
  return barred || tok.is_control(id) || id == tok.bos_id || id == tok.eos_id;
}

// A fixed list does not depend on the locale, and bytes of multi-byte UTF-8 characters never match
// it.
bool is_trimmed_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int check_control_tokens(const Tokenizer &tok, std::string_view text, const char *field) {
  // The scan goes on one byte after each opening bracket, so a nested span is still found: in
  // "<a<|x|>" the first bracket gives the whole text, the second gives "<|x|>".
  for (size_t i = 0; i < text.size(); ++i) {
    char close = 0;
    if (text[i] == '<') close = '>';
    else if (text[i] == '[') close = ']';
    else continue;
    // Only the first closing bracket counts, and only within the longest span checked.
    const std::string_view window = text.substr(i + 1, kMaxControlSpan - 1);
    const size_t at = window.find(close);
    if (at == std::string_view::npos) continue;
    // The index counts from after the opening bracket, so two more bytes take in both brackets:
    // for "<s>" it is 1 and the span is 3 long.
    const std::string_view span = text.substr(i, at + 2);
    int32_t id = -1;
    if (is_control_span(tok, span, id)) {
      engine_log(SONARO_LOG_ERROR,
                 "%s contains the control token \"%.*s\" (id %d); control tokens are not accepted in prompting text",
                 field, static_cast<int>(span.size()), span.data(), id);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  }
  return SONARO_OK;
}

int encode_prompt_text(const Tokenizer &tok, std::string_view text, std::vector<int32_t> &ids, const char *field) {
  // A refusal returns before the clear, so the caller's ids keep their earlier contents.
  if (int st = check_control_tokens(tok, text, field)) return st;
  ids.clear();
  if (text.empty()) return SONARO_OK;
  return tok.encode(text, ids);
}

std::string render_terms(const std::vector<std::string> &terms, size_t count, const TermListStyle &style) {
  count = std::min(count, terms.size());
  // No terms means no text at all, not the style's opening and closing around nothing.
  if (count == 0) return {};
  std::string out = style.before;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out += style.separator;
    out += terms[k];
  }
  out += style.after;
  return out;
}

int build_prompt(const Tokenizer &tok, const std::vector<std::string> &terms, const TermListStyle &style,
                 std::string_view context, int budget, const char *label, PromptParts &out) {
  out = PromptParts{};
  const size_t n_terms = terms.size();
  size_t kept_terms = n_terms;
  if (n_terms > 0) {
    if (int st = encode_prompt_text(tok, render_terms(terms, n_terms, style), out.vocabulary_ids, "vocabulary"))
      return st;
  }
  if (int st = encode_prompt_text(tok, context, out.context_ids, "prompt")) return st;

  // A negative budget counts as zero, which drops all terms and context.
  const size_t limit = static_cast<size_t>(std::max(budget, 0));
  const size_t context_total = out.context_ids.size();
  if (out.vocabulary_ids.size() + context_total > limit) {
    if (out.vocabulary_ids.size() < limit) {
      // The end of the context is kept, being nearest to what follows. With a limit of 100, 30
      // vocabulary tokens and 90 of context, 70 stay and the first 20 go.
      const size_t keep = std::min(context_total, limit - out.vocabulary_ids.size());
      out.context_ids.erase(out.context_ids.begin(), out.context_ids.end() - static_cast<ptrdiff_t>(keep));
    } else {
      out.context_ids.clear();
      if (out.vocabulary_ids.size() > limit) {
        // The largest leading count of terms whose rendering fits; every count
        // probed below `high + 1` is known not to fit.
        std::vector<int32_t> best;
        // All the terms together are known not to fit, so the search starts one below. The count
        // cannot wrap, as vocabulary ids exist only when there is a term.
        size_t low = 0, high = n_terms - 1;
        while (low < high) {
          // Rounding up keeps mid above low: with low 2 and high 3 it tries 3, where rounding down
          // would try 2 forever.
          const size_t mid = low + (high - low + 1) / 2;
          std::vector<int32_t> ids;
          if (int st = encode_prompt_text(tok, render_terms(terms, mid, style), ids, "vocabulary")) return st;
          if (ids.size() <= limit) {
            low = mid;
            // The ids kept belong to the count in low; when no count fits, both stay empty and
            // zero.
            best = std::move(ids);
          } else {
            high = mid - 1;
          }
        }
        kept_terms = low;
        out.vocabulary_ids = std::move(best);
      }
    }

    char terms_part[96] = "";
    char context_part[96] = "";
    if (kept_terms < n_terms) {
      std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms", n_terms - kept_terms,
                    n_terms);
    }
    if (out.context_ids.size() < context_total) {
      std::snprintf(context_part, sizeof context_part, "kept the last %zu of %zu context tokens",
                    out.context_ids.size(), context_total);
    }
    engine_log(SONARO_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", label, terms_part,
               terms_part[0] && context_part[0] ? "; " : "", context_part, limit);
  }

  out.n_terms_kept = kept_terms;
  // Rendered again from the kept count, so the text matches the ids after terms were dropped.
  out.terms_text = render_terms(terms, kept_terms, style);
  return SONARO_OK;
}

std::string trim_whitespace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_trimmed_space(text[b])) ++b;
  while (e > b && is_trimmed_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> collect_vocabulary_terms(const sonaro_run_params *params) {
  std::vector<std::string> terms;
  // A record from before the vocabulary fields existed carries none.
  constexpr size_t kNeeded = offsetof(sonaro_run_params, n_vocabulary) + sizeof(int32_t);
  // The size is tested before the vocabulary fields, so a shorter record is never read past its
  // end.
  if (params == nullptr || params->struct_size < kNeeded || params->vocabulary == nullptr ||
      params->n_vocabulary < 1)
    return terms;
  for (int32_t k = 0; k < params->n_vocabulary; ++k) {
    const char *term = params->vocabulary[k];
    // Null and empty entries are skipped, so the result can be shorter than n_vocabulary. Each
    // term is copied.
    if (term != nullptr && term[0] != '\0') terms.emplace_back(term);
  }
  return terms;
}

}  // namespace sonaro
