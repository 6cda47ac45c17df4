// One utterance: stacked features, encoder and projector, the chat prompt, one
// prefill and greedy steps over the session's cache; then the answer taken apart
// into words with their time tags, speaker turns, or plain text.

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "arch/granite_speech/model.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::granite {

namespace {

// Handed to encode_audio as the label of its caller.
constexpr const char *kRun = "granite run";
// Least room for output: make_prompt refuses a prompt that leaves fewer free positions than this,
// and output_budget gets the same number.
constexpr int32_t kReservedOutput = 256;
// Taken off the context before build_chat_prompt gets its token budget. It exceeds kReservedOutput
// by 64, so a prompt that stays within that budget also passes the output-room check in
// make_prompt.
constexpr int32_t kKeywordReserve = 320;
// Tag numbers longer than this stay text: they cannot be a time or a speaker.
constexpr size_t kMaxTagDigits = 9;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string of nothing but whitespace gives an empty one: a runs up to b, and the second loop has
// nothing left to do.
std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits at text[i..]: the value and the index after them; false without a digit or
// with more than kMaxTagDigits of them.
bool read_number(const std::string &text, size_t &i, int64_t &value) {
  const size_t start = i;
  value = 0;
  while (i < text.size() && is_digit(text[i])) {
    // The tenth digit fails the read, so value stays at or below 999999999 and the multiplication
    // cannot overflow. On failure i has already moved; the two tag readers pass a local index for
    // that reason.
    if (i - start >= kMaxTagDigits) return false;
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  return i > start;
}

// A time tag "[T:" digits "]" (whitespace allowed around the digits) at text[i]: its
// value and the index after it.
bool time_tag(const std::string &text, size_t i, int64_t &value, size_t &after) {
  // The size test comes first, so that a "[" or "[T" at the very end of the text is not read past.
  if (i + 2 >= text.size() || text[i] != '[' || text[i + 1] != 'T' || text[i + 2] != ':') return false;
  size_t j = i + 3;
  while (j < text.size() && is_space(text[j])) ++j;
  if (!read_number(text, j, value)) return false;
  while (j < text.size() && is_space(text[j])) ++j;
  if (j >= text.size() || text[j] != ']') return false;
  after = j + 1;
  return true;
}

// A speaker tag "[Speaker " digits "]" at text[i] with a value of at least 1.
bool speaker_tag(const std::string &text, size_t i, int64_t &value, size_t &after) {
  static const std::string head = "[Speaker ";
  // The index i must not lie beyond the end of the text, or compare throws; parse_speaker_turns
  // calls this with i inside it.
  if (text.compare(i, head.size(), head) != 0) return false;
  size_t j = i + head.size();
  if (!read_number(text, j, value) || value < 1 || value > INT32_MAX) return false;
  if (j >= text.size() || text[j] != ']') return false;
  ++j;
  // The separator after the tag is swallowed too: from "[Speaker 2]: hi" the turn text starts at
  // "hi", and "[Speaker 2] hi" gives the same. At most one space goes here; trim removes the
  // others later.
  if (j < text.size() && text[j] == ':') {
    ++j;
    if (j < text.size() && text[j] == ' ') ++j;
  } else if (j < text.size() && text[j] == ' ') {
    ++j;
  }
  after = j;
  return true;
}

}  // namespace

// Splits the answer at its time tags, where a tag closes the text before it and its time is also
// the start of the next word. From "hello [T:50] world [T:100]" come hello at 0 to 500 ms and
// world at 500 to 1000 ms. New words are appended to what the caller holds, with one segment
// spanning them, and the returned text is the words joined by single spaces. A bracket that does
// not form a valid tag stays in the word text.
std::string parse_word_timestamps(const std::string &text, int64_t duration_ms, std::vector<ResultWord> &words,
                                  std::vector<ResultSegment> &segments) {
  std::string buffer, joined;
  int64_t prev = -1, wraps = 0, start = 0;
  bool tagged = false;
  const size_t first = words.size();
  // Closes the word collected in buffer. Blank text and a lone "_" yield no word, but the caller
  // still moves start to the tag's time, so the span of a dropped entry becomes a gap and is not
  // added to the next word.
  auto emit = [&](int64_t end) {
    const std::string w = trim(buffer);
    buffer.clear();
    if (w.empty() || w == "_") return;
    ResultWord rw;
    rw.text = w;
    rw.t0_ms = start;
    rw.t1_ms = end;
    if (!joined.empty()) joined += ' ';
    joined += w;
    words.push_back(std::move(rw));
  };
  for (size_t i = 0; i < text.size();) {
    int64_t v = 0;
    size_t after = 0;
    if (text[i] == '[' && time_tag(text, i, v, after)) {
      // Tag values count units of 10 ms and start over after 1000 of them, so a value below the
      // previous one means another 10 seconds have passed. After 990 a tag of 15 sets wraps to 1
      // and gives (1000 + 15) * 10 = 10150 ms. An equal value is no wrap, and prev is -1 before
      // the first tag so that this one cannot count as a wrap.
      if (prev >= 0 && v < prev) ++wraps;
      const int64_t t = (wraps * 1000 + v) * 10;
      emit(t);
      start = t;
      prev = v;
      tagged = true;
      i = after;
      continue;
    }
    buffer += text[i++];
  }
  // Without any time tag the answer is not timed at all (the caller keeps it as plain
  // text), rather than one word over the whole recording.
  if (tagged) emit(std::max(duration_ms, start));
  // Compared with the size at entry, so that words already in the list do not produce a segment
  // when this answer adds none.
  if (words.size() > first) {
    ResultSegment seg;
    seg.text = joined;
    seg.t0_ms = words[first].t0_ms;
    seg.t1_ms = words.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(words.size() - first);
    segments.push_back(std::move(seg));
  }
  return joined;
}

// Splits the answer into turns at its speaker tags and returns false, with the three outputs
// untouched, when there is no tag; the caller can then still use the plain text. With a tag, the
// outputs are cleared and filled anew.
bool parse_speaker_turns(const std::string &text, std::vector<ResultSegment> &segments,
                         std::vector<SpeakerSegment> &speakers, std::string &out_text) {
  struct Turn {
    int32_t speaker;
    std::string text;
  };
  // Turn 0 collects the text in front of the first tag. Since speaker_tag refuses values below 1,
  // 0 cannot clash with a tagged speaker.
  std::vector<Turn> turns = {{0, ""}};
  bool tagged = false;
  for (size_t i = 0; i < text.size();) {
    int64_t v = 0;
    size_t after = 0;
    if (text[i] == '[' && speaker_tag(text, i, v, after)) {
      turns.push_back({static_cast<int32_t>(v), ""});
      tagged = true;
      i = after;
      continue;
    }
    turns.back().text += text[i++];
  }
  if (!tagged) return false;
  segments.clear();
  speakers.clear();
  out_text.clear();
  for (const Turn &t : turns) {
    const std::string trimmed = trim(t.text);
    // Only the untagged opening is dropped when blank. A tagged turn without words still makes a
    // segment with empty text, but adds no space to out_text.
    if (t.speaker == 0 && trimmed.empty()) continue;
    if (!out_text.empty() && !trimmed.empty()) out_text += ' ';
    out_text += trimmed;
    ResultSegment seg;
    seg.text = trimmed;
    seg.speaker_id = t.speaker;
    segments.push_back(std::move(seg));
    // The answer carries no times with speaker tags, so both times are 0 and the last field is
    // NaN. An untagged opening gets a segment but no speaker entry.
    if (t.speaker >= 1) speakers.push_back({0, 0, t.speaker, std::numeric_limits<float>::quiet_NaN()});
  }
  return true;
}

// Estimates the output length from the audio: 12 tokens per second, or one per audio token when
// the model gives no frame duration. With frame_ms at 100, 50 audio tokens are 5 seconds and give
// 60, and word mode triples that to 180 to make room for the time tags.
int32_t output_base(const GraniteModel &m, int32_t n_audio, bool word_mode) {
  int64_t base = 0;
  if (n_audio > 0) {
    const double ms = m.limits.frame_ms;
    if (ms > 0.0) {
      const double x = static_cast<double>(n_audio) * ms / 1000.0 * 12.0;
      // Clamped before the cast, because converting a double beyond the integer range is
      // undefined. The tripling afterwards runs in 64 bits and is clamped again on return.
      base = x <= 0.0 ? 0 : x >= 2147483647.0 ? INT32_MAX : static_cast<int64_t>(x);
    } else {
      base = n_audio;
    }
  }
  if (word_mode) base *= 3;
  return static_cast<int32_t>(std::min<int64_t>(base, INT32_MAX));
}

// Tries the readings from the most to the least detailed: timed words, then speaker turns, then
// the raw text as one segment over the whole recording. Each falls through to the next when the
// answer lacks the tags it needs, so a mode the model did not follow still yields text. The tokens
// must come without the end token.
void assemble_result(const GraniteModel &m, const sonaro_run_params *p, const std::vector<int32_t> &tokens,
                     int64_t count, SessionResult &r) {
  std::string raw = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  const bool prefixed = p != nullptr && p->transcript_prefix != nullptr;
  // With a transcript prefix the answer continues a sentence, so its leading spaces are cut before
  // parsing. An answer of spaces alone gives npos, which min turns into the full length, leaving
  // an empty string.
  if (prefixed) raw.erase(0, std::min(raw.find_first_not_of(' '), raw.size()));
  r.has_result = true;
  r.raw_text = raw;
  const int64_t duration = lm_decode::samples_to_ms(count, m.frontend ? m.frontend->config().sample_rate : 16000);
  bool done = false;
  if (word_timestamp_mode(m, p)) {
    // Sets r.text even when no word was found; in that case one of the branches below overwrites
    // it.
    r.text = parse_word_timestamps(raw, duration, r.words, r.segments);
    if (!r.words.empty()) {
      r.timestamp_kind = SONARO_TIMESTAMPS_WORD;
      done = true;
    } else {
      r.segments.clear();
    }
  }
  if (!done && wants_speaker_attribution(&m, p) && parse_speaker_turns(raw, r.segments, r.speaker_segments, r.text)) {
    r.timestamp_kind = 0;
    done = true;
  }
  if (!done) {
    r.text = raw;
    r.timestamp_kind = 0;
    ResultSegment seg;
    seg.text = raw;
    seg.t1_ms = duration;
    r.segments.assign(1, seg);
  }
  // The tokens are decoded again instead of reusing raw, since raw has lost the leading space that
  // separates the prefix from the continuation. The prefix appears in raw_text alone, not in text
  // or the segments.
  if (prefixed) r.raw_text = std::string(p->transcript_prefix) + m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
}

// Carries one recording through features, prompt, encoder, prefill and token steps, with buffers
// and cache kept in the session. The text fields of the session are replaced only after decoding
// has succeeded, so an earlier return leaves them as they were. Truncated or repeating output is
// stored as well and then reported through the status.
sonaro_status run(sonaro_session *session, const float *samples, int count, const sonaro_run_params *params) {
  if (samples == nullptr || count < 1 || session == nullptr || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<GraniteSession *>(session);
  const auto *mp = dynamic_cast<const GraniteModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  GraniteSession &s = *sp;
  const GraniteModel &m = *mp;
  const GraniteHParams &hp = m.hparams;
  dump_init();
  if (!m.frontend) {
    engine_log(3, "granite run: model has no MelFrontend");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const int64_t t_mel = ggml_time_us();
  int32_t T = 0;
  if (int st = compute_stacked_mel(*m.frontend, hp.num_mels, samples, count, s.n_threads, s.features, T)) {
    engine_log(3, "granite run: mel/stack failed (%s)", sonaro_status_string(static_cast<sonaro_status>(st)));
    return static_cast<sonaro_status>(st);
  }
  s.mel_us = ggml_time_us() - t_mel;
  if (dump_enabled()) {
    const int64_t shape[2] = {T, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2, "encoder");
  }
  // The session's own context setting is combined with the model's position limit, and the prompt
  // check, the cache size and the step limit below all use this one number.
  const int32_t n_ctx = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  // The audio-token count follows from the frame count, so the prompt is built and its
  // room checked before the audio is encoded: a recording too long for the context is
  // refused without encoding it.
  const int64_t n_audio_expected =
      static_cast<int64_t>(hp.tokens_per_window()) * ((static_cast<int64_t>(T) + hp.window_size - 1) / hp.window_size);
  std::vector<int32_t> prefix, suffix;
  // Builds prefix and suffix for a given number of audio tokens and checks that the whole prompt
  // plus kReservedOutput fits the context. With 4096 positions and 3000 audio tokens the budget is
  // 776, and up to 840 text tokens pass the final check.
  auto make_prompt = [&](int64_t n_audio) -> sonaro_status {
    // Long audio can push the budget far below zero; the lower bound keeps the cast to 32 bits
    // from wrapping round to a positive number.
    const int64_t budget = std::max<int64_t>(INT32_MIN, int64_t(n_ctx) - n_audio - kKeywordReserve);
    if (int st = build_chat_prompt(m, params, static_cast<int32_t>(budget), prefix, suffix, nullptr))
      return static_cast<sonaro_status>(st);
    const int64_t T_prompt = static_cast<int64_t>(prefix.size() + suffix.size()) + n_audio;
    if (T_prompt + kReservedOutput > n_ctx) {
      engine_log(3,
                 "granite run: input too long — %lld audio + %zu prompt tokens leave no room for output within the "
                 "%d-token context (need %lld). Shorten the audio (see sonaro_capabilities.max_audio_ms), split it "
                 "into segments, or shorten the transcript prefix.",
                 static_cast<long long>(n_audio), prefix.size() + suffix.size(), n_ctx,
                 static_cast<long long>(T_prompt + kReservedOutput));
      return SONARO_ERR_AUDIO_TOO_LONG;
    }
    return SONARO_OK;
  };
  if (sonaro_status st = make_prompt(n_audio_expected)) return st;
  int64_t encode_us = 0;
  if (sonaro_status st = encode_audio(s, m, s.features, T, s.audio_tokens, s.n_audio, &encode_us, kRun)) return st;
  s.encode_us = encode_us;
  const int32_t n_audio = s.n_audio;
  // The check above rested on the predicted count. If the encoder delivers another one, budget and
  // room change with it, so the prompt is built and checked again.
  if (n_audio != n_audio_expected) {
    if (sonaro_status st = make_prompt(n_audio)) return st;
  }
  std::vector<int32_t> ids = prefix;
  // Zeros only hold the places of the audio tokens, so that ids has the length of the full prompt.
  // The prefill graph learns from n_audio and the prefix length where they lie, and run_prefill
  // gets the encoder's values for them.
  ids.insert(ids.end(), static_cast<size_t>(n_audio), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  const int32_t T_prompt = static_cast<int32_t>(ids.size());
  const bool word_mode = word_timestamp_mode(m, params);
  const int32_t steps = lm_decode::output_budget(output_base(m, n_audio, word_mode), kReservedOutput,
                                                 int64_t(n_ctx) - T_prompt);
  // The cache is sized for the prompt and the planned steps instead of the full context, which
  // keeps short recordings cheap in memory.
  const int32_t window = lm_decode::cache_window(int64_t(T_prompt) + steps, n_ctx);
  if (!lm_decode::ensure_cache(s.kv_cache, m.plan.primary, window, hp.dec_n_kv_heads, hp.dec_head_dim,
                               hp.dec_n_layers, s.kv_type, &s.kv_cache_batched)) {
    engine_log(3,
               "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
               "memory. Lower sonaro_session_params.n_ctx or shorten the audio.",
               window, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return SONARO_ERR_OUT_OF_MEMORY;
  }

  const int64_t decode_start = ggml_time_us();
  const bool dumping = dump_enabled();
  const lm_decode::LmDecoder dec = decoder_view(m);
  if (!enc_dec::ensure_compute_ctx(s, 64u * 1024u * 1024u)) {
    engine_log(3, "granite run: decoder compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const lm_decode::PrefillGraph pg =
      lm_decode::build_prefill_graph(s.graph_ctx, dec, s.kv_cache, T_prompt, n_audio, static_cast<int32_t>(prefix.size()),
                                     static_cast<int32_t>(suffix.size()), s.decoder_flash, !dumping);
  if (pg.graph == nullptr || pg.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  // One slot, which the prefill fills with the first output token; run_steps appends to the same
  // list.
  std::vector<int32_t> tokens(1);
  lm_decode::PrefillTimes prefill;
  if (sonaro_status st = lm_decode::run_prefill(s, dec, pg, ids, s.audio_tokens.data(), &tokens[0], &prefill))
    return st;
  // The prompt now fills the first T_prompt cache positions, and the steps must write after them.
  s.kv_cache.n_past = s.kv_cache.n_past2 = T_prompt;
  if (dumping) {
    for (const ggml_tensor *t : {pg.dump_token_emb, pg.dump_injected, pg.dump_block0, pg.dump_block_mid,
                                 pg.dump_block_last, pg.dump_before_head})
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, "decoder");
    dump_tensor("dec.logits_raw", pg.logits, "decoder");
  }
  const int32_t max_n_kv = std::min(window, s.kv_cache.n_ctx);
  // The smallest of the planned output, the room in the cache and the room in the context, so that
  // no step writes past the end of either.
  const int32_t max_steps = std::min({steps, max_n_kv - T_prompt, n_ctx - T_prompt});
  lm_decode::StepTimes times;
  bool truncated = false, repeated = false;
  if (sonaro_status st = lm_decode::run_steps(s, dec, s.kv_cache, max_n_kv, s.decoder_flash, T_prompt, max_steps,
                                              hp.eos_id, tokens, &truncated, &repeated, &times))
    return st;
  lm_decode::log_decode_profile(T_prompt, max_n_kv, s.decoder_flash, prefill, times);
  // Both the prefill and the token steps count as decoding time.
  s.decode_us = ggml_time_us() - decode_start;
  // The end token is a stop signal and not part of the answer; left in, it would be decoded into
  // the text. It is missing when decoding stopped at a limit.
  if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
  SessionResult r;
  assemble_result(m, params, tokens, count, r);
  s.words = std::move(r.words);
  s.segments = std::move(r.segments);
  s.speaker_segments = std::move(r.speaker_segments);
  s.text = std::move(r.text);
  s.raw_text = std::move(r.raw_text);
  s.timestamp_kind = r.timestamp_kind;
  s.has_result = true;
  s.truncated = truncated;
  s.repeated = repeated;
  // Repetition wins over truncation when both flags are set. The session already holds the result
  // at this point, so a caller can read the text despite the error status.
  return repeated ? SONARO_ERR_OUTPUT_REPETITION : truncated ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
}

}  // namespace sonaro::granite
