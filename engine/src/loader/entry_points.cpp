// Loading and freeing models, creating and freeing sessions of the three roles the
// interface exposes, and the model and session queries.
#include <cstring>

#include "api/guard.h"
#include "api/records.h"
#include "backend/backends.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "core/log.h"
#include "loader/registry.h"
#include "sonaro.h"

using sonaro::api::guard_status;
using sonaro::api::guard_teardown;
using sonaro::api::guard_value;

namespace {

// Takes the pointer by reference so that the caller's own variable becomes null; a second call
// then deletes null, which does nothing.
void free_model(sonaro_model *&model) {
  delete model;
  model = nullptr;
}

// One body for the three session types, which need only the two abort fields. A null session is
// ignored without a report, since the entries that use this return void.
template <class Session>
void set_abort(Session *session, sonaro_abort_callback callback, void *user_data) {
  if (session == nullptr) return;
  session->abort_callback = callback;
  session->abort_user_data = user_data;
}

// The shared steps of the language-identification and diarization session entries.
template <class Session, class Params, class Ops>
sonaro_status init_role_session(const char *function, sonaro_model *model, const Params *params, Session **out,
                                uint32_t role, const Ops *sonaro::ArchOps::*table) {
  // The first lambda does the work and the second undoes it. *out is nulled before a hook is
  // called, so the undo step deletes either null or a session, not a stray value from the caller.
  return guard_status(
      function,
      [&]() -> sonaro_status {
        if (out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
        *out = nullptr;
        if (model == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
        // `table` is a pointer to a member of ArchOps, so the same code reads langid_ops or
        // diarize_ops, as the caller chose. A model without a descriptor counts as having no
        // table.
        const Ops *ops = model->arch != nullptr ? model->arch->*table : nullptr;
        // Both are needed: the role bit on the model and the table in its descriptor. If either is
        // absent the answer is the role error.
        if ((model->roles & role) == 0 || ops == nullptr) return SONARO_ERR_ROLE;
        int32_t n_threads = 0;
        if (params != nullptr) {
          // The size is tested before n_threads is read from the record. With no record at all
          // n_threads stays 0, which passes the range check below.
          if (params->struct_size < 12) return SONARO_ERR_STRUCT_SIZE;
          n_threads = params->n_threads;
        }
        if (n_threads < 0) return SONARO_ERR_INVALID_ARGUMENT;
        // The role exists but its table has no way to make a session, which is reported apart from
        // a missing role.
        if (ops->new_session == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
        Session *session = ops->new_session(model, n_threads);
        if (session == nullptr) {
          sonaro::engine_log(SONARO_LOG_ERROR, "%s: the model's role table made no session", function);
          return SONARO_ERR_BACKEND;
        }
        // These fields are filled in only after new_session returns, so a hook must use its
        // arguments and not read them from the session.
        session->model = model;
        session->n_threads = n_threads;
        *out = session;
        return SONARO_OK;
      },
      [&] {
        if (out != nullptr) {
          delete *out;
          *out = nullptr;
        }
      });
}

}  // namespace

extern "C" {

// Dispatch builds the model, then check_arch_roles decides whether it may be handed out. A model
// that loads but fails that check is freed, and the caller gets the check's status with *out null.
SONARO_API sonaro_status sonaro_model_load_file(const char *path, const sonaro_model_load_params *params,
                                                sonaro_model **out) {
  return guard_status(
      "sonaro_model_load_file",
      [&]() -> sonaro_status {
        const sonaro_status status = sonaro::model_load_dispatch(path, params, out);
        if (status != SONARO_OK) {
          if (out != nullptr) free_model(*out);
          return status;
        }
        const sonaro_status roles = sonaro::check_arch_roles(*out);
        if (roles != SONARO_OK) free_model(*out);
        return roles;
      },
      [&] {
        if (out != nullptr) free_model(*out);
      });
}

// Sessions hold a plain pointer to their model and nothing here counts them, so the model must
// outlive their use. Null is accepted because delete ignores it.
SONARO_API void sonaro_model_free(sonaro_model *model) { delete model; }

// Checks the request, then leaves the building of the session to the architecture's init_context.
// The model stays the caller's; only sonaro_open passes it on to the session.
SONARO_API sonaro_status sonaro_session_init(sonaro_model *model, const sonaro_session_params *params,
                                             sonaro_session **out) {
  return guard_status(
      "sonaro_session_init",
      [&]() -> sonaro_status {
        if (out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
        *out = nullptr;
        if (model == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
        if ((model->roles & SONARO_ROLE_ASR) == 0) return SONARO_ERR_ROLE;
        // A null params is replaced by the defaults, which then go through the same checks as a
        // caller's record.
        sonaro_session_params defaults;
        sonaro_session_params_default(&defaults);
        const sonaro_session_params *p = params != nullptr ? params : &defaults;
        if (p->struct_size < 16) return SONARO_ERR_STRUCT_SIZE;
        // The cast turns a negative kv_type into a large number, so one comparison covers both
        // ends: -1 becomes 4294967295 and is refused, while 0 to 2 pass.
        if (p->n_threads < 0 || static_cast<uint32_t>(p->kv_type) > 2) return SONARO_ERR_INVALID_ARGUMENT;
        // n_ctx is looked at only if the record is long enough to hold it: a record of 16 bytes is
        // accepted and its n_ctx is not read. The hook receives this same record, not a completed
        // copy, so it has to respect struct_size too.
        if (p->struct_size >= 20 && p->n_ctx < 0) return SONARO_ERR_INVALID_ARGUMENT;
        if (model->arch == nullptr || model->arch->init_context == nullptr) return SONARO_ERR_NOT_IMPLEMENTED;
        const sonaro_status status = model->arch->init_context(model, p, out);
        // A hook may fail after it has stored a partly built session. That session is released
        // through discard_session, and the caller sees null.
        if (status != SONARO_OK && *out != nullptr) {
          sonaro::discard_session(*out);
          *out = nullptr;
        }
        return status;
      },
      [&] {
        if (out != nullptr) {
          sonaro::discard_session(*out);
          *out = nullptr;
        }
      });
}

// Loads a model and makes a session on it in one call. The model variable lives outside both
// lambdas so that the cleanup can reach it wherever the work stopped.
SONARO_API sonaro_status sonaro_open(const char *path, const sonaro_model_load_params *load_params,
                                     const sonaro_session_params *session_params, sonaro_session **out) {
  sonaro_model *model = nullptr;
  return guard_status(
      "sonaro_open",
      [&]() -> sonaro_status {
        if (out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
        *out = nullptr;
        sonaro_status status = sonaro_model_load_file(path, load_params, &model);
        if (status != SONARO_OK) return status;
        // A failed init has already cleared *out, so only the model is left to free. Ownership
        // moves to the session by owns_model once both steps have succeeded; until then this
        // function must free the model.
        status = sonaro_session_init(model, session_params, out);
        if (status != SONARO_OK) {
          free_model(model);
          return status;
        }
        (*out)->owns_model = true;
        return SONARO_OK;
      },
      [&] {
        // The session goes first because it points at the model.
        if (out != nullptr && *out != nullptr) {
          sonaro::discard_session(*out);
          *out = nullptr;
        }
        free_model(model);
      });
}

// Works for sessions from sonaro_session_init and from sonaro_open; owns_model tells them apart.
// The model pointer is read before the delete, as the session's fields are gone afterwards, and
// the model is freed last, in a guarded step of its own.
SONARO_API void sonaro_session_free(sonaro_session *session) {
  if (session == nullptr) return;
  sonaro_model *owned = nullptr;
  guard_teardown("sonaro_session_free", [&] {
    owned = session->owns_model ? session->model : nullptr;
    delete session;
  });
  guard_teardown("sonaro_session_free", [&] { sonaro_model_free(owned); });
}

SONARO_API void sonaro_close(sonaro_session *session) { sonaro_session_free(session); }

SONARO_API sonaro_status sonaro_langid_session_init(sonaro_model *model, const sonaro_langid_session_params *params,
                                                    sonaro_langid_session **out) {
  return init_role_session("sonaro_langid_session_init", model, params, out, SONARO_ROLE_LANGID,
                           &sonaro::ArchOps::langid_ops);
}

SONARO_API sonaro_status sonaro_diarize_session_init(sonaro_model *model,
                                                     const sonaro_diarize_session_params *params,
                                                     sonaro_diarize_session **out) {
  return init_role_session("sonaro_diarize_session_init", model, params, out, SONARO_ROLE_DIARIZE,
                           &sonaro::ArchOps::diarize_ops);
}

// Only the session is deleted here and in the next function; the model remains with whoever loaded
// it.
SONARO_API void sonaro_langid_session_free(sonaro_langid_session *session) { delete session; }
SONARO_API void sonaro_diarize_session_free(sonaro_diarize_session *session) { delete session; }

SONARO_API void sonaro_set_abort_callback(sonaro_session *session, sonaro_abort_callback callback, void *user_data) {
  set_abort(session, callback, user_data);
}
SONARO_API void sonaro_langid_set_abort_callback(sonaro_langid_session *session, sonaro_abort_callback callback,
                                                 void *user_data) {
  set_abort(session, callback, user_data);
}
SONARO_API void sonaro_diarize_set_abort_callback(sonaro_diarize_session *session, sonaro_abort_callback callback,
                                                  void *user_data) {
  set_abort(session, callback, user_data);
}

// The result is borrowed. For a session made by sonaro_open the model is freed together with the
// session, so it must not be passed to sonaro_model_free.
SONARO_API sonaro_model *sonaro_get_model(const sonaro_session *session) {
  return session != nullptr ? session->model : nullptr;
}

SONARO_API sonaro_status sonaro_session_get_limits(const sonaro_session *session, sonaro_session_limits *limits) {
  if (session == nullptr || limits == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (limits->struct_size < 32) return SONARO_ERR_STRUCT_SIZE;
  // The values are gathered in a local record and stored once at the end, so an early error return
  // leaves the caller's record as it was.
  sonaro_session_limits local = sonaro::api::blank_out_record(*limits);
  const sonaro_model *model = session->model;
  if (model != nullptr && model->limits.has_decoder_context && model->limits.max_n_ctx > 0) {
    const sonaro::ContextLimits &l = model->limits;
    // The session can lower the model's context but not raise it: with a maximum of 4096, a
    // session n_ctx of 2048 gives 2048, while 0 or 8192 gives 4096.
    const int32_t ctx = (session->n_ctx > 0 && session->n_ctx <= l.max_n_ctx) ? session->n_ctx : l.max_n_ctx;
    local.n_ctx = static_cast<uint32_t>(ctx);
    if (l.audio_limit_fixed) {
      local.max_audio_ms = model->caps.max_audio_ms;
    } else {
      // Audio gets the positions left after the prompt and output reserves, cut down to whole
      // groups. With ctx 2048, reserves of 40 and 200 and groups of 3, 1808 are free and 1806
      // usable; at 80 ms a frame that is 144480 ms. Reserves larger than the context give 0.
      int64_t free_positions = int64_t{ctx} - int64_t{l.prompt_tokens_reserved} - int64_t{l.output_tokens_reserved};
      if (l.audio_token_group > 1 && free_positions > 0) free_positions -= free_positions % l.audio_token_group;
      local.max_audio_ms =
          (free_positions > 0 && l.frame_ms > 0) ? static_cast<int64_t>(static_cast<double>(free_positions) * l.frame_ms)
                                                  : 0;
    }
    // Four bytes an element for F32 and two for any other type: 2048 positions of 1000 elements
    // take 4096000 bytes when not F32. The multiplication is started in 64 bits so that it does
    // not overflow an int32_t.
    local.kv_bytes = int64_t{ctx} * l.kv_elements_per_token * (session->kv_type == SONARO_KV_F32 ? 4 : 2);
  } else if (model != nullptr) {
    // Without a usable decoder context only the audio limit is known; n_ctx and kv_bytes keep what
    // the blank record gave them.
    local.max_audio_ms = model->caps.max_audio_ms;
  }
  sonaro::api::store_out_record(limits, local);
  return SONARO_OK;
}

SONARO_API sonaro_status sonaro_model_get_capabilities(const sonaro_model *model, sonaro_capabilities *caps) {
  if (model == nullptr || caps == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (caps->struct_size < 31) return SONARO_ERR_STRUCT_SIZE;
  if ((model->roles & SONARO_ROLE_ASR) == 0) return SONARO_ERR_ROLE;
  sonaro_capabilities local = model->caps;
  // The copied record carries the model's own struct_size, so the caller's is put back before
  // storing.
  local.struct_size = caps->struct_size;
  sonaro::api::store_out_record(caps, local);
  return SONARO_OK;
}

SONARO_API uint32_t sonaro_model_roles(const sonaro_model *model) { return model != nullptr ? model->roles : 0; }

SONARO_API bool sonaro_model_supports(const sonaro_model *model, uint32_t feature) {
  // `feature` is a bit number. The bound is tested before the shift, because shifting a 64-bit
  // value by 64 or more is undefined.
  return model != nullptr && feature <= 63 && ((model->features >> feature) & 1u) != 0;
}

SONARO_API const char *sonaro_model_arch(const sonaro_model *model) {
  return (model != nullptr && model->arch != nullptr && model->arch->name != nullptr) ? model->arch->name : "";
}

// The text belongs to the model, so the pointer must not be used after the model is freed. The
// same holds for the backend name below.
SONARO_API const char *sonaro_model_variant(const sonaro_model *model) {
  return model != nullptr ? model->variant.c_str() : "";
}

SONARO_API const char *sonaro_model_backend_name(const sonaro_model *model) {
  return model != nullptr ? model->backend_name.c_str() : "";
}

SONARO_API sonaro_device *sonaro_model_device(const sonaro_model *model) {
  return guard_value<sonaro_device *>("sonaro_model_device", nullptr, [&]() -> sonaro_device * {
    if (model == nullptr || model->backend == nullptr) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(model->backend);
    // A device that is not registered is reported as null instead of being handed out.
    return sonaro::device_registered(dev) ? sonaro::to_sonaro_device(dev) : nullptr;
  });
}

SONARO_API const char *sonaro_model_meta_get(const sonaro_model *model, const char *key) {
  if (model == nullptr || key == nullptr) return "";
  const auto it = model->metadata.find(key);
  // A missing key and a key with an empty value both give "", so a caller cannot tell them apart
  // here.
  return it != model->metadata.end() ? it->second.c_str() : "";
}

}  // extern "C"
