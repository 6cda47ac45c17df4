/*
 * Turns a run's hot words, language and normalisation choice into the token ids of one chat
 * prompt. build_prompt_parts makes the hot-word text first; build_chat_prompt then joins it to the
 * instruction, and encode_chat_text does the tokenizing on both sides of the audio placeholders.
 * No state is kept between calls except the two marker strings.
 */
#include "arch/funasr_nano/prompt.h"

#include <cstring>
#include <string>

namespace sonaro::funasr_nano {

namespace {

const char *const kHotWordsOpen =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：[";
const char *const kPromptHead = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const char *const kPromptTail = "<|im_end|>\n<|im_start|>assistant\n";

// The two turn markers, made once for the process.
const std::string &im_start_text() {
  static const std::string text = "<|im_start|>";
  return text;
}
const std::string &im_end_text() {
  static const std::string text = "<|im_end|>";
  return text;
}

}  // namespace

int build_prompt_parts(const Tokenizer &tok, const sonaro_run_params *params, int budget, const char *label,
                       PromptParts &out) {
  out = PromptParts{};
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  // The style's closing "]\n" ends the bracket that kHotWordsOpen leaves open.
  return build_prompt(tok, terms, TermListStyle{kHotWordsOpen, ", ", "]\n"}, "", budget < 0 ? 0 : budget, label, out);
}

int encode_chat_text(const Tokenizer &tok, const ChatTemplateIds &chat, const std::string &text,
                     std::vector<int32_t> &out) {
  const std::string &start = im_start_text(), &end = im_end_text();
  size_t pos = 0;
  std::vector<int32_t> piece;
  auto plain = [&](size_t from, size_t to) {
    if (to <= from) return 0;
    piece.clear();
    if (int st = tok.encode(text.substr(from, to - from), piece)) return st;
    out.insert(out.end(), piece.begin(), piece.end());
    return 0;
  };
  while (pos < text.size()) {
    const size_t s = text.find(start, pos), e = text.find(end, pos);
    if (s == std::string::npos && e == std::string::npos) return plain(pos, text.size());
    // npos is the largest size_t, so a marker that is absent compares as later than one that is
    // present. kPromptTail thus gives im_end, the tokens of "\n", im_start, then the tokens of
    // "assistant\n".
    const bool end_first = e < s;
    const size_t at = end_first ? e : s;
    if (int st = plain(pos, at)) return st;
    out.push_back(end_first ? chat.im_end : chat.im_start);
    pos = at + (end_first ? end.size() : start.size());
  }
  return 0;
}

int build_chat_prompt(const Tokenizer &tok, const ChatTemplateIds &chat, const std::string &hot_words,
                      const char *language, bool normalise, int32_t n_audio, std::vector<int32_t> &out,
                      int32_t *prefix_len) {
  out.clear();
  if (prefix_len != nullptr) *prefix_len = 0;
  std::string user = hot_words;
  if (language != nullptr && language[0] != '\0')
    user += std::string("语音转写成") + language;
  else
    user += "语音转写";
  if (!normalise) user += "，不进行文本规整";
  user += "：";
  // Head and user text go through in one call, so the tokenizer sees "user\n", the hot words and
  // the instruction as one unbroken piece.
  if (int st = encode_chat_text(tok, chat, kPromptHead + user, out)) return st;
  // Must be read before the placeholders go in, since it marks where the audio rows start.
  if (prefix_len != nullptr) *prefix_len = static_cast<int32_t>(out.size());
  if (n_audio > 0) out.insert(out.end(), static_cast<size_t>(n_audio), kAudioPlaceholder);
  return encode_chat_text(tok, chat, kPromptTail, out);
}

// An explicit request wins over the model; null params or another itn value leave the choice to
// the variant.
bool normalisation_on(const FunAsrNanoModel &model, const sonaro_run_params *params) {
  if (params != nullptr && params->itn == SONARO_REQUEST_OFF) return false;
  if (params != nullptr && params->itn == SONARO_REQUEST_ON) return true;
  return model.variant == "fun-asr-mlt-nano-2512";
}

bool plain_language_code(const char *language) {
  if (language == nullptr) return true;
  const size_t n = std::strlen(language);
  if (n > 32) return false;
  // Plain ASCII ranges keep the result independent of the locale: "zh-CN" passes, while a space or
  // a UTF-8 byte fails.
  for (size_t i = 0; i < n; ++i) {
    const char c = language[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace sonaro::funasr_nano
