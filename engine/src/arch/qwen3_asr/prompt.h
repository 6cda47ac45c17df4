#pragma once

// The qwen3_asr chat prompt (system turn with the vocabulary and context, user turn
// with the audio placeholders, assistant turn optionally pre-filled with the language)
// and the transcript taken from the generated text.

#include <cstdint>
#include <string>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "core/handles.h"
#include "sonaro.h"

namespace sonaro::qwen3_asr {

struct LanguageName {
  const char *code;
  const char *name;
};
extern const LanguageName kLanguageNames[30];

// Tokens every prompt holds besides the system content, the audio rows and the hint.
inline constexpr int32_t kFixedPromptTokens = 15;
// Positions reserved for the output beyond the prompt.
inline constexpr int32_t kReservedOutput = 256;

int encode_prompt_text(const Tokenizer &tok, const sonaro_run_params *params, int budget, std::vector<int32_t> &out);
int render_language_hint(const Tokenizer &tok, const char *code, std::vector<int32_t> &out);
void assemble_prompt(const QwenAsrHParams &hp, const ChatTokenIds &chat, int32_t T_enc,
                     const std::vector<int32_t> &content, const std::vector<int32_t> *hint, std::vector<int32_t> &ids,
                     std::vector<int64_t> &audio_positions);

// The transcript of generated ids: text after "<asr_text>" (all of it without the
// marker), raw text, and the language named before the marker when no hint was used.
struct Transcript {
  std::string text, raw, language;
};
Transcript parse_output(const Tokenizer &tok, std::vector<int32_t> ids, int32_t eos, bool hint_used);

void finish_utterance(SessionResult &out, const QwenAsrModel &model, const std::vector<int32_t> &tokens,
                      bool hint_used, int64_t n_samples);

}  // namespace sonaro::qwen3_asr
