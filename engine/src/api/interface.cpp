// Version texts, status texts, the record-size table, extension checks and the
// initialisers of every record.

#include <cstring>

#include "api/records.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "sonaro.h"

namespace {

// Indexed directly by status value, so each text must stand at the position of its code: 7 gives
// "out of memory" and 14 the struct_size text. A new status needs its text at its own index, not
// merely somewhere in the list.
const char *const kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};
// Catches a text added or dropped without updating the count; two swapped texts would still
// compile.
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == 22);

// Full size of each record kind, in kind order (see the kind names in sonaro.h).
constexpr uint64_t kRecordSizes[SONARO_ABI_KIND_COUNT] = {
    32, 24, 104, 24, 56, 24, 56, 48, 48, 48, 64, 32, 16, 64, 32,
    24, 16, 16, 16, 24, 16, 24, 16, 40, 16, 16, 40, 32, 24,
};

// Each named kind publishes the full size of its record.
static_assert(kRecordSizes[SONARO_ABI_MODEL_LOAD_PARAMS] == sizeof(sonaro_model_load_params));
// These checks tie the hand-written sizes to the real layouts: growing a record without changing
// its table entry stops the build, rather than telling callers a stale size.
static_assert(kRecordSizes[SONARO_ABI_SESSION_PARAMS] == sizeof(sonaro_session_params));
static_assert(kRecordSizes[SONARO_ABI_RUN_PARAMS] == sizeof(sonaro_run_params));
static_assert(kRecordSizes[SONARO_ABI_TIMINGS] == sizeof(sonaro_timings));
static_assert(kRecordSizes[SONARO_ABI_CAPABILITIES] == sizeof(sonaro_capabilities));
static_assert(kRecordSizes[SONARO_ABI_STREAM_PARAMS] == sizeof(sonaro_stream_params));
static_assert(kRecordSizes[SONARO_ABI_SEGMENT] == sizeof(sonaro_segment));
static_assert(kRecordSizes[SONARO_ABI_WORD] == sizeof(sonaro_word));
static_assert(kRecordSizes[SONARO_ABI_TOKEN] == sizeof(sonaro_token));
static_assert(kRecordSizes[SONARO_ABI_STREAM_UPDATE] == sizeof(sonaro_stream_update));
static_assert(kRecordSizes[SONARO_ABI_STREAM_TRANSCRIPT] == sizeof(sonaro_stream_transcript));
static_assert(kRecordSizes[SONARO_ABI_SPEAKER_SEGMENT] == sizeof(sonaro_speaker_segment));
static_assert(kRecordSizes[SONARO_ABI_LANGID_SESSION_PARAMS] == sizeof(sonaro_langid_session_params));
static_assert(kRecordSizes[SONARO_ABI_DEVICE_INFO] == sizeof(sonaro_device_info));
static_assert(kRecordSizes[SONARO_ABI_SESSION_LIMITS] == sizeof(sonaro_session_limits));
static_assert(kRecordSizes[SONARO_ABI_LANGID_PARAMS] == sizeof(sonaro_langid_params));
static_assert(kRecordSizes[SONARO_ABI_LANGID_RESULT] == sizeof(sonaro_langid_result));
static_assert(kRecordSizes[SONARO_ABI_DIARIZE_SESSION_PARAMS] == sizeof(sonaro_diarize_session_params));
static_assert(kRecordSizes[SONARO_ABI_DIARIZE_PARAMS] == sizeof(sonaro_diarize_params));
static_assert(kRecordSizes[SONARO_ABI_LANGID_INFO] == sizeof(sonaro_langid_info));
static_assert(kRecordSizes[SONARO_ABI_DIARIZE_INFO] == sizeof(sonaro_diarize_info));
static_assert(kRecordSizes[SONARO_ABI_BACKEND_INIT_PARAMS] == sizeof(sonaro_backend_init_params));
// The bare header is a kind of its own; its size is also the smallest struct_size that
// read_ext_header accepts.
static_assert(kRecordSizes[SONARO_ABI_EXT_HEADER] == sizeof(sonaro_ext_header));
static_assert(kRecordSizes[SONARO_ABI_LANGID_ENTRY] == sizeof(sonaro_langid_entry));
static_assert(kRecordSizes[SONARO_ABI_PARAKEET_BUFFERED_PARAMS] == sizeof(sonaro_parakeet_buffered_params));
static_assert(kRecordSizes[SONARO_ABI_SORTFORMER_PARAMS] == sizeof(sonaro_sortformer_params));

// Zeroes the record and sets its struct_size to the full size.
template <class Rec>
Rec *clear_record(Rec *p) {
  // Handing null back lets an initialiser with non-zero defaults stop before it writes through the
  // pointer.
  if (p == nullptr) return nullptr;
  // Writes the full record without looking at any size the caller may have set, so the caller must
  // provide storage for all of it.
  std::memset(static_cast<void *>(p), 0, sizeof *p);
  // Must follow the memset, which would otherwise wipe the size back to zero.
  p->struct_size = sizeof *p;
  return p;
}

// The same for extension records, which also carry their tag.
template <class Ext>
Ext *clear_ext(Ext *p, uint32_t tag) {
  if (p == nullptr) return nullptr;
  std::memset(static_cast<void *>(p), 0, sizeof *p);
  // The size covers the whole extension, not just its header, so that sonaro_ext_check can compare
  // it with the minimum a reader needs.
  p->header.struct_size = sizeof *p;
  p->header.tag = tag;
  return p;
}

// Reads an extension's header without reading past a struct_size below 16; false then.
bool read_ext_header(const void *ext, sonaro_ext_header &header) {
  // Only the size field is read at first, because nothing yet shows that the bytes after it belong
  // to the caller. Copying with memcpy also avoids any demand on the pointer's alignment.
  std::memcpy(&header.struct_size, ext, sizeof header.struct_size);
  // With a struct_size of 12 the function stops here and leaves the tag unset, so callers must not
  // use the header after false; 16 is enough to go on.
  if (header.struct_size < sizeof header) return false;
  std::memcpy(&header, ext, sizeof header);
  return true;
}

}  // namespace

namespace sonaro::api {

// The size is settled before the tag, since the tag can only be read once the header is known to
// be complete. With no extension the model is not looked at, so a null model passes; with one, a
// null model counts as not accepting the tag.
sonaro_status check_entry_extension(const sonaro_model *model, int32_t context, const void *ext) {
  if (ext == nullptr) return SONARO_OK;
  sonaro_ext_header header;
  if (!read_ext_header(ext, header)) return SONARO_ERR_STRUCT_SIZE;
  if (!sonaro_model_accepts_ext(model, context, header.tag)) return SONARO_ERR_INVALID_ARGUMENT;
  return SONARO_OK;
}

}  // namespace sonaro::api

extern "C" {

SONARO_API const char *sonaro_version(void) { return "0.4.1"; }

SONARO_API const char *sonaro_version_commit(void) { return "unknown"; }

SONARO_API const char *sonaro_status_string(sonaro_status status) {
  // Valid indexes run from 0 to 21, so -1 and 22 both give the fallback text. The result is a
  // string literal in either case: never null, and not to be freed by the caller.
  if (status < 0 || status >= static_cast<sonaro_status>(sizeof kStatusTexts / sizeof kStatusTexts[0]))
    return "unknown status";
  return kStatusTexts[status];
}

SONARO_API uint64_t sonaro_abi_struct_size(uint32_t kind) {
  // Kinds count from 0, so kind 0 gives 32. Zero marks an unknown kind and cannot be mistaken for
  // the size of a record.
  return kind < SONARO_ABI_KIND_COUNT ? kRecordSizes[kind] : 0;
}

SONARO_API uint64_t sonaro_abi_struct_align(uint32_t kind) {
  // One constant answers for every known kind, so a record with an alignment other than 8 would
  // need its own answer here.
  return kind < SONARO_ABI_KIND_COUNT ? 8 : 0;
}

// An absent extension passes, which keeps extensions optional. The tag is compared before the
// minimum size, so a record of the wrong type is reported as an invalid argument even when it is
// also too short.
SONARO_API sonaro_status sonaro_ext_check(const void *ext, uint32_t tag, uint64_t min_size) {
  if (ext == nullptr) return SONARO_OK;
  sonaro_ext_header header;
  if (!read_ext_header(ext, header)) return SONARO_ERR_STRUCT_SIZE;
  if (header.tag != tag) return SONARO_ERR_INVALID_ARGUMENT;
  // With a min_size of 40, a matching record of 24 bytes fails and one of 48 passes; extra bytes
  // at the end are no error.
  if (header.struct_size < min_size) return SONARO_ERR_STRUCT_SIZE;
  return SONARO_OK;
}

SONARO_API bool sonaro_model_accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag) {
  // The tests run left to right, each guarding the dereference in the next. An architecture that
  // leaves the accepts_ext hook null accepts no extension at all.
  if (model == nullptr || model->arch == nullptr || model->arch->accepts_ext == nullptr) return false;
  return model->arch->accepts_ext(model, context, tag);
}

// For this and the other one-line initialisers, zero is the default of every field except
// struct_size, and a null record is ignored.
SONARO_API void sonaro_model_load_params_default(sonaro_model_load_params *p) { clear_record(p); }

SONARO_API void sonaro_session_params_default(sonaro_session_params *p) { clear_record(p); }

SONARO_API void sonaro_run_params_default(sonaro_run_params *p) {
  // Clearing comes first, because it would erase the non-zero defaults set below. When copy_params
  // is given such an initialiser, fields beyond the caller's struct_size keep these values: a
  // caller declaring 40 bytes overrides the first 40 and inherits the rest.
  if (clear_record(p) == nullptr) return;
  p->timestamps = SONARO_TIMESTAMPS_AUTO;
  p->speculative_tokens = -1;
}

SONARO_API void sonaro_capabilities_default(sonaro_capabilities *p) { clear_record(p); }
SONARO_API void sonaro_segment_default(sonaro_segment *p) { clear_record(p); }
SONARO_API void sonaro_word_default(sonaro_word *p) { clear_record(p); }
SONARO_API void sonaro_token_default(sonaro_token *p) { clear_record(p); }
SONARO_API void sonaro_speaker_segment_default(sonaro_speaker_segment *p) { clear_record(p); }
SONARO_API void sonaro_timings_default(sonaro_timings *p) { clear_record(p); }
SONARO_API void sonaro_session_limits_default(sonaro_session_limits *p) { clear_record(p); }
SONARO_API void sonaro_stream_params_default(sonaro_stream_params *p) { clear_record(p); }
SONARO_API void sonaro_stream_update_default(sonaro_stream_update *p) { clear_record(p); }
SONARO_API void sonaro_stream_transcript_default(sonaro_stream_transcript *p) { clear_record(p); }
SONARO_API void sonaro_langid_session_params_default(sonaro_langid_session_params *p) { clear_record(p); }
SONARO_API void sonaro_langid_params_default(sonaro_langid_params *p) { clear_record(p); }

SONARO_API void sonaro_langid_info_default(sonaro_langid_info *p) {
  if (clear_record(p) == nullptr) return;
  // Together these describe audio of 0.5 to 30 seconds, which at 16000 samples per second is 8000
  // to 480000 samples.
  p->sample_rate = 16000;
  p->min_audio_ms = 500;
  p->max_audio_ms = 30000;
}

SONARO_API void sonaro_langid_result_default(sonaro_langid_result *p) { clear_record(p); }
SONARO_API void sonaro_langid_entry_default(sonaro_langid_entry *p) { clear_record(p); }
SONARO_API void sonaro_diarize_session_params_default(sonaro_diarize_session_params *p) { clear_record(p); }
SONARO_API void sonaro_diarize_params_default(sonaro_diarize_params *p) { clear_record(p); }

SONARO_API void sonaro_diarize_info_default(sonaro_diarize_info *p) {
  if (clear_record(p) == nullptr) return;
  // The one field here whose default is not zero.
  p->sample_rate = 16000;
}

SONARO_API void sonaro_whisper_decode_info_default(sonaro_whisper_decode_info *p) { clear_record(p); }

SONARO_API void sonaro_backend_init_params_default(sonaro_backend_init_params *p) {
  if (clear_record(p) == nullptr) return;
  // All 32 bits are set, so a caller narrows the mask by clearing bits; zeroing alone would have
  // left none set.
  p->allowed_mask = 0xFFFFFFFFu;
}

SONARO_API void sonaro_device_info_default(sonaro_device_info *p) { clear_record(p); }

SONARO_API void sonaro_whisper_run_ext_default(sonaro_whisper_run_ext *p) {
  // The tag is written together with the size, so a freshly initialised record already satisfies
  // sonaro_ext_check for its own tag.
  if (clear_ext(p, SONARO_EXT_TAG_WHISPER_RUN) == nullptr) return;
  p->max_prompt_tokens = 223;
  p->temperature_increment = 0.2f;
  p->compression_ratio_threshold = 2.4f;
  p->logprob_threshold = -1.0f;
  p->no_speech_threshold = 0.6f;
  p->max_initial_timestamp = 1.0f;
}

SONARO_API void sonaro_voxtral_realtime_params_default(sonaro_voxtral_realtime_params *p) {
  if (clear_ext(p, SONARO_EXT_TAG_VOXTRAL_REALTIME) == nullptr) return;
  // Here and in the streaming and buffered records below, -1 replaces the cleared value, so an
  // untouched field can be told from an explicit 0.
  p->num_delay_tokens = -1;
  p->step_ms = -1;
}

SONARO_API void sonaro_moonshine_streaming_params_default(sonaro_moonshine_streaming_params *p) {
  if (clear_ext(p, SONARO_EXT_TAG_MOONSHINE_STREAMING) == nullptr) return;
  p->decode_interval_ms = -1;
}

SONARO_API void sonaro_parakeet_stream_params_default(sonaro_parakeet_stream_params *p) {
  if (clear_ext(p, SONARO_EXT_TAG_PARAKEET_STREAM) == nullptr) return;
  p->att_context_right = -1;
}

SONARO_API void sonaro_parakeet_buffered_params_default(sonaro_parakeet_buffered_params *p) {
  if (clear_ext(p, SONARO_EXT_TAG_PARAKEET_BUFFERED) == nullptr) return;
  // The three spans are set separately, so a caller may override one and leave the others at -1.
  p->left_ms = -1;
  p->chunk_ms = -1;
  p->right_ms = -1;
}

SONARO_API void sonaro_sortformer_params_default(sonaro_sortformer_params *p) {
  // No field beyond the header has a non-zero default, so the null result needs no check.
  clear_ext(p, SONARO_EXT_TAG_SORTFORMER);
}

}  // extern "C"
