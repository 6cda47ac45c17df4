#pragma once

// The voxtral prompts: a transcription prompt (bos, [INST], [BEGIN_AUDIO], the audio
// placeholders, [/INST], an optional "lang:<code>" tag, [TRANSCRIBE]) and an
// instruction prompt (the same start, the instruction's tokens, [/INST]); and the
// instruction a run's parameters ask for (translation or free text).

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "sonaro.h"

namespace sonaro::voxtral {

// The name a translation target is given in the instruction (its code when unknown).
std::string target_language_name(const char *code);

// Whether the run has an instruction, and its text: "Translate this to <name>." for
// translation, the prompt text verbatim for an instruct run (an empty one included).
bool instruction_text(const sonaro_run_params *params, std::string &text);

// The audio placeholders stand at [P, P + A); P is always 3.
struct Prompt {
  std::vector<int32_t> ids;
  int32_t P = 0, A = 0, S = 0;
};

// 0 or the tokenizer's status (1 for a control token in the language code).
int build_transcription_prompt(const VoxtralModel &m, const char *language, int32_t A, Prompt &out);
// 0 or the tokenizer's status (1 for a control token in the instruction).
int build_instruct_prompt(const VoxtralModel &m, const std::string &instruction, int32_t A, Prompt &out);
// The prompt a run's parameters ask for.
int build_run_prompt(const VoxtralModel &m, const sonaro_run_params *params, int32_t A, Prompt &out);

}  // namespace sonaro::voxtral
