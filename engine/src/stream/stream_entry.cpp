// Streaming entry points: begin, feed, finalize, reset and the stream accessors.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "api/guard.h"
#include "api/records.h"
#include "config/switches.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "core/log.h"
#include "run/run_options.h"
#include "stream/stream.h"

namespace {

using namespace sonaro;

const ArchOps *ops_of(const sonaro_session &s) { return s.model != nullptr ? s.model->arch : nullptr; }

// Runs a stream hook; a status or a contained failure moves the stream to failed.
template <class Hook>
sonaro_status call_hook(sonaro_session &s, const char *function, Hook &&hook) {
  sonaro_status st;
  try {
    // Built inside the try, so a failure while setting it up is contained like one from the hook.
    // It stays in place until the hook has returned.
    const RunThreadCap cap(s.n_threads, s.stream_thread_cap);
    st = hook();
  } catch (...) {
    st = api::contained_status(function);
  }
  if (st != SONARO_OK) {
    s.stream_state = SONARO_STREAM_FAILED;
    s.last_stream_status = st;
  }
  return st;
}

// Step 1 of feed and finalize: 14 for a short record, otherwise it is cleared.
sonaro_status prepare_update(sonaro_stream_update *u) {
  // A null update means the caller wants no report, so the later steps test u before writing.
  if (u == nullptr) return SONARO_OK;
  if (u->struct_size < 40) return SONARO_ERR_STRUCT_SIZE;
  const sonaro_stream_update blank = api::blank_out_record(*u);
  api::store_out_record(u, blank);
  return SONARO_OK;
}

// The session's state before a hook, for publish to compare against. The text is a copy because
// the hook may rewrite s.text.
struct Before {
  int32_t revision;
  std::string text;
  bool has_result;
};

Before remember(const sonaro_session &s) { return Before{s.revision, s.text, s.has_result}; }

// Brings the revision and the caller's record in line after a successful hook. The hook may have
// raised the revision itself, so it is raised here only if it has not moved: from 4, a changed
// text gives 5 whether the hook did it or not.
void publish(sonaro_session &s, const Before &before, SplitChanges split, sonaro_stream_update *u) {
  const bool changed =
      s.has_result != before.has_result || s.text != before.text || split.committed || split.tentative;
  if (changed) {
    if (s.revision == before.revision) ++s.revision;
    if (u != nullptr) u->changed = 1;
  } else if (u != nullptr) {
    // The comparison saw nothing, but the hook may know of a change outside it. A changed flag set
    // by the hook moves the revision; without the flag, a revision moved by the hook sets it. The
    // two therefore agree at the end.
    if (u->changed != 0) {
      if (s.revision == before.revision) ++s.revision;
    } else {
      u->changed = s.revision != before.revision ? 1 : 0;
    }
  }
  if (u == nullptr) return;
  u->revision = s.revision;
  // Each flag is written only where the caller's record reaches: a size of 40 gets neither, 41
  // gets committed_changed alone and 42 gets both.
  if (u->struct_size > 40) u->committed_changed = split.committed ? 1 : 0;
  if (u->struct_size > 41) u->tentative_changed = split.tentative ? 1 : 0;
}

// Checks everything first and only then overwrites the session, so a refusal up to stream_check
// returns before the previous result is cleared. After that the texts are copied into the session
// and the architecture's begin hook is called.
sonaro_status stream_begin(sonaro_session &s, const sonaro_run_params *params, const sonaro_stream_params *stream) {
  sonaro_run_params p;
  if (sonaro_status st = copy_run_params(params, p); st != SONARO_OK) return st;
  if (stream != nullptr && stream->struct_size < 16) return SONARO_ERR_STRUCT_SIZE;
  const sonaro_stream_params sp = api::copy_params(stream, sonaro_stream_params_default);
  sonaro_stream_params effective;
  sonaro_stream_params_default(&effective);
  effective.ext = sp.ext;
  // effective starts from the defaults and takes only fields the caller's size covers. A 20-byte
  // record sets latency_preset and keeps the default stability_window; a 24-byte one sets both.
  // The casts to unsigned refuse negative values too.
  if (sp.struct_size >= 20) {
    if (static_cast<uint32_t>(sp.latency_preset) > 2) return SONARO_ERR_INVALID_ARGUMENT;
    effective.latency_preset = sp.latency_preset;
  }
  if (sp.struct_size >= 24) {
    if (static_cast<uint32_t>(sp.stability_window) > 32) return SONARO_ERR_INVALID_ARGUMENT;
    effective.stability_window = sp.stability_window;
  }
  if (s.stream_state == SONARO_STREAM_STREAMING) return SONARO_ERR_INVALID_ARGUMENT;
  const ArchOps *ops = ops_of(s);
  // The feed and finalize hooks are required already at this point, so a stream cannot open that
  // could not be fed or ended.
  if (ops == nullptr || s.model->caps.streaming == 0 || ops->stream_begin == nullptr || ops->stream_feed == nullptr ||
      ops->stream_finalize == nullptr)
    return SONARO_ERR_NOT_IMPLEMENTED;
  sonaro_model &m = *s.model;
  // Follows the order of prepare_run_options with the stream's own refusals in between. The
  // extension checked is the one in the stream record, and the architecture's say comes from
  // stream_check instead of validate_run_params.
  if (sonaro_status st = validate_run_options(s, p); st != SONARO_OK) return st;
  if (p.task == SONARO_TASK_TRANSLATE || p.task == SONARO_TASK_INSTRUCT) return SONARO_ERR_UNSUPPORTED_TASK;
  if (p.transcript_prefix != nullptr && *p.transcript_prefix != '\0') {
    engine_log(SONARO_LOG_ERROR, "sonaro_stream_begin: a transcript prefix is not accepted for streaming");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (sp.ext != nullptr)
    if (sonaro_status st = api::check_entry_extension(&m, SONARO_EXT_STREAM, sp.ext); st != SONARO_OK) return st;
  warn_unsupported_controls(m, p);
  drop_unsupported_options(m, p);
  if (sonaro_status st = check_prompt_texts(m, p); st != SONARO_OK) return st;
  // The hook gets the caller's own stream record, which may be null or short, not the effective
  // copy.
  if (ops->stream_check != nullptr)
    if (sonaro_status st = ops->stream_check(&s, &p, stream); st != SONARO_OK) return st;

  reset_result(s);
  // call_hook passes this cap to each begin and feed, so one left by an earlier stream must not
  // carry over.
  s.stream_thread_cap.clear();
  s.latency_preset = effective.latency_preset;
  s.stability_window = effective.stability_window;
  s.mel_us = s.encode_us = s.decode_us = 0;
  s.aborted = s.truncated = s.repeated = false;
  // Set before the begin hook runs; call_hook changes it to failed if the hook does not succeed.
  s.stream_state = SONARO_STREAM_STREAMING;
  // The texts are copied because the record given to the hook points at them, and the caller's
  // strings need not outlive this call.
  s.stream_language = p.language != nullptr ? p.language : "";
  s.stream_target_language = p.target_language != nullptr ? p.target_language : "";
  s.stream_vocabulary.clear();
  // Empty terms are left out, so the count can shrink: three terms with one empty leave two.
  for (int32_t i = 0; i < p.n_vocabulary; ++i)
    if (p.vocabulary[i] != nullptr && *p.vocabulary[i] != '\0') s.stream_vocabulary.emplace_back(p.vocabulary[i]);
  s.stream_vocabulary_ptrs.clear();
  // The pointers are taken in a second pass, once the strings are all stored. Growing the vector
  // moves its strings, which can invalidate a c_str() taken earlier.
  for (const std::string &t : s.stream_vocabulary) s.stream_vocabulary_ptrs.push_back(t.c_str());
  s.stream_prompt = p.prompt != nullptr ? p.prompt : "";

  sonaro_run_params kept = p;
  // The session stores an empty string for a missing language as well, so the null test on p is
  // what keeps "not given" apart from "given but empty". The target language and the prompt follow
  // the same pattern.
  kept.language = p.language != nullptr ? s.stream_language.c_str() : nullptr;
  kept.target_language = p.target_language != nullptr ? s.stream_target_language.c_str() : nullptr;
  kept.prompt = p.prompt != nullptr ? s.stream_prompt.c_str() : nullptr;
  kept.vocabulary = s.stream_vocabulary_ptrs.empty() ? nullptr : s.stream_vocabulary_ptrs.data();
  kept.n_vocabulary = static_cast<int32_t>(s.stream_vocabulary_ptrs.size());
  // The copied field would still point into the caller's memory, so it is cleared.
  kept.ext = nullptr;
  kept.transcript_prefix = nullptr;
  return call_hook(s, "sonaro_stream_begin", [&] { return ops->stream_begin(&s, &kept, stream); });
}

sonaro_status stream_feed(sonaro_session *session, const float *pcm, int32_t n, sonaro_stream_update *u) {
  // The record is checked before the session, so a short one is reported even for a null session,
  // and later refusals return with it already cleared.
  if (sonaro_status st = prepare_update(u); st != SONARO_OK) return st;
  // Only an open stream takes samples. After a finalize or a failure, a new begin is needed.
  if (session == nullptr || n < 1 || pcm == nullptr || session->stream_state != SONARO_STREAM_STREAMING)
    return SONARO_ERR_INVALID_ARGUMENT;
  if (!all_finite(pcm, n)) return SONARO_ERR_INVALID_ARGUMENT;
  sonaro_session &s = *session;
  const ArchOps *ops = ops_of(s);
  if (ops == nullptr || ops->stream_feed == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
  const Before before = remember(s);
  if (sonaro_status st = call_hook(s, "sonaro_stream_feed", [&] { return ops->stream_feed(&s, pcm, n, u); });
      st != SONARO_OK)
    return st;
  const SplitChanges split = stream_transcript(s, false);
  // With latency preset 1 no counts are reported as committed, so those set so far are zeroed.
  // committed_ms follows after publish.
  if (s.latency_preset == 1) {
    s.committed_segments = s.committed_words = s.committed_tokens = 0;
  }
  publish(s, before, split, u);
  if (s.latency_preset == 1 && u != nullptr) u->committed_ms = 0;
  return SONARO_OK;
}

sonaro_status stream_finalize(sonaro_session *session, sonaro_stream_update *u) {
  if (sonaro_status st = prepare_update(u); st != SONARO_OK) return st;
  if (session == nullptr || session->stream_state != SONARO_STREAM_STREAMING) return SONARO_ERR_INVALID_ARGUMENT;
  sonaro_session &s = *session;
  const ArchOps *ops = ops_of(s);
  if (ops == nullptr || ops->stream_finalize == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
  const Before before = remember(s);
  sonaro_status st;
  try {
    st = ops->stream_finalize(&s, u);
  } catch (...) {
    st = api::contained_status("sonaro_stream_finalize");
  }
  // Set before the status is tested, so a failed finalize also reports final. The failure path
  // then returns without recomputing the split or publishing a revision.
  if (u != nullptr) u->final = 1;
  if (st != SONARO_OK) {
    s.stream_state = SONARO_STREAM_FAILED;
    s.last_stream_status = st;
    return st;
  }
  const SplitChanges split = stream_transcript(s, true);
  publish(s, before, split, u);
  // Closes the stream to further feeds and finalizes, while the result stays readable. A new begin
  // is accepted, since that refuses only an open stream.
  s.stream_state = SONARO_STREAM_FINALIZED;
  return SONARO_OK;
}

}  // namespace

SONARO_API sonaro_status sonaro_stream_begin(sonaro_session *session, const sonaro_run_params *params,
                                             const sonaro_stream_params *stream) {
  // Tested here because the body dereferences the session. Feed and finalize pass the pointer on
  // and test it themselves, after the update record.
  if (session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  return api::guard_status("sonaro_stream_begin", [&] { return stream_begin(*session, params, stream); });
}

SONARO_API sonaro_status sonaro_stream_feed(sonaro_session *session, const float *pcm, int32_t n,
                                            sonaro_stream_update *update) {
  return api::guard_status("sonaro_stream_feed", [&] { return stream_feed(session, pcm, n, update); });
}

SONARO_API sonaro_status sonaro_stream_finalize(sonaro_session *session, sonaro_stream_update *update) {
  return api::guard_status("sonaro_stream_finalize", [&] { return stream_finalize(session, update); });
}

SONARO_API void sonaro_stream_reset(sonaro_session *session) {
  if (session == nullptr) return;
  // Holds an exception from the architecture's reset so that the shared reset below still runs; it
  // is logged once that is done.
  std::exception_ptr held;
  const ArchOps *ops = ops_of(*session);
  if (ops != nullptr && ops->stream_reset != nullptr) {
    try {
      ops->stream_reset(session);
    } catch (...) {
      held = std::current_exception();
    }
  }
  api::guard_teardown("sonaro_stream_reset", [&] {
    reset_result(*session);
    session->aborted = false;
    session->stream_state = SONARO_STREAM_IDLE;
  });
  if (held) api::log_contained_teardown("sonaro_stream_reset", held);
}

// This accessor and the ones below accept a null session and answer 0.
SONARO_API int32_t sonaro_stream_get_state(const sonaro_session *s) { return s != nullptr ? s->stream_state : 0; }
SONARO_API sonaro_status sonaro_stream_last_status(const sonaro_session *s) {
  return s != nullptr ? s->last_stream_status : 0;
}
SONARO_API int32_t sonaro_stream_revision(const sonaro_session *s) { return s != nullptr ? s->revision : 0; }
SONARO_API int32_t sonaro_stream_n_committed_segments(const sonaro_session *s) {
  return s != nullptr ? s->committed_segments : 0;
}
SONARO_API int32_t sonaro_stream_n_committed_words(const sonaro_session *s) {
  return s != nullptr ? s->committed_words : 0;
}
SONARO_API int32_t sonaro_stream_n_committed_tokens(const sonaro_session *s) {
  return s != nullptr ? s->committed_tokens : 0;
}

// The pointers handed out are borrowed from the session's strings, so they hold only until those
// strings change or the session goes away.
SONARO_API sonaro_status sonaro_stream_get_transcript(const sonaro_session *s, sonaro_stream_transcript *out) {
  if (out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (out->struct_size < 64) return SONARO_ERR_STRUCT_SIZE;
  sonaro_stream_transcript r{};
  // The copy at the end overwrites the whole record, so the caller's own size is carried over
  // first.
  r.struct_size = out->struct_size;
  // Without a session or a result the texts are empty strings with length 0, so a caller need not
  // test them for null.
  r.text = r.committed = r.tentative = "";
  if (s != nullptr && s->has_result) {
    r.text = s->text.c_str();
    r.text_len = s->text.size();
    r.committed = s->committed_text.c_str();
    r.committed_len = s->committed_text.size();
    r.tentative = s->tentative_text.c_str();
    r.tentative_len = s->tentative_text.size();
    // Clamped so that the prefix length cannot exceed the text it refers to: a stored 12 with a
    // 10-byte text is reported as 10.
    r.stable_prefix_len = std::min<uint64_t>(s->stable_prefix_len, s->text.size());
  }
  std::memcpy(static_cast<void *>(out), &r, sizeof r);
  return SONARO_OK;
}
