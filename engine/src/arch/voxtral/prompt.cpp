/*
 * Turns a run's parameters into the token ids that the decoder is prefilled with. build_run_prompt
 * asks instruction_text whether the run carries an instruction and picks one of the two builders.
 * Both begin with start, which writes the fixed head and A placeholders, then append their own
 * tail and end with finish. The placeholders hold the positions where prefill puts the encoder's
 * rows.
 */
#include "arch/voxtral/prompt.h"

#include <cstring>

#include "core/log.h"
#include "prompt/prompt.h"

namespace sonaro::voxtral {

namespace {

struct LanguageName {
  const char *code, *name;
};
constexpr LanguageName kLanguageNames[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

void start(const VoxtralModel &m, int32_t A, Prompt &out) {
  out.ids = {m.bos, m.inst, m.begin_audio};
  out.P = 3;
  out.A = A;
  out.ids.insert(out.ids.end(), static_cast<size_t>(A), m.hparams.audio_token_id);
}

// S is whatever follows the audio, so this must run after the last id is pushed: 380 ids with P =
// 3 and A = 375 give S = 2.
void finish(Prompt &out) { out.S = static_cast<int32_t>(out.ids.size()) - out.P - out.A; }

}  // namespace

std::string target_language_name(const char *code) {
  if (code == nullptr || *code == '\0') return "English";
  for (const LanguageName &l : kLanguageNames)
    if (std::strcmp(l.code, code) == 0) return l.name;
  return code;
}

// An instruct run with a null prompt also returns false, so build_run_prompt treats it as a
// transcription.
bool instruction_text(const sonaro_run_params *p, std::string &text) {
  if (p == nullptr) return false;
  if (p->task == SONARO_TASK_TRANSLATE) {
    text = "Translate this to " + target_language_name(p->target_language) + ".";
    return true;
  }
  if (p->task == SONARO_TASK_INSTRUCT && p->prompt != nullptr) {
    text = p->prompt;
    return true;
  }
  return false;
}

int build_transcription_prompt(const VoxtralModel &m, const char *language, int32_t A, Prompt &out) {
  start(m, A, out);
  out.ids.push_back(m.inst_end);
  if (language != nullptr && *language != '\0') {
    // The encoder never yields control ids, so the tag is encoded as it stands.
    const std::string tag = std::string("lang:") + language;
    std::vector<int32_t> ids;
    // A failure leaves out half built, without the transcribe id and with S not computed, so
    // callers must drop it.
    if (int st = m.tok.encode(tag, ids)) {
      engine_log(3, "voxtral: failed to encode \"%s\"", tag.c_str());
      return st;
    }
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
  }
  out.ids.push_back(m.transcribe);
  finish(out);
  return 0;
}

int build_instruct_prompt(const VoxtralModel &m, const std::string &instruction, int32_t A, Prompt &out) {
  start(m, A, out);
  std::vector<int32_t> ids;
  if (int st = encode_prompt_text(m.tok, instruction, ids, "prompt")) {
    engine_log(3, "voxtral: failed to encode instruction text");
    return st;
  }
  out.ids.insert(out.ids.end(), ids.begin(), ids.end());
  out.ids.push_back(m.inst_end);
  finish(out);
  return 0;
}

int build_run_prompt(const VoxtralModel &m, const sonaro_run_params *p, int32_t A, Prompt &out) {
  std::string instruction;
  if (instruction_text(p, instruction)) return build_instruct_prompt(m, instruction, A, out);
  return build_transcription_prompt(m, p != nullptr ? p->language : nullptr, A, out);
}

}  // namespace sonaro::voxtral
