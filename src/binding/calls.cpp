/*
 * Translates between the program's own option and result types and the C interface of the sonaro
 * engine. A run copies its texts into storage that outlives the engine call, points the C
 * parameters at those copies, checks the counts against 32 bits, and then calls the engine under
 * the model's mutex unless a stream is active on that model. Results are copied out into owned
 * values, and engine status codes become errors, some of them with a partial transcript attached.
 */
#include "binding/calls.h"

#include <climits>
#include <mutex>

namespace parlivo::binding {

namespace {

// The engine takes counts as int32_t, so sizes are compared with this limit before they are cast;
// a larger one could turn negative.
constexpr size_t kMaxCount = static_cast<size_t>(INT32_MAX);

EngineError too_long(size_t n) {
  return EngineError{EngineErrorKind::InvalidArgument,
                     "length " + std::to_string(n) + " exceeds i32::MAX", std::nullopt};
}

// Keeps a NUL-terminated copy of `text`, or reports its interior NUL.
std::optional<EngineError> keep(std::vector<std::string> &texts, const std::string &text) {
  // A C string ends at its first NUL, so the engine would silently see a shortened text; the
  // position is reported instead.
  if (size_t nul = text.find('\0'); nul != std::string::npos) return nul_error(nul);
  texts.push_back(text);
  return std::nullopt;
}

// Values outside 0 to 4 become 0, so later code meets only those five kinds.
int32_t timestamp_kind(int32_t v) { return v >= 0 && v <= 4 ? v : 0; }

}  // namespace

EngineResult<AsrSession> new_asr_session(const ModelHandle &model, const SessionOptions &o) {
  sonaro_session_params p;
  // Defaults are filled in first, so that fields not set below hold the engine's own values. The
  // same pattern is used for the other parameter structs here.
  sonaro_session_params_default(&p);
  p.n_threads = o.n_threads;
  p.n_ctx = o.n_ctx;
  p.kv_type = o.kv_type;
  sonaro_session *s = nullptr;
  sonaro_status st = sonaro_session_init(model.get(), &p, &s);
  if (st != 0) return error_from_status(st, "session init");
  return AsrSession(model, s);
}

EngineResult<LangidSession> new_langid_session(const ModelHandle &model, int32_t n_threads) {
  sonaro_langid_session_params p;
  sonaro_langid_session_params_default(&p);
  p.n_threads = n_threads;
  sonaro_langid_session *s = nullptr;
  sonaro_status st = sonaro_langid_session_init(model.get(), &p, &s);
  if (st != 0) return error_from_status(st, "langid session init");
  return LangidSession(model, s);
}

// Fills r so that r.params can be passed to the engine. The parameters point into r.texts,
// r.vocabulary and r.whisper, so r must stay alive, in place and unchanged until the call returns;
// a copy of r would still point into the original. On error r is only partly filled and must not
// be used.
std::optional<EngineError> fill_run_record(const RunOptions &o, RunRecord &r) {
  sonaro_run_params &p = r.params;
  sonaro_run_params_default(&p);
  p.task = o.task;
  p.timestamps = o.timestamps;
  p.pnc = o.pnc;
  p.itn = o.itn;
  p.diarize = o.diarize;
  p.keep_special_tokens = o.keep_special_tokens;
  p.speculative_tokens = o.extra_value;

  // Every copy is made before any pointer into the list is taken.
  std::vector<std::string> &t = r.texts;
  t.clear();
  t.reserve(4 + o.vocabulary.size());
  // Positions are kept instead of pointers because the list may still reallocate while it grows.
  // That moves the strings, and a short string can store its characters inside the object, so an
  // earlier c_str() would dangle.
  std::optional<size_t> language, target, prompt, prefix, whisper_prompt;
  size_t first_term = 0;
  auto add = [&](const std::optional<std::string> &text,
                 std::optional<size_t> &index) -> std::optional<EngineError> {
    if (!text) return std::nullopt;
    if (auto e = keep(t, *text)) return e;
    index = t.size() - 1;
    return std::nullopt;
  };
  if (auto e = add(o.language, language)) return e;
  if (auto e = add(o.target_language, target)) return e;
  if (o.whisper) {
    if (auto e = add(o.whisper->prompt, whisper_prompt)) return e;
  }
  // The terms are stored next to each other from here on. With a language but neither a target nor
  // a Whisper prompt, first_term is 1 and term i lies at 1 + i.
  first_term = t.size();
  for (const std::string &term : o.vocabulary) {
    if (auto e = keep(t, term)) return e;
  }
  if (auto e = add(o.prompt, prompt)) return e;
  if (auto e = add(o.transcript_prefix, prefix)) return e;
  if (o.vocabulary.size() > kMaxCount) return too_long(o.vocabulary.size());

  if (language) p.language = t[*language].c_str();
  if (target) p.target_language = t[*target].c_str();
  if (prompt) p.prompt = t[*prompt].c_str();
  if (prefix) p.transcript_prefix = t[*prefix].c_str();
  r.vocabulary.clear();
  for (size_t i = 0; i < o.vocabulary.size(); ++i) r.vocabulary.push_back(t[first_term + i].c_str());
  // Without terms the vocabulary fields keep their defaults, so no pointer to an empty array is
  // passed.
  if (!r.vocabulary.empty()) {
    p.vocabulary = r.vocabulary.data();
    p.n_vocabulary = static_cast<int32_t>(r.vocabulary.size());
  }
  if (o.whisper) {
    sonaro_whisper_run_ext &w = r.whisper;
    sonaro_whisper_run_ext_default(&w);
    const WhisperOptions &wo = *o.whisper;
    if (whisper_prompt) w.initial_prompt = t[*whisper_prompt].c_str();
    // A flag of 2 acts like an absent one: the engine's default stays.
    if (wo.flag && *wo.flag != 2) w.condition_on_prev_tokens = *wo.flag;
    if (wo.int_values[0]) w.prompt_condition = *wo.int_values[0];
    if (wo.int_values[1]) w.max_prompt_tokens = *wo.int_values[1];
    // The order is a contract with float_values: index 0 is the temperature and index 5 the
    // maximum initial timestamp. Values not given leave the default in place.
    float *floats[6] = {&w.temperature,         &w.temperature_increment,
                        &w.compression_ratio_threshold, &w.logprob_threshold,
                        &w.no_speech_threshold, &w.max_initial_timestamp};
    for (int i = 0; i < 6; ++i) {
      if (wo.float_values[i]) *floats[i] = *wo.float_values[i];
    }
    p.ext = &w;
  }
  return std::nullopt;
}

// Runs one recognition and returns its transcript. Options and length are checked before the mutex
// is taken, so bad input fails without waiting for another run.
EngineResult<Transcript> run_session(AsrSession &session, std::span<const float> samples,
                                     const RunOptions &options) {
  RunRecord record;
  if (auto e = fill_run_record(options, record)) return *e;
  if (samples.size() > kMaxCount) return too_long(samples.size());
  sonaro_status st;
  {
    // The stream check and the run share one hold of the lock, so no other holder of this mutex
    // can get in between them.
    std::lock_guard<std::mutex> lock(session.model().mutex());
    if (session.model().stream_active()) {
      return EngineError{EngineErrorKind::Busy,
                         "a stream is active on this model; finish or drop it before run()",
                         std::nullopt};
    }
    st = sonaro_run(session.get(), samples.data(), static_cast<int32_t>(samples.size()),
                    &record.params);
  }
  if (st == 0) return convert_transcript(session.get());
  // After these statuses the session's transcript is still read and travels with the error, so the
  // caller can show what was recognised so far.
  if (st == 13 || st == 18 || st == 19) {
    Transcript partial = convert_transcript(session.get());
    EngineError e = error_from_status(st, "run");
    e.partial = std::move(partial);
    return e;
  }
  return error_from_status(st, "run");
}

EngineResult<LangidResult> run_langid(LangidSession &session, std::span<const float> samples,
                                      const std::optional<std::vector<std::string>> &allowed) {
  if (samples.size() > kMaxCount) return too_long(samples.size());
  // An absent list means all labels, so an empty one is refused instead of being taken for the
  // same thing.
  if (allowed && allowed->empty()) {
    return EngineError{EngineErrorKind::InvalidArgument,
                       "allowed is empty; pass None for every label", std::nullopt};
  }
  std::vector<std::string> codes;
  if (allowed) {
    for (const std::string &c : *allowed) {
      if (auto e = keep(codes, c)) return *e;
    }
  }
  std::vector<const char *> pointers;
  // Taken only after codes is complete, for growing it could move the strings. Both vectors live
  // until the function returns and so outlast the engine call.
  for (const std::string &c : codes) pointers.push_back(c.c_str());
  sonaro_langid_params p;
  sonaro_langid_params_default(&p);
  if (allowed) {
    if (pointers.size() > kMaxCount) {
      return EngineError{EngineErrorKind::InvalidArgument, "allowed list too long", std::nullopt};
    }
    p.allowed = pointers.data();
    p.n_allowed = static_cast<int32_t>(pointers.size());
  }
  // Held to the end of the function, so the entries are read before another holder of this mutex
  // can start a run.
  std::lock_guard<std::mutex> lock(session.model().mutex());
  if (session.model().stream_active()) {
    return EngineError{EngineErrorKind::Busy,
                       "a stream is active on this model; finish or drop it before langid run()",
                       std::nullopt};
  }
  sonaro_status st = sonaro_langid_run(session.get(), samples.data(),
                                       static_cast<int32_t>(samples.size()), &p);
  if (st != 0) return error_from_status(st, "langid run");
  sonaro_langid_result header;
  sonaro_langid_result_default(&header);
  st = sonaro_langid_get_result(session.get(), &header);
  if (st != 0) return error_from_status(st, "langid result");
  LangidResult result;
  result.allowed_mass = header.allowed_share;
  for (uint32_t i = 0; i < header.n_entries; ++i) {
    sonaro_langid_entry e;
    sonaro_langid_entry_default(&e);
    sonaro_langid_get_entry(session.get(), static_cast<int32_t>(i), &e);
    result.entries.push_back(
        LangidEntry{lossy_utf8(e.code), lossy_utf8(e.name), e.label, e.probability, e.logit});
  }
  return result;
}

// Copies the session's current result into owned strings and lists, so the transcript does not
// depend on the engine's memory. Segments, words and tokens are appended in engine order and their
// index fields are copied unchanged, so reordering or filtering one list here would put those
// indexes out of step.
Transcript convert_transcript(const sonaro_session *s) {
  Transcript t;
  int32_t n_segments = sonaro_n_segments(s);
  int32_t n_words = sonaro_n_words(s);
  int32_t n_tokens = sonaro_n_tokens(s);
  int32_t n_speakers = sonaro_n_speaker_segments(s);
  t.text = lossy_utf8(sonaro_full_text(s));
  t.raw_text = lossy_utf8(sonaro_raw_text(s));
  std::string language = lossy_utf8(sonaro_detected_language(s));
  // An empty language text leaves the field as it was constructed.
  if (!language.empty()) t.language = language;
  t.timestamp_kind = timestamp_kind(sonaro_result_timestamp_kind(s));
  for (int32_t i = 0; i < n_segments; ++i) {
    sonaro_segment r;
    sonaro_segment_default(&r);
    sonaro_get_segment(s, i, &r);
    t.segments.push_back(Segment{r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token,
                                 r.n_tokens, lossy_utf8(r.text), r.speaker_id});
  }
  for (int32_t i = 0; i < n_speakers; ++i) {
    sonaro_speaker_segment r;
    sonaro_speaker_segment_default(&r);
    sonaro_get_speaker_segment(s, i, &r);
    t.speaker_segments.push_back(SpeakerSegment{r.t0_ms, r.t1_ms, r.speaker_id, r.score});
  }
  for (int32_t i = 0; i < n_words; ++i) {
    sonaro_word r;
    sonaro_word_default(&r);
    sonaro_get_word(s, i, &r);
    t.words.push_back(
        Word{r.t0_ms, r.t1_ms, r.seg_index, r.first_token, r.n_tokens, lossy_utf8(r.text)});
  }
  for (int32_t i = 0; i < n_tokens; ++i) {
    sonaro_token r;
    sonaro_token_default(&r);
    sonaro_get_token(s, i, &r);
    t.tokens.push_back(Token{r.id, r.score, r.t0_ms, r.t1_ms, r.seg_index, r.word_index,
                             lossy_utf8(r.text)});
  }
  sonaro_timings tm;
  sonaro_timings_default(&tm);
  sonaro_get_timings(s, &tm);
  t.timings = Timings{tm.load_ms, tm.mel_ms, tm.encode_ms, tm.decode_ms};
  return t;
}

}  // namespace parlivo::binding
