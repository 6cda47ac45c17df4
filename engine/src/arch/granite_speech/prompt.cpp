// The chat prompt around the audio tokens: the task instruction chosen by the
// variant and the request (transcription, translation, word timestamps, speaker
// attribution), keywords, the chat roles or the plain form, and the transcript
// prefix; and the run-parameter rules of the architecture.

#include <cctype>
#include <string>
#include <vector>

#include "arch/granite_speech/model.h"
#include "config/switches.h"
#include "core/log.h"
#include "prompt/prompt.h"

namespace sonaro::granite {

namespace {

// Builds the token ids that go before and after the audio tokens. build_chat_prompt settles on one
// instruction string, appends keywords where the task allows them, then encodes the result into a
// prefix and a suffix, either with role markers or as a plain USER/ASSISTANT exchange. A flag
// named plain, cleared by translation, word timestamps and speaker attribution, decides whether
// keywords and a transcript prefix may be used. validate_run_params applies part of the same rules
// to a request without building anything, and shares the speaker test with the builder.
constexpr const char *kPlusVariant = "granite-speech-4.1-2b-plus";
constexpr const char *k2bVariant = "granite-speech-4.1-2b";
constexpr const char *kPlusInstruction = " can you transcribe the speech into a written format?";
constexpr const char *kPlusKeywordInstruction = " Can you transcribe the speech into a written format?";
constexpr const char *k2bInstruction = "transcribe the speech with proper punctuation and capitalization.";
constexpr const char *kInstruction = "can you transcribe the speech into a written format?";
// The end times asked for are in centiseconds, so [T:45] means 450 ms.
constexpr const char *kWordInstruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr const char *kSpeakerInstruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
constexpr const char *kPlusSystem =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
constexpr const char *kSystem = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
constexpr const char *kPrefixOutsidePlain =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";

// The values are compared with a lowercased request, so an entry containing a capital would never
// match. The name is pasted into the translation instruction.
struct Language {
  const char *name;
  std::vector<const char *> values;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Language> &languages() {
  static const std::vector<Language> table = {
      {"German", {"de", "ger", "deu", "german"}},
      {"French", {"fr", "fra", "fre", "french"}},
      {"Spanish", {"es", "spa", "spanish"}},
      {"Portuguese", {"pt", "por", "portuguese"}},
      {"Japanese", {"ja", "jpn", "japanese"}},
      {"Italian", {"it", "ita", "italian"}},
      {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
      {"English", {"en", "eng", "english"}},
  };
  return table;
}

// Matches the whole value, ignoring ASCII case: "zh-CN" becomes "zh-cn" and gives "Mandarin",
// while "de-DE" matches no entry and gives null. The argument must not be null, because a
// std::string is built from it; the caller checks that first.
const char *language_name(const char *value) {
  std::string lower(value);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const Language &l : languages())
    for (const char *v : l.values)
      if (lower == v) return l.name;
  return nullptr;
}

// The second argument is a bit position, not a mask: 3 tests the value 8.
bool has_feature(const sonaro_model &m, int bit) { return (m.features >> bit) & 1ull; }

// Encodes `text` and appends its ids.
int append_text(const Tokenizer &tok, const std::string &text, std::vector<int32_t> &out) {
  // Encoding goes into a local vector first, so a failure leaves the caller's ids as they were.
  std::vector<int32_t> ids;
  if (int st = tok.encode(text, ids)) return st;
  out.insert(out.end(), ids.begin(), ids.end());
  return 0;
}

}  // namespace

bool wants_speaker_attribution(const sonaro_model *model, const sonaro_run_params *params) {
  return model != nullptr && params != nullptr && has_feature(*model, SONARO_FEATURE_DIARIZATION) &&
         params->diarize == SONARO_REQUEST_ON;
}

// A word-timestamp request counts only for task 0 on a model whose capabilities name word
// timestamps; otherwise the builder keeps the instruction it already had.
bool word_timestamp_mode(const GraniteModel &model, const sonaro_run_params *params) {
  return params != nullptr && model.caps.timestamps == SONARO_TIMESTAMPS_WORD && params->task == 0 &&
         params->timestamps == SONARO_TIMESTAMPS_WORD;
}

// Both outputs are cleared first, but an error return can leave them partly filled, so use them
// only on status 0. The vocabulary count is written only when terms are accepted and build_prompt
// succeeds; in other cases the caller's value stays.
int build_chat_prompt(const GraniteModel &m, const sonaro_run_params *p, int32_t keyword_budget,
                      std::vector<int32_t> &prefix, std::vector<int32_t> &suffix, uint64_t *vocabulary_tokens) {
  prefix.clear();
  suffix.clear();
  const std::string &variant = m.hparams.variant;
  // The comparison is on the full name, so the plus variant does not also count as the 2b one,
  // although its name begins the same way.
  const bool plus = variant == kPlusVariant, is_2b = variant == k2bVariant;
  std::string instruction = plus ? kPlusInstruction : is_2b ? k2bInstruction : kInstruction;
  bool plain = true;
  const bool translate = p != nullptr && p->task == SONARO_TASK_TRANSLATE;
  if (translate) {
    plain = false;
    if (p->target_language == nullptr || p->target_language[0] == '\0') {
      engine_log(3, "granite: translate task requires --target-language");
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    const char *name = language_name(p->target_language);
    if (name == nullptr) {
      engine_log(3, "granite: target_language '%s' is not advertised", p->target_language);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    // A target of "fr" gives "translate the speech to French."
    instruction = std::string("translate the speech to ") + name + ".";
  } else if (p != nullptr) {
    const bool speakers = wants_speaker_attribution(&m, p);
    if (word_timestamp_mode(m, p)) {
      if (speakers) {
        engine_log(3,
                   "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
        return SONARO_ERR_INVALID_ARGUMENT;
      }
      instruction = kWordInstruction;
      plain = false;
    } else if (speakers) {
      instruction = kSpeakerInstruction;
      plain = false;
    }
  }
  const std::vector<std::string> terms = collect_vocabulary_terms(p);
  if (!terms.empty()) {
    // Terms are taken for plain transcription on every variant and for translation on the 2b
    // variant only. Elsewhere they are dropped with a log line and the request goes on.
    bool take = true;
    if (translate && !is_2b) {
      engine_log(2, "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                 terms.size());
      take = false;
    } else if (!translate && !plain) {
      engine_log(2,
                 "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                 "attribution); ignoring %zu term(s)",
                 terms.size());
      take = false;
    }
    if (take) {
      static const TermListStyle style{" Keywords: ", ", ", ""};
      PromptParts parts;
      if (int st = build_prompt(m.tok, terms, style, "", keyword_budget, "granite", parts)) return st;
      if (vocabulary_tokens != nullptr) *vocabulary_tokens = parts.vocabulary_ids.size() + parts.context_ids.size();
      // The budget may leave no term, and then the instruction stays unchanged. Otherwise the plus
      // variant's plain instruction is swapped for the one with a capital "Can" before the terms
      // are appended, since swapping afterwards would erase them.
      if (parts.n_terms_kept > 0) {
        if (plus && plain) instruction = kPlusKeywordInstruction;
        instruction += parts.terms_text;
      }
    }
  }
  const int32_t S = m.start_of_role_id, E = m.end_of_role_id, T = m.end_of_text_id;
  // The role form needs the marker in the chat template and both role ids; ids the tokenizer did
  // not supply keep their default of -1 and lead to the plain form.
  const bool chat = m.chat_template.find("<|start_of_role|>") != std::string::npos && S >= 0 && E >= 0;
  if (!chat) {
    if (int st = append_text(m.tok, "USER: ", prefix)) {
      engine_log(3, "granite: tokenize(prefix) failed");
      return st;
    }
    if (int st = append_text(m.tok, instruction + "\n ASSISTANT:", suffix)) {
      engine_log(3, "granite: tokenize(suffix) failed");
      return st;
    }
    return SONARO_OK;
  }
  // Role markers are pushed as ids while the text between them is encoded piece by piece. The
  // prefix holds the system turn and opens the user turn, so the audio tokens land right after the
  // user header.
  prefix.push_back(S);
  if (int st = append_text(m.tok, "system", prefix)) return st;
  prefix.push_back(E);
  if (int st = append_text(m.tok, plus ? kPlusSystem : kSystem, prefix)) return st;
  prefix.push_back(T);
  if (int st = append_text(m.tok, "\n", prefix)) return st;
  prefix.push_back(S);
  if (int st = append_text(m.tok, "user", prefix)) return st;
  prefix.push_back(E);
  // The instruction follows the audio and closes the user turn. The suffix then ends with an open
  // assistant header, which is where generation starts.
  if (int st = append_text(m.tok, instruction, suffix)) return st;
  suffix.push_back(T);
  if (int st = append_text(m.tok, "\n", suffix)) return st;
  suffix.push_back(S);
  if (int st = append_text(m.tok, "assistant", suffix)) return st;
  suffix.push_back(E);
  if (p != nullptr && p->transcript_prefix != nullptr) {
    if (!plain || translate) {
      // Translation is not plain transcription either.
      engine_log(3, "%s", kPrefixOutsidePlain);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> ids;
    if (int st = encode_prompt_text(m.tok, p->transcript_prefix, ids, "prefix")) return st;
    // Placed after the assistant header, the transcript prefix reads as the beginning of the
    // answer, and the decoder continues from it.
    suffix.insert(suffix.end(), ids.begin(), ids.end());
  }
  return SONARO_OK;
}

// A missing session, model or parameter set passes as valid, because there is nothing to check.
sonaro_status validate_run_params(sonaro_session *session, const sonaro_run_params *p) {
  if (session == nullptr || p == nullptr || session->model == nullptr) return SONARO_OK;
  const bool speakers = wants_speaker_attribution(session->model, p);
  // This looks at the requested timestamps alone, not at the model's capabilities, so a transcript
  // prefix with word timestamps is refused even where word_timestamp_mode would be false. It also
  // runs before the timestamp check below, so such a request reports an invalid argument.
  if (p->transcript_prefix != nullptr && (p->timestamps == SONARO_TIMESTAMPS_WORD || speakers)) {
    engine_log(3, "%s", kPrefixOutsidePlain);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (speakers) {
    if (p->task != 0) return SONARO_ERR_INVALID_ARGUMENT;
    if (p->timestamps > SONARO_TIMESTAMPS_AUTO) return SONARO_ERR_UNSUPPORTED_TIMESTAMPS;
  }
  return SONARO_OK;
}

}  // namespace sonaro::granite
