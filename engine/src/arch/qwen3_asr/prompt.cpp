/*
 * Builds the decoder's token sequence for one utterance and turns the generated ids back into a
 * transcript. The user's vocabulary and context become system-turn content, the language may
 * become a pre-filled start of the assistant turn, and assemble_prompt joins both with the chat
 * tokens and the audio placeholders. After decoding, parse_output splits the text at the marker
 * that also ends the language hint. The language table serves both directions: code to name for
 * the hint, name to code for the output.
 */
#include "arch/qwen3_asr/prompt.h"

#include <cstring>

#include "core/log.h"
#include "prompt/prompt.h"
#include "run/lm_decode.h"

namespace sonaro::qwen3_asr {

const LanguageName kLanguageNames[30] = {
    {"zh", "Chinese"},   {"en", "English"},  {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},  {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},  {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},    {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},  {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},    {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

// Puts the vocabulary ids before the context ids. Null params give an empty result with status 0,
// and a negative budget is treated as 0.
int encode_prompt_text(const Tokenizer &tok, const sonaro_run_params *params, int budget, std::vector<int32_t> &out) {
  out.clear();
  if (params == nullptr) return 0;
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  std::string context = params->prompt != nullptr ? params->prompt : "";
  // The two parts are encoded separately and then joined, so the space between them has to be
  // carried by the context.
  if (!terms.empty() && !context.empty()) context = " " + context;
  PromptParts parts;
  if (int st = build_prompt(tok, terms, TermListStyle{"", " ", ""}, context, budget < 0 ? 0 : budget,
                            "qwen3_asr run", parts))
    return st;
  out = parts.vocabulary_ids;
  out.insert(out.end(), parts.context_ids.begin(), parts.context_ids.end());
  return 0;
}

// For "de" the result is the ids of "language German" followed by the marker id. An empty code is
// an argument error, while a code outside the table is an unsupported language.
int render_language_hint(const Tokenizer &tok, const char *code, std::vector<int32_t> &out) {
  out.clear();
  if (code == nullptr || *code == '\0') return SONARO_ERR_INVALID_ARGUMENT;
  const char *name = nullptr;
  for (const LanguageName &l : kLanguageNames)
    if (std::strcmp(l.code, code) == 0) name = l.name;
  if (name == nullptr) {
    engine_log(3, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return SONARO_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (!tok.can_encode()) {
    engine_log(3, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return SONARO_ERR_GGUF_LOAD;
  }
  const int32_t marker = tok.piece_to_id("<asr_text>");
  if (marker < 0) {
    engine_log(3, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return SONARO_ERR_GGUF_LOAD;
  }
  if (int st = tok.encode(std::string("language ") + name, out)) {
    // Clears whatever a failed encode may have left, so the caller never sees a partial hint.
    out.clear();
    return st;
  }
  out.push_back(marker);
  return 0;
}

// The literal tokens number 3 + 6 + 6 = 15, which must stay equal to kFixedPromptTokens because
// run() sizes the prompt from that constant before it is built.
void assemble_prompt(const QwenAsrHParams &hp, const ChatTokenIds &c, int32_t T_enc, const std::vector<int32_t> &content,
                     const std::vector<int32_t> *hint, std::vector<int32_t> &ids, std::vector<int64_t> &audio_positions) {
  ids.clear();
  audio_positions.clear();
  ids.insert(ids.end(), {c.im_start, c.system, c.newline});
  ids.insert(ids.end(), content.begin(), content.end());
  ids.insert(ids.end(), {c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id});
  for (int32_t i = 0; i < T_enc; ++i) {
    // Taken before the push, so it is the index of the placeholder that an encoder row replaces.
    audio_positions.push_back(static_cast<int64_t>(ids.size()));
    ids.push_back(hp.audio_token_id);
  }
  ids.insert(ids.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  if (hint != nullptr) ids.insert(ids.end(), hint->begin(), hint->end());
}

// Takes ids by value because a trailing end token is removed before decoding.
Transcript parse_output(const Tokenizer &tok, std::vector<int32_t> ids, int32_t eos, bool hint_used) {
  Transcript t;
  if (!ids.empty() && ids.back() == eos) ids.pop_back();
  t.raw = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  static const std::string kMarker = "<asr_text>", kLanguage = "language ";
  const size_t marker = t.raw.find(kMarker);
  if (marker == std::string::npos) {
    t.text = t.raw;
    return t;
  }
  if (!hint_used) {
    const size_t at = t.raw.find(kLanguage);
    if (at != std::string::npos && at < marker) {
      // For "language English<asr_text>hi", at is 0 and marker is 16, so 16 - 0 - 9 = 7 characters
      // give "English". The searched word has no '<', so a match that starts before the marker
      // also ends before it and the length cannot wrap.
      std::string name = t.raw.substr(at + kLanguage.size(), marker - at - kLanguage.size());
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      for (const LanguageName &l : kLanguageNames)
        if (name == l.name) t.language = l.code;
    }
  }
  t.text = t.raw.substr(marker + kMarker.size());
  return t;
}

void finish_utterance(SessionResult &out, const QwenAsrModel &m, const std::vector<int32_t> &tokens, bool hint_used,
                      int64_t n_samples) {
  const Transcript t = parse_output(m.tok, tokens, m.hparams.eos_id, hint_used);
  out.text = t.text;
  out.raw_text = t.raw;
  // A name that was not found leaves the result's earlier language in place.
  if (!t.language.empty()) out.language = t.language;
  out.has_result = true;
  out.timestamp_kind = 0;
  out.status = 0;
  ResultSegment seg;
  seg.text = t.text;
  seg.t1_ms = lm_decode::samples_to_ms(n_samples, m.hparams.sample_rate);
  out.segments.assign(1, seg);
}

}  // namespace sonaro::qwen3_asr
