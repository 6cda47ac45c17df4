#pragma once

// The funasr_nano chat prompt: a fixed system turn, a user turn holding the hot-word
// block and the transcription instruction followed by one placeholder per audio row,
// and the opening of the assistant turn. Only the two turn markers become single ids;
// everything else is ordinary text for the tokenizer.

#include <cstdint>
#include <vector>

#include "arch/funasr_nano/model.h"
#include "prompt/prompt.h"
#include "sonaro.h"

namespace sonaro::funasr_nano {

// The id a placeholder row carries (its embedding is replaced by an audio row).
inline constexpr int32_t kAudioPlaceholder = 0;

// The hot-word block of the run's vocabulary terms within `budget` tokens (a negative
// budget counts as 0): build_prompt's status.
int build_prompt_parts(const Tokenizer &tok, const sonaro_run_params *params, int budget, const char *label,
                       PromptParts &out);

// Tokens of `text` appended to `out`, the two turn markers as their ids: 0 or the
// tokenizer's status (ids appended before a failure stay).
int encode_chat_text(const Tokenizer &tok, const ChatTemplateIds &chat, const std::string &text,
                     std::vector<int32_t> &out);

// The whole prompt of one utterance: head and user text, n_audio placeholders, tail.
// *prefix_len is the count of tokens before the placeholders. 0 or the tokenizer's
// status.
int build_chat_prompt(const Tokenizer &tok, const ChatTemplateIds &chat, const std::string &hot_words,
                      const char *language, bool normalise, int32_t n_audio, std::vector<int32_t> &out,
                      int32_t *prefix_len);

// Whether the run normalises the text: itn 1 off, 2 on; otherwise only on the variant
// "fun-asr-mlt-nano-2512".
bool normalisation_on(const FunAsrNanoModel &model, const sonaro_run_params *params);

// A language text the user turn may carry: null, empty, or a plain code of letters,
// digits, '-' and '_' (at most 32 bytes).
bool plain_language_code(const char *language);

}  // namespace sonaro::funasr_nano
