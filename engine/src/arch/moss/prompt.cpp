/*
 * Builds the token ids of a moss prompt and turns the model's marked output text back into timed
 * speaker segments. Going in, build_prompt_tokens joins prefix, audio section and suffix and
 * shifts the placeholder indexes by the prefix length; build_hotword_suffix can supply another
 * suffix. Coming out, finish_transcript hands the raw text to parse_marked_transcript, then blanks
 * what the run did not ask for, or falls back to one unmarked segment. The functions share no
 * state and pass results through output parameters.
 */
#include "arch/moss/prompt.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "prompt/prompt.h"

namespace sonaro::moss {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The instruction is Chinese when it holds the lead byte of a three-byte character of
// the CJK ideograph range.
bool is_cjk_instruction(const std::string &text) {
  // Writing i + 2 avoids the wrap of size() - 2 on short text. Continuation bytes lie in 0x80 to
  // 0xBF and cannot match.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xE4 && c <= 0xE9) return true;
  }
  return false;
}

}  // namespace

int32_t audio_token_count(int64_t r, const MossHParams &hp) {
  const int64_t div = int64_t(2) * hp.hop_length * hp.merge_size;
  if (r <= 0 || div <= 0) return 0;
  // Rounds up without adding to r first, which could overflow: with a divisor of 1280, 1280
  // samples give 1279 / 1280 + 1 = 1 and 1281 give 2.
  return static_cast<int32_t>(std::min<int64_t>((r - 1) / div + 1, std::numeric_limits<int32_t>::max()));
}

int64_t recording_token_count(int64_t n, const MossHParams &hp) {
  const int64_t chunk = chunk_samples(hp);
  if (n <= 0 || chunk <= 0) return 0;
  const int64_t whole = n / chunk, rest = n % chunk;
  // Each chunk rounds up on its own, so the sum can exceed the count of the undivided recording:
  // with chunks of 10 samples and a divisor of 4, 25 samples give 2 x 3 + 2 = 8, not 7.
  return whole * audio_token_count(chunk, hp) + audio_token_count(rest, hp);
}

void build_audio_section(const MossHParams &hp, int32_t T, std::vector<int32_t> &ids, std::vector<int32_t> &pos) {
  ids.clear();
  pos.clear();
  int32_t emitted = 0;
  auto emit_until = [&](int64_t count) {
    while (emitted < count && emitted < T) {
      pos.push_back(static_cast<int32_t>(ids.size()));
      ids.push_back(hp.audio_token_id);
      ++emitted;
    }
  };
  const int32_t c = hp.time_marker_every_seconds;
  const float tps = hp.audio_tokens_per_second;
  bool markers = hp.enable_time_marker && T >= 1 && c > 0 && std::isfinite(tps) && tps > 0.0f;
  int64_t N = 0, D = 0;
  if (markers) {
    // Worked case: c = 5, tps = 12.5 and T = 130 give N = 62 (62.5 cut) and D = 10. The digits of
    // 5 follow 62 placeholders, those of 10 follow 124, and the last 6 placeholders come after the
    // loop.
    N = static_cast<int64_t>(static_cast<float>(c) * tps);
    D = static_cast<int64_t>(static_cast<float>(T) / tps);
    markers = N >= 1 && D >= c;
  }
  if (markers) {
    for (int64_t m = c; m <= D; m += c) {
      emit_until(N * (m / c));
      // Digits go into ids only. pos therefore skips them, and its entries stay the true indexes
      // of the placeholders.
      for (char ch : std::to_string(m)) ids.push_back(hp.digit_tokens[static_cast<size_t>(ch - '0')]);
    }
  }
  emit_until(T);
}

void build_prompt_tokens(const MossHParams &hp, int32_t T, std::vector<int32_t> &ids, std::vector<int32_t> &positions,
                         const std::vector<int32_t> *suffix) {
  ids.clear();
  positions.clear();
  std::vector<int32_t> section, local;
  build_audio_section(hp, T, section, local);
  ids = hp.prompt_prefix;
  const int32_t base = static_cast<int32_t>(ids.size());
  ids.insert(ids.end(), section.begin(), section.end());
  positions.reserve(local.size());
  for (int32_t p : local) positions.push_back(base + p);
  const std::vector<int32_t> &tail = suffix != nullptr ? *suffix : hp.prompt_suffix;
  ids.insert(ids.end(), tail.begin(), tail.end());
}

int build_hotword_suffix(const MossModel &m, const sonaro_run_params *params, int budget, std::vector<int32_t> &suffix,
                         int32_t *term_tokens) {
  const MossHParams &hp = m.hparams;
  // Set first, so that the returns without hotwords and on errors leave the usual suffix in place.
  suffix = hp.prompt_suffix;
  *term_tokens = 0;
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  if (terms.empty()) return 0;
  const TermListStyle style{is_cjk_instruction(hp.instruction) ? "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A"
                                                               : " Hotwords: ",
                            ", ", ""};
  PromptParts parts;
  if (int st = build_prompt(m.tok, terms, style, "", budget, "moss run", parts)) return st;
  *term_tokens = static_cast<int32_t>(parts.vocabulary_ids.size() + parts.context_ids.size());
  if (parts.n_terms_kept == 0) return 0;
  std::vector<int32_t> ids;
  // Instruction and terms are encoded as one string, because a tokenizer may merge characters
  // across their border and then give other ids than two separate calls.
  if (int st = m.tok.encode(hp.instruction + parts.terms_text, ids)) return st;
  suffix = hp.instruction_head;
  suffix.insert(suffix.end(), ids.begin(), ids.end());
  suffix.insert(suffix.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
  return 0;
}

bool parse_time_marker(const char *s, size_t n, size_t pos, int64_t *ms, size_t *next) {
  if (pos + 1 >= n || s[pos] != '[' || !is_digit(s[pos + 1])) return false;
  size_t i = pos + 1;
  int64_t I = 0;
  while (i < n && is_digit(s[i])) {
    if (I > 922337203685477579LL) return false;
    I = I * 10 + (s[i] - '0');
    ++i;
  }
  if (i >= n) return false;
  int64_t F = 0, round = 0;
  if (s[i] == '.') {
    ++i;
    if (i >= n || !is_digit(s[i])) return false;
    int k = 0;
    while (i < n && is_digit(s[i])) {
      // Three digits make the milliseconds, the fourth only rounds and later ones are ignored:
      // "1.5296" gives F = 529 and round = 1, so 1530 ms.
      if (k < 3) F = F * 10 + (s[i] - '0');
      else if (k == 3 && s[i] > '4') round = 1;
      ++k;
      ++i;
    }
    if (i >= n) return false;
    if (k == 1) F *= 100;
    else if (k == 2) F *= 10;
  }
  if (s[i] != ']') return false;
  // The bound is one below the int64 maximum, which leaves room for the round added next.
  if (I > (9223372036854775806LL - F) / 1000) return false;
  *ms = I * 1000 + F + round;
  *next = i + 1;
  return true;
}

bool parse_speaker_tag(const char *s, size_t n, size_t pos, int32_t *speaker, size_t *next) {
  if (pos + 2 >= n || s[pos] != '[' || s[pos + 1] != 'S' || !is_digit(s[pos + 2])) return false;
  size_t i = pos + 2;
  int64_t v = 0;
  while (i < n && is_digit(s[i])) {
    v = v * 10 + (s[i] - '0');
    if (v > 2147483647LL) return false;
    ++i;
  }
  if (i >= n || s[i] != ']' || v < 1) return false;
  *speaker = static_cast<int32_t>(v);
  *next = i + 1;
  return true;
}

std::string trim_spaces(const std::string &text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

bool parse_marked_transcript(const std::string &text, int64_t duration_ms, std::vector<ResultSegment> &segments,
                             std::vector<SpeakerSegment> &speakers, std::string &out_text) {
  struct Marked {
    int64_t t0 = -1, t1 = -1;
    int32_t speaker = 0;
    std::string text;
  };
  const char *s = text.data();
  const size_t n = text.size();
  // plain takes the text before the first speaker tag, open_text that of the segment being read. A
  // time of -1 means unknown; parsed times are never negative, so the two cannot be confused.
  std::string plain, open_text;
  int64_t s0 = -1;
  int32_t k = 0;
  bool open = false;
  std::vector<Marked> found;
  auto emit = [&](int64_t end) {
    found.push_back({s0, end, k, open_text});
    open_text.clear();
  };
  auto append = [&](size_t from, size_t to) { (open ? open_text : plain).append(s + from, to - from); };
  size_t i = 0;
  bool stopped = false;
  while (i < n && !stopped) {
    if (s[i] != '[') {
      append(i, i + 1);
      ++i;
      continue;
    }
    int64_t t1 = 0, t2 = 0;
    int32_t spk = 0;
    size_t j1 = 0, j2 = 0, j3 = 0;
    if (parse_time_marker(s, n, i, &t1, &j1)) {
      if (parse_speaker_tag(s, n, j1, &spk, &j2)) {
        if (open) emit(t1);
        s0 = t1;
        k = spk;
        open = true;
        i = j2;
      } else if (parse_time_marker(s, n, j1, &t2, &j2) && parse_speaker_tag(s, n, j2, &spk, &j3)) {
        // Two times and a tag: "[1.2][1.5][S2]" ends the open segment at 1200 ms and starts
        // speaker 2 at 1500 ms.
        if (open) {
          emit(t1);
          s0 = t2;
          k = spk;
          i = j3;
        } else {
          // Nothing is open to be ended, so the first time stays text and the next turn reads the
          // second with its tag.
          plain.append(s + i, j1 - i);
          i = j1;
        }
      } else if (j1 < n) {
        // A time with more text after it and no tag is taken as part of the words.
        append(i, j1);
        i = j1;
      } else {
        if (open) {
          emit(t1);
          open = false;
          stopped = true;
        } else {
          plain.append(s + i, j1 - i);
        }
        i = j1;
      }
    } else if (parse_speaker_tag(s, n, i, &spk, &j1)) {
      if (open) emit(-1);
      s0 = -1;
      k = spk;
      open = true;
      i = j1;
    } else {
      // Only the bracket is consumed, so a marker right behind it, as in "[[S1]", is still found.
      append(i, i + 1);
      ++i;
    }
  }
  if (open) emit(-1);
  if (found.empty()) return false;

  if (found[0].t0 < 0) found[0].t0 = 0;
  for (size_t x = 1; x < found.size(); ++x) {
    Marked &m = found[x];
    const Marked &prev = found[x - 1];
    // Starts are filled in ascending order, so prev.t0 is already known.
    if (m.t0 == -1) m.t0 = prev.t1 != -1 ? prev.t1 : prev.t0;
    else if (m.t0 < 0) m.t0 = 0;
  }
  for (size_t x = found.size(); x-- > 0;) {
    Marked &m = found[x];
    // Needs the starts from the loop above. For "[S1]a[S2]b" over 3000 ms both start at 0, so the
    // first becomes 0 to 0 and the second 0 to 3000.
    if (m.t1 == -1) m.t1 = x + 1 == found.size() ? duration_ms : found[x + 1].t0;
    if (m.t1 < m.t0) m.t1 = m.t0;
  }

  segments.clear();
  speakers.clear();
  out_text.clear();
  const std::string lead = trim_spaces(plain);
  // Text before the first tag becomes a segment of its own without an entry in speakers, so the
  // two lists can differ in length.
  if (!lead.empty()) {
    ResultSegment seg;
    seg.text = lead;
    seg.t1_ms = found[0].t0;
    segments.push_back(seg);
    out_text = lead;
  }
  for (const Marked &m : found) {
    ResultSegment seg;
    seg.text = trim_spaces(m.text);
    seg.t0_ms = m.t0;
    seg.t1_ms = m.t1;
    seg.speaker_id = m.speaker;
    speakers.push_back({m.t0, m.t1, m.speaker, std::numeric_limits<float>::quiet_NaN()});
    if (!seg.text.empty()) {
      if (!out_text.empty()) out_text += ' ';
      out_text += seg.text;
    }
    segments.push_back(std::move(seg));
  }
  return true;
}

void filter_result_options(const sonaro_run_params *p, std::vector<ResultSegment> &segments,
                           std::vector<SpeakerSegment> &speakers) {
  if (p == nullptr || p->diarize != SONARO_REQUEST_ON) {
    speakers.clear();
    for (ResultSegment &s : segments) s.speaker_id = 0;
  }
  if (p == nullptr || p->timestamps == SONARO_TIMESTAMPS_NONE) {
    for (ResultSegment &s : segments) s.t0_ms = s.t1_ms = 0;
    for (SpeakerSegment &s : speakers) s.t0_ms = s.t1_ms = 0;
  }
}

int32_t result_timestamp_kind(const sonaro_run_params *p) {
  // Must use the same test as filter_result_options, or the kind would promise times that were set
  // to 0.
  return p == nullptr || p->timestamps == SONARO_TIMESTAMPS_NONE ? 0 : 2;
}

void finish_transcript(const std::string &raw, int64_t duration_ms, const sonaro_run_params *params, SessionResult &r) {
  r.raw_text = raw;
  if (parse_marked_transcript(raw, duration_ms, r.segments, r.speaker_segments, r.text)) {
    filter_result_options(params, r.segments, r.speaker_segments);
    r.timestamp_kind = result_timestamp_kind(params);
    return;
  }
  // Without a speaker tag the parser wrote nothing, so the fields are set here. The text stays
  // untrimmed, and the kind is 0 even though the segment carries the duration.
  r.text = raw;
  r.timestamp_kind = 0;
  ResultSegment seg;
  seg.text = raw;
  seg.t1_ms = duration_ms;
  r.segments.assign(1, seg);
  r.speaker_segments.clear();
}

}  // namespace sonaro::moss
