/*
 * Keeps the model's declared languages, the session's result and the session's graph resources
 * consistent from load to destruction. The setters store code lists in the model and point its
 * capabilities at those strings, so the lists must not change by other means. A session's result
 * is emptied by reset_result and copied out by snapshot_result, while per_run_reset drops the
 * graph state and leaves the result alone. Destroying a session releases its graph state before
 * the CPU pool.
 */
#include <cstring>
#include <utility>

#include "core/arch_ops.h"
#include "core/cpu_pool.h"
#include "core/handles.h"
#include "core/log.h"
#include "core/teardown.h"

sonaro_model::sonaro_model() { caps.struct_size = sizeof caps; }

sonaro_model::~sonaro_model() = default;

const sonaro::Tokenizer *sonaro_model::tokenizer() const { return nullptr; }

bool sonaro_model::supports_translation_pair(const char *source, const char *target) const {
  // The empty list is tested before the codes, so a model without declared pairs accepts even null
  // codes. With "en>de" listed, "en" and "de" match, but "de" and "en" do not.
  if (translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0')
    return false;
  std::string pair = std::string(source) + ">" + target;
  for (const std::string &p : translation_pairs)
    if (p == pair) return true;
  return false;
}

sonaro_session::~sonaro_session() = default;
sonaro_langid_session::~sonaro_langid_session() = default;
sonaro_diarize_session::~sonaro_diarize_session() = default;
sonaro_vad_session::~sonaro_vad_session() = default;

namespace sonaro {
namespace {

// Replaces a code list and rebuilds its pointer array; returns the array's data, or
// null for an empty list.
const char *const *replace_codes(std::vector<std::string> &list, std::vector<const char *> &ptrs,
                                 std::vector<std::string> codes) {
  // The strings must reach their final place before c_str() is taken, because a short string may
  // hold its characters inside the object itself. Every replacement invalidates the earlier
  // pointers, so the callers store the returned array in the capabilities at once.
  list = std::move(codes);
  ptrs.clear();
  ptrs.reserve(list.size());
  for (const std::string &c : list) ptrs.push_back(c.c_str());
  return ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

void set_model_languages(sonaro_model &model, std::vector<std::string> codes) {
  model.caps.languages = replace_codes(model.languages, model.language_ptrs, std::move(codes));
  model.caps.n_languages = static_cast<int32_t>(model.languages.size());
}

void set_model_target_languages(sonaro_model &model, std::vector<std::string> codes) {
  model.caps.target_languages =
      replace_codes(model.target_languages, model.target_language_ptrs, std::move(codes));
  model.caps.n_target_languages = static_cast<int32_t>(model.target_languages.size());
}

void set_model_translation_pairs(sonaro_model &model, std::vector<std::string> pairs) {
  model.translation_pairs = std::move(pairs);
}

SessionCore::~SessionCore() {
  // The scheduler can refer to the session's CPU backend, which in turn computes on the pool, so
  // the graph state goes first. Members of derived sessions are already destroyed by now, and a
  // virtual call here would reach only the base version.
  release_session_graph(sched, graph_ctx);
  release_cpu_pool(*this);
}

void SessionCore::release_scratch() {}

bool SessionCore::abort_requested() {
  // The flag is sticky: once the callback has asked to stop, later calls return true whatever it
  // answers. Neither this method nor reset_result clears it.
  if (abort_callback != nullptr && abort_callback(abort_user_data)) aborted = true;
  return aborted;
}

void per_run_reset(SessionCore &session) {
  release_session_graph(session.sched, session.graph_ctx);
  session.release_scratch();
}

void reset_result(sonaro_session &s) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.speaker_segments.clear();
  s.text.clear();
  s.raw_text.clear();
  s.language.clear();
  s.timestamp_kind = 0;
  s.has_result = false;
  s.truncated = false;
  s.repeated = false;
  s.whisper_decode.clear();
  s.revision = 0;
  s.committed_segments = 0;
  s.committed_words = 0;
  s.committed_tokens = 0;
  s.last_stream_status = 0;
  s.received_us = 0;
  s.committed_us = 0;
  // The preset and the window are zeroed together with the result, so a stream has to set them
  // after this call, not before.
  s.latency_preset = 0;
  s.stability_window = 0;
  s.committed_text.clear();
  s.tentative_text.clear();
  s.stable_prefix_len = 0;
  s.text_history.clear();
}

// The vectors and strings are copied, so a later reset_result leaves the snapshot intact. The
// truncated and repeated flags are not carried over; the caller's status is stored instead.
SessionResult snapshot_result(const sonaro_session &s, int32_t status) {
  SessionResult r;
  r.tokens = s.tokens;
  r.words = s.words;
  r.segments = s.segments;
  r.speaker_segments = s.speaker_segments;
  r.text = s.text;
  r.raw_text = s.raw_text;
  r.language = s.language;
  r.timestamp_kind = s.timestamp_kind;
  r.has_result = s.has_result;
  r.status = status;
  r.mel_us = s.mel_us;
  r.encode_us = s.encode_us;
  r.decode_us = s.decode_us;
  return r;
}

sonaro_status check_arch_roles(sonaro_model *model) {
  if (model == nullptr || model->arch == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
  const ArchOps &ops = *model->arch;
  const bool speech_hooks = ops.init_context != nullptr && ops.run != nullptr;
  const char *reason = nullptr;
  if (model->roles == 0) {
    if (speech_hooks) {
      // This check also changes the model: roles left at zero become the speech role when both
      // hooks exist.
      model->roles = SONARO_ROLE_ASR;
      return SONARO_OK;
    }
    reason = "serves no role";
  } else if (model->roles > 15) {
    // Only the four lowest bits are accepted: 15 passes this test, 16 does not. The first failing
    // test supplies the reason.
    reason = "sets an unknown role bit";
  } else if ((model->roles & SONARO_ROLE_ASR) && !speech_hooks) {
    reason = "sets the ASR role without init_context / run hooks";
  } else if ((model->roles & SONARO_ROLE_DIARIZE) && ops.diarize_ops == nullptr) {
    reason = "sets the DIARIZE role without a diarize ops table";
  } else if ((model->roles & SONARO_ROLE_LANGID) && ops.langid_ops == nullptr) {
    reason = "sets the LANGID role without a langid ops table";
  } else if ((model->roles & SONARO_ROLE_VAD) && ops.vad_ops == nullptr) {
    reason = "sets the VAD role without a vad ops table";
  }
  if (reason == nullptr) return SONARO_OK;
  engine_log(SONARO_LOG_ERROR, "sonaro_model_load_file: arch '%s' %s (roles 0x%x)",
             ops.name != nullptr ? ops.name : "(unknown)", reason, model->roles);
  return SONARO_ERR_NOT_IMPLEMENTED;
}

void discard_session(sonaro_session *session) {
  if (session == nullptr) return;
  // The model pointer is read before the session that holds it is deleted. The session goes first
  // because its scheduler may still refer to the model's backends.
  sonaro_model *owned = session->owns_model ? session->model : nullptr;
  delete session;
  delete owned;
}

}  // namespace sonaro
