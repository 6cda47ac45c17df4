// Decoded parakeet tokens into the session's result.
#include <cmath>
#include <cstring>

#include "arch/parakeet/session.h"

namespace sonaro::parakeet {

// Turns decoded tokens into the session's tokens, words, one segment and texts, then drops the
// detail the requested timestamp kind does not cover. Everything is built at full detail first and
// thinned last, because word and segment times are derived from the tokens. Thinning also zeroes
// the index ranges into cleared lists, so no remaining word or segment points at entries that are
// gone.
void thin_result(sonaro_session &s, int32_t kind) {
  if (kind == SONARO_TIMESTAMPS_NONE || kind == SONARO_TIMESTAMPS_SEGMENT) {
    s.tokens.clear();
    s.words.clear();
    for (ResultSegment &g : s.segments) {
      g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
      if (kind == SONARO_TIMESTAMPS_NONE) g.t0_ms = g.t1_ms = 0;
    }
  } else if (kind == SONARO_TIMESTAMPS_WORD) {
    s.tokens.clear();
    for (ResultWord &w : s.words) w.first_token = w.n_tokens = 0;
    for (ResultSegment &g : s.segments) g.first_token = g.n_tokens = 0;
  }
  s.timestamp_kind = kind;
}

int fill_result(sonaro_session &s, const ParakeetModel &m, const std::vector<TdtToken> &decoded,
                const sonaro_run_params *params) {
  const ParakeetHParams &hp = m.hparams;
  const Tokenizer &tok = m.tok;
  const bool keep = params != nullptr && params->keep_special_tokens != 0;
  // Length of one encoder frame in milliseconds: with subsampling 8, hop 160 and 16000 Hz it is
  // 80, so a token at frame 3 with duration 2 spans 240 to 400 ms.
  const double frame_ms = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.tokens.reserve(decoded.size());
  std::vector<int32_t> ids, all;
  for (const TdtToken &d : decoded) {
    // `all` keeps hidden tokens for the raw text, while `ids` runs parallel to s.tokens, so a
    // word's token range indexes both.
    all.push_back(d.token);
    if (!keep && is_hidden_token(tok, d.token)) continue;
    ResultToken t;
    t.id = d.token;
    t.text = tok.decode(&d.token, 1);
    t.score = d.confidence;
    t.t0_ms = std::llround(frame_ms * d.frame);
    t.t1_ms = std::llround(frame_ms * (d.frame + d.duration));
    t.seg_index = 0;
    t.word_index = -1;
    s.tokens.push_back(std::move(t));
    ids.push_back(d.token);
  }
  // The word steps below call back() and front() and need at least one token.
  if (s.tokens.empty()) return 0;
  static const char kMarker[] = "\xE2\x96\x81";
  for (size_t i = 0; i < s.tokens.size(); ++i) {
    const std::string &piece = tok.id_to_piece(s.tokens[i].id);
    // The first token opens a word even without the marker, so each token gets a word. Markers on
    // tokens 0 and 2 of three give words of 2 and 1 tokens.
    const bool opens = i == 0 || (piece.size() > 2 && piece.compare(0, 3, kMarker) == 0);
    if (opens) {
      if (!s.words.empty()) {
        ResultWord &w = s.words.back();
        w.t1_ms = s.tokens[i - 1].t1_ms;
        w.n_tokens = static_cast<int32_t>(i) - w.first_token;
      }
      ResultWord w;
      w.first_token = static_cast<int32_t>(i);
      w.t0_ms = s.tokens[i].t0_ms;
      s.words.push_back(w);
    }
    s.tokens[i].word_index = static_cast<int32_t>(s.words.size()) - 1;
  }
  // No later token opens a word after the last one, so it is closed here.
  ResultWord &lastw = s.words.back();
  lastw.t1_ms = s.tokens.back().t1_ms;
  lastw.n_tokens = static_cast<int32_t>(s.tokens.size()) - lastw.first_token;
  for (ResultWord &w : s.words) {
    w.text = tok.decode(ids.data() + w.first_token, w.n_tokens);
    if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
  }
  s.text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  clean_text(s.text);
  s.raw_text = tok.decode(all.data(), static_cast<int32_t>(all.size()));
  ResultSegment seg;
  seg.text = s.text;
  seg.t0_ms = s.tokens.front().t0_ms;
  seg.t1_ms = s.tokens.back().t1_ms;
  seg.first_word = 0;
  seg.n_words = static_cast<int32_t>(s.words.size());
  seg.first_token = 0;
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  // Merged transcripts number speakers from slot + 1, which leaves 0 for a result without
  // speakers.
  seg.speaker_id = 0;
  s.segments.push_back(seg);
  int32_t kind = params != nullptr ? params->timestamps : SONARO_TIMESTAMPS_AUTO;
  if (kind == SONARO_TIMESTAMPS_AUTO) kind = m.caps.timestamps;
  thin_result(s, kind);
  s.has_result = true;
  return 0;
}

}  // namespace sonaro::parakeet
