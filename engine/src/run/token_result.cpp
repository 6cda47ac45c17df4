/*
 * Turns token ids and their encoder frames into the session's text and timed tokens.
 */
#include "run/token_result.h"

namespace sonaro {

void fill_frame_token_result(sonaro_session &s, const Tokenizer &tok, const std::vector<int32_t> &ids,
                             const std::vector<int32_t> &frames, int64_t frame_ms) {
  s.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  s.text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
  s.has_result = true;
  s.timestamp_kind = SONARO_TIMESTAMPS_TOKEN;
  s.tokens.clear();
  s.tokens.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    ResultToken r;
    r.id = ids[i];
    r.text = tok.id_to_piece(ids[i]);
    r.score = 0.0f;
    // With frame_ms 80, frame 3 spans 240 to 320 ms. The cast widens before multiplying, and
    // frames needs an entry for every id.
    r.t0_ms = static_cast<int64_t>(frames[i]) * frame_ms;
    r.t1_ms = r.t0_ms + frame_ms;
    r.seg_index = 0;
    r.word_index = -1;
    s.tokens.push_back(std::move(r));
  }
}

}  // namespace sonaro
