// Accessors of a speech session's results: the single result of the last run, and the
// per-utterance results of the last batch run.

#include <cstring>
#include <string>

#include "api/records.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "core/log.h"
#include "result/timings.h"

namespace {

using sonaro::SessionResult;

// The parts of one result the accessors read; null members mean no result.
struct View {
  // Borrowed pointers into the session or one of its batch entries, never copies. A view is built
  // for one call and dropped, because a later change to the session can leave its pointers
  // dangling. single and batch set all seven pointers together or none of them.
  const std::vector<sonaro::ResultToken> *tokens = nullptr;
  const std::vector<sonaro::ResultWord> *words = nullptr;
  const std::vector<sonaro::ResultSegment> *segments = nullptr;
  const std::vector<sonaro::SpeakerSegment> *speakers = nullptr;
  const std::string *text = nullptr;
  const std::string *raw_text = nullptr;
  const std::string *language = nullptr;
  // Has no null state, so without a result callers read 0 here.
  int32_t timestamp_kind = 0;

  explicit operator bool() const { return tokens != nullptr; }
};

// has_result decides, not the contents of the fields: text or tokens lying in a session whose flag
// is off stay hidden behind an empty view.
View single(const sonaro_session *s) {
  View v;
  if (s == nullptr || !s->has_result) return v;
  v.tokens = &s->tokens;
  v.words = &s->words;
  v.segments = &s->segments;
  v.speakers = &s->speaker_segments;
  v.text = &s->text;
  v.raw_text = &s->raw_text;
  v.language = &s->language;
  v.timestamp_kind = s->timestamp_kind;
  return v;
}

// Utterance u of the batch list; with an empty list the single result is utterance 0.
View batch(const sonaro_session *s, int32_t u) {
  // Rejecting a negative u first keeps the casts to size_t below meaningful.
  if (s == nullptr || u < 0) return View{};
  // Lets the batch accessors serve a session that holds only a single result. Once the list has
  // one entry, the single result is no longer reachable through this function.
  if (s->batch_results.empty()) return u == 0 ? single(s) : View{};
  if (static_cast<size_t>(u) >= s->batch_results.size()) return View{};
  const SessionResult &r = s->batch_results[static_cast<size_t>(u)];
  View v;
  // An utterance that failed without output gives the same empty view as an index out of range.
  // The difference shows in sonaro_batch_status, which reads the entry itself.
  if (!r.has_result) return v;
  v.tokens = &r.tokens;
  v.words = &r.words;
  v.segments = &r.segments;
  v.speakers = &r.speaker_segments;
  v.text = &r.text;
  v.raw_text = &r.raw_text;
  v.language = &r.language;
  v.timestamp_kind = r.timestamp_kind;
  return v;
}

// Callers get an empty string instead of null when there is no result. Otherwise the pointer
// belongs to the stored string and holds only until that string is changed or destroyed.
const char *text_of(const std::string *s) { return s != nullptr ? s->c_str() : ""; }

template <class T>
int32_t count_of(const std::vector<T> *list) {
  // The size is narrowed to 32 bits to match the int32_t indices the getters take.
  return list != nullptr ? static_cast<int32_t>(list->size()) : 0;
}

template <class T>
const T *element(const std::vector<T> *list, int32_t index) {
  // With three entries, index 2 gives the last one, while 3 and -1 give null. A null list, meaning
  // no result, is treated like an index out of range, so the getters need one check for both.
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->size()) return nullptr;
  return &(*list)[static_cast<size_t>(index)];
}

// The callback returns nothing, so an index out of range cannot become an error status here: it
// merely assigns no field. Callers should bound the index by the matching count. The text pointer
// is borrowed from the segment, so it shares the lifetime of the stored result.
sonaro_status get_segment(const View &v, int32_t index, sonaro_segment *out) {
  return sonaro::api::fill_out_record(out, 48, [&](sonaro_segment &r) {
    if (const auto *e = element(v.segments, index)) {
      r.t0_ms = e->t0_ms;
      r.t1_ms = e->t1_ms;
      r.first_word = e->first_word;
      r.n_words = e->n_words;
      r.first_token = e->first_token;
      r.n_tokens = e->n_tokens;
      r.text = e->text.c_str();
      r.speaker_id = e->speaker_id;
    }
  });
}

// Works like get_segment, with first_token and n_tokens giving the word's range in the token list
// and seg_index pointing back to its segment.
sonaro_status get_word(const View &v, int32_t index, sonaro_word *out) {
  return sonaro::api::fill_out_record(out, 48, [&](sonaro_word &r) {
    if (const auto *e = element(v.words, index)) {
      r.t0_ms = e->t0_ms;
      r.t1_ms = e->t1_ms;
      r.first_token = e->first_token;
      r.n_tokens = e->n_tokens;
      r.seg_index = e->seg_index;
      r.text = e->text.c_str();
    }
  });
}

// Tokens carry both seg_index and word_index, so a caller can walk from a token up to its word and
// segment as well as down from them.
sonaro_status get_token(const View &v, int32_t index, sonaro_token *out) {
  return sonaro::api::fill_out_record(out, 48, [&](sonaro_token &r) {
    if (const auto *e = element(v.tokens, index)) {
      r.id = e->id;
      r.score = e->score;
      r.t0_ms = e->t0_ms;
      r.t1_ms = e->t1_ms;
      r.seg_index = e->seg_index;
      r.word_index = e->word_index;
      r.text = e->text.c_str();
    }
  });
}

// The one record here without text, so nothing in it points back into the session and it stays
// usable after the result is replaced.
sonaro_status get_speaker_segment(const View &v, int32_t index, sonaro_speaker_segment *out) {
  return sonaro::api::fill_out_record(out, 32, [&](sonaro_speaker_segment &r) {
    if (const auto *e = element(v.speakers, index)) {
      r.t0_ms = e->t0_ms;
      r.t1_ms = e->t1_ms;
      r.speaker_id = e->speaker_id;
      r.score = e->score;
    }
  });
}

// Divides in double before narrowing. A float holds whole numbers exactly only up to 16777216,
// which is under 17 seconds in microseconds, so converting first would round longer times early.
// 1500 becomes 1.5.
float ms(int64_t us) { return static_cast<float>(static_cast<double>(us) / 1000.0); }

// The three counters have the same type, so the compiler will not catch a swapped pair: the order
// is mel, encode, decode. Load time comes from the model and is 0 when there is none.
sonaro_status fill_timings(const sonaro_model *model, int64_t mel, int64_t enc, int64_t dec, sonaro_timings *out) {
  return sonaro::api::fill_out_record(out, 24, [&](sonaro_timings &t) {
    t.load_ms = model != nullptr ? ms(model->load_us) : 0.0f;
    t.mel_ms = ms(mel);
    t.encode_ms = ms(enc);
    t.decode_ms = ms(dec);
  });
}

// Checks each pointer on the way to the architecture name, then compares its characters, not its
// address. The decode-info accessors below depend on this test before they touch whisper_decode.
bool is_whisper(const sonaro_session *s) {
  return s != nullptr && s->model != nullptr && s->model->arch != nullptr && s->model->arch->name != nullptr &&
         std::strcmp(s->model->arch->name, "whisper") == 0;
}

}  // namespace

namespace sonaro {

// Timings of any session kind, as sonaro_get_timings reports them.
sonaro_status session_timings(const SessionCore *s, sonaro_timings *out) {
  // The session must be checked before the call below, since its fields are read to build the
  // arguments.
  if (s == nullptr || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  return fill_timings(s->model, s->mel_us, s->encode_us, s->decode_us, out);
}

}  // namespace sonaro

// This and the following accessors build a fresh view per call, so a null session or a missing
// result yields an empty string or 0. Returned strings belong to the session and must not be
// freed.
SONARO_API const char *sonaro_full_text(const sonaro_session *s) { return text_of(single(s).text); }
SONARO_API const char *sonaro_raw_text(const sonaro_session *s) { return text_of(single(s).raw_text); }
SONARO_API const char *sonaro_detected_language(const sonaro_session *s) { return text_of(single(s).language); }
SONARO_API int32_t sonaro_result_timestamp_kind(const sonaro_session *s) { return single(s).timestamp_kind; }
SONARO_API int32_t sonaro_n_segments(const sonaro_session *s) { return count_of(single(s).segments); }
SONARO_API int32_t sonaro_n_words(const sonaro_session *s) { return count_of(single(s).words); }
SONARO_API int32_t sonaro_n_tokens(const sonaro_session *s) { return count_of(single(s).tokens); }
SONARO_API int32_t sonaro_n_speaker_segments(const sonaro_session *s) { return count_of(single(s).speakers); }

SONARO_API sonaro_status sonaro_get_segment(const sonaro_session *s, int32_t i, sonaro_segment *out) {
  return get_segment(single(s), i, out);
}
SONARO_API sonaro_status sonaro_get_word(const sonaro_session *s, int32_t i, sonaro_word *out) {
  return get_word(single(s), i, out);
}
SONARO_API sonaro_status sonaro_get_token(const sonaro_session *s, int32_t i, sonaro_token *out) {
  return get_token(single(s), i, out);
}
SONARO_API sonaro_status sonaro_get_speaker_segment(const sonaro_session *s, int32_t i, sonaro_speaker_segment *out) {
  return get_speaker_segment(single(s), i, out);
}

SONARO_API sonaro_status sonaro_get_timings(const sonaro_session *s, sonaro_timings *out) {
  return sonaro::session_timings(s, out);
}

// These two flags are read without looking at has_result, so they can be true when the run left no
// result to fetch.
SONARO_API bool sonaro_was_aborted(const sonaro_session *s) { return s != nullptr && s->aborted; }
SONARO_API bool sonaro_was_truncated(const sonaro_session *s) { return s != nullptr && s->truncated; }

// Clears the session's own counters only. The load time lives in the model, and finished batch
// entries keep their own times.
SONARO_API void sonaro_reset_timings(sonaro_session *s) {
  if (s == nullptr) return;
  s->mel_us = 0;
  s->encode_us = 0;
  s->decode_us = 0;
}

SONARO_API void sonaro_print_timings(const sonaro_session *s) {
  if (s == nullptr) return;
  sonaro_timings t;
  // t is uninitialised until this call, and filling a timings record depends on the record's size,
  // so the defaults have to be in place before the getter runs.
  sonaro_timings_default(&t);
  sonaro_get_timings(s, &t);
  char line[256];
  std::snprintf(line, sizeof line, "timings: load=%.2f ms  mel=%.2f ms  encode=%.2f ms  decode=%.2f ms",
                static_cast<double>(t.load_ms), static_cast<double>(t.mel_ms), static_cast<double>(t.encode_ms),
                static_cast<double>(t.decode_ms));
  // The finished line goes through a %s format, so its contents are not interpreted a second time.
  sonaro::engine_log(SONARO_LOG_INFO, "%s", line);
}

// Reports 0 for other architectures even if the vector were filled, which matches the getter
// below.
SONARO_API int32_t sonaro_get_whisper_decode_count(const sonaro_session *s) {
  return is_whisper(s) ? static_cast<int32_t>(s->whisper_decode.size()) : 0;
}

SONARO_API sonaro_status sonaro_get_whisper_decode_info(const sonaro_session *s, int32_t index,
                                                        sonaro_whisper_decode_info *out) {
  return sonaro::api::fill_out_record(out, 48, [&](sonaro_whisper_decode_info &r) {
    // Leaves the record's fields alone for another architecture or a bad index; as with the other
    // getters, the callback cannot signal this in the status.
    if (!is_whisper(s) || index < 0 || static_cast<size_t>(index) >= s->whisper_decode.size()) return;
    // The assignment below overwrites the whole record, including struct_size. The size found in
    // the record is saved and put back, so the stored entry's size does not replace it.
    const uint64_t keep = r.struct_size;
    r = s->whisper_decode[static_cast<size_t>(index)];
    r.struct_size = keep;
  });
}

SONARO_API int32_t sonaro_batch_n_results(const sonaro_session *s) {
  if (s == nullptr) return 0;
  // An empty list falls back to the single result, as batch does. Otherwise failed utterances
  // count too, so the number is the range of valid u, not the number of successes.
  if (s->batch_results.empty()) return s->has_result ? 1 : 0;
  return static_cast<int32_t>(s->batch_results.size());
}

SONARO_API sonaro_status sonaro_batch_status(const sonaro_session *s, int32_t u) {
  if (s == nullptr || u < 0) return SONARO_ERR_INVALID_ARGUMENT;
  if (s->batch_results.empty()) return u == 0 && s->has_result ? SONARO_OK : SONARO_ERR_INVALID_ARGUMENT;
  if (static_cast<size_t>(u) >= s->batch_results.size()) return SONARO_ERR_INVALID_ARGUMENT;
  // A stored status can itself be SONARO_ERR_INVALID_ARGUMENT, for example for an utterance with
  // no samples, which looks the same as an index out of range. Compare u with
  // sonaro_batch_n_results to tell them apart.
  return s->batch_results[static_cast<size_t>(u)].status;
}

// The batch accessors from here on take the same path as the single ones but start from batch(s,
// u). Their strings live in the batch entry and end with it.
SONARO_API const char *sonaro_batch_full_text(const sonaro_session *s, int32_t u) { return text_of(batch(s, u).text); }
SONARO_API const char *sonaro_batch_raw_text(const sonaro_session *s, int32_t u) {
  return text_of(batch(s, u).raw_text);
}
SONARO_API const char *sonaro_batch_detected_language(const sonaro_session *s, int32_t u) {
  return text_of(batch(s, u).language);
}
SONARO_API int32_t sonaro_batch_result_timestamp_kind(const sonaro_session *s, int32_t u) {
  return batch(s, u).timestamp_kind;
}
SONARO_API int32_t sonaro_batch_n_segments(const sonaro_session *s, int32_t u) { return count_of(batch(s, u).segments); }
SONARO_API int32_t sonaro_batch_n_words(const sonaro_session *s, int32_t u) { return count_of(batch(s, u).words); }
SONARO_API int32_t sonaro_batch_n_tokens(const sonaro_session *s, int32_t u) { return count_of(batch(s, u).tokens); }
SONARO_API int32_t sonaro_batch_n_speaker_segments(const sonaro_session *s, int32_t u) {
  return count_of(batch(s, u).speakers);
}
// u picks the utterance and i counts within it, starting again at 0 for each utterance.
SONARO_API sonaro_status sonaro_batch_get_segment(const sonaro_session *s, int32_t u, int32_t i, sonaro_segment *out) {
  return get_segment(batch(s, u), i, out);
}
SONARO_API sonaro_status sonaro_batch_get_word(const sonaro_session *s, int32_t u, int32_t i, sonaro_word *out) {
  return get_word(batch(s, u), i, out);
}
SONARO_API sonaro_status sonaro_batch_get_token(const sonaro_session *s, int32_t u, int32_t i, sonaro_token *out) {
  return get_token(batch(s, u), i, out);
}
SONARO_API sonaro_status sonaro_batch_get_speaker_segment(const sonaro_session *s, int32_t u, int32_t i,
                                                          sonaro_speaker_segment *out) {
  return get_speaker_segment(batch(s, u), i, out);
}

// Unlike the other batch getters this does not ask for has_result, so a failed utterance still
// reports the times in its entry. The load time is the model's and repeats for each utterance, so
// it must not be summed over the batch.
SONARO_API sonaro_status sonaro_batch_get_timings(const sonaro_session *s, int32_t u, sonaro_timings *out) {
  if (s == nullptr || out == nullptr || u < 0) return SONARO_ERR_INVALID_ARGUMENT;
  if (s->batch_results.empty()) {
    if (u != 0) return SONARO_ERR_INVALID_ARGUMENT;
    return fill_timings(s->model, s->mel_us, s->encode_us, s->decode_us, out);
  }
  if (static_cast<size_t>(u) >= s->batch_results.size()) return SONARO_ERR_INVALID_ARGUMENT;
  const SessionResult &r = s->batch_results[static_cast<size_t>(u)];
  return fill_timings(s->model, r.mel_us, r.encode_us, r.decode_us, out);
}
