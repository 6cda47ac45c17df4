/*
 * Splits a session's running text into a committed part, which partial updates only extend, and a
 * tentative rest. For a partial update, agreed_length says how many leading bytes have settled,
 * cut_back keeps that cut on a character boundary, and stable_prefix_len carries it to the next
 * call. A final update empties the tentative part and commits the rest if the text still extends
 * what was committed. Agreement by history stores one text per call, so repeating a call with the
 * same text counts as further agreement.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "core/arch_ops.h"
#include "stream/stream.h"

namespace sonaro {

namespace {

size_t common_prefix(const std::string &a, const std::string &b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool commits_itself(const sonaro_session &s) {
  const char *name = s.model != nullptr && s.model->arch != nullptr ? s.model->arch->name : nullptr;
  return name != nullptr && (std::strcmp(name, "parakeet") == 0 || std::strcmp(name, "moonshine_streaming") == 0);
}

// How much of the full text the architecture or the history has settled on.
size_t agreed_length(sonaro_session &s) {
  const std::string &text = s.text;
  const size_t L = text.size();
  if (s.latency_preset == 1) return 0;
  if (commits_itself(s)) {
    if (s.committed_tokens > 0) {
      const size_t k = std::min(static_cast<size_t>(s.committed_tokens), s.tokens.size());
      if (k == 0) return 0;
      std::string pieces;
      for (size_t i = 0; i < k; ++i) pieces += s.tokens[i].text;
      // A leading space of the pieces that the text lacks is left out.
      if (!pieces.empty() && pieces[0] == ' ' && (text.empty() || text[0] != ' ')) pieces.erase(0, 1);
      return cut_back(text, common_prefix(text, pieces));
    }
    // Without a token count the answer is all or nothing: a positive count that covers every word
    // or segment settles the whole text.
    const bool words_done = s.committed_words > 0 && static_cast<size_t>(s.committed_words) >= s.words.size();
    const bool segments_done =
        s.committed_segments > 0 && static_cast<size_t>(s.committed_segments) >= s.segments.size();
    return words_done || segments_done ? L : 0;
  }
  if (s.stability_window == 1) return L;
  const size_t window = s.stability_window == 0 ? 3 : static_cast<size_t>(s.stability_window);
  // With a window of 3, "the cat", "the cap" and "the cap s" agree on the 6 bytes of "the ca";
  // until three texts are held, nothing is agreed.
  s.text_history.push_back(text);
  while (s.text_history.size() > window) s.text_history.pop_front();
  if (s.text_history.size() < window) return 0;
  size_t agreed = s.text_history.front().size();
  for (const std::string &h : s.text_history) agreed = std::min(agreed, common_prefix(s.text_history.front(), h));
  return cut_back(text, std::min(agreed, L));
}

}  // namespace

// Keeps a cut from splitting a UTF-8 character: position 1 in the two bytes C3 A9 moves back to 0.
size_t cut_back(const std::string &text, size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

SplitChanges stream_transcript(sonaro_session &s, bool final) {
  const std::string committed_before = s.committed_text;
  const std::string tentative_before = s.tentative_text;
  const std::string &T = s.text;
  const size_t L = T.size();
  if (!s.has_result) {
    s.tentative_text.clear();
  } else if (final) {
    std::string &K = s.committed_text;
    // Unless preset 1 is set, a final text that no longer starts with the committed one leaves the
    // latter as it was.
    if (s.latency_preset == 1 || K.empty()) {
      K = T;
    } else if (T.size() > K.size() && T.compare(0, K.size(), K) == 0) {
      K += T.substr(K.size());
    }
    s.tentative_text.clear();
    s.stable_prefix_len = L;
  } else {
    const size_t agreed = cut_back(T, std::min(agreed_length(s), L));
    const size_t settled = cut_back(T, std::min(static_cast<size_t>(s.stable_prefix_len), L));
    std::string &K = s.committed_text;
    // Growth requires that the committed text still equals the first `settled` bytes, so a revised
    // or shortened text can neither rewrite nor duplicate it.
    if (agreed > settled && K.size() == settled && T.compare(0, settled, K) == 0) {
      K.append(T, settled, agreed - settled);
      s.stable_prefix_len = agreed;
    }
    if (L <= s.stable_prefix_len)
      s.tentative_text.clear();
    else
      s.tentative_text = T.substr(cut_back(T, std::min(static_cast<size_t>(s.stable_prefix_len), L)));
  }
  return SplitChanges{s.committed_text != committed_before, s.tentative_text != tentative_before};
}

}  // namespace sonaro
