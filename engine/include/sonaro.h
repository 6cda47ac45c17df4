/*
 * sonaro: the speech engine's C interface.
 *
 * Conventions shared by every function below:
 * - Handles are opaque pointers; the engine allocates and frees what they point to.
 * - Every record that crosses the interface is owned by the caller and begins with
 *   `struct_size`, the number of bytes of the caller's version of the record. Fill it
 *   with the record's initialiser (`..._default`) before use. A record smaller than its
 *   minimum size is refused with SONARO_ERR_STRUCT_SIZE. Fields beyond a shorter caller's
 *   record take their defaults; output records are written up to
 *   min(struct_size, full size) bytes, so bytes beyond that stay untouched.
 * - Texts are NUL-terminated UTF-8. Texts handed out belong to the model or session
 *   they came from; text accessors never return null (the empty text means no value).
 * - No exception or other unwinding leaves an interface function: failures come back
 *   as a status code, and the log (sonaro_log_set) says more.
 * - A model may serve several sessions; a session is used by one thread at a time.
 *
 * The layouts below assume a 64-bit target (8-byte pointers, little-endian); every
 * record's size and field offsets are checked at compile time at the end of this file.
 */
#ifndef SONARO_H
#define SONARO_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SONARO_BUILDING) && defined(_WIN32)
#define SONARO_API __declspec(dllexport) /* sonaro.dll exports these and nothing else */
#elif defined(SONARO_BUILDING)
#define SONARO_API __attribute__((visibility("default")))
#else
#define SONARO_API
#endif

/* ======================================================================== */
/* Handles                                                                  */
/* ======================================================================== */

typedef struct sonaro_model sonaro_model;                   /* a loaded model */
typedef struct sonaro_session sonaro_session;               /* speech recognition */
typedef struct sonaro_langid_session sonaro_langid_session; /* language identification */
typedef struct sonaro_diarize_session sonaro_diarize_session; /* speaker diarization */
/* A compute device registered for the whole process; never freed by the caller. */
typedef struct sonaro_device sonaro_device;

/* Token identifiers of a model's vocabulary. */
typedef int32_t sonaro_token_id;

/* ======================================================================== */
/* Status codes                                                             */
/* ======================================================================== */

typedef int32_t sonaro_status;

enum {
  SONARO_OK = 0,
  SONARO_ERR_INVALID_ARGUMENT = 1,
  SONARO_ERR_NOT_IMPLEMENTED = 2,
  SONARO_ERR_FILE_NOT_FOUND = 3,
  SONARO_ERR_GGUF_LOAD = 4,
  SONARO_ERR_UNSUPPORTED_ARCH = 5,
  SONARO_ERR_UNSUPPORTED_VARIANT = 6,
  SONARO_ERR_OUT_OF_MEMORY = 7,
  SONARO_ERR_BACKEND = 8,
  SONARO_ERR_SAMPLE_RATE = 9,
  SONARO_ERR_UNSUPPORTED_LANGUAGE = 10,
  SONARO_ERR_UNSUPPORTED_TASK = 11,
  SONARO_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  SONARO_ERR_ABORTED = 13,
  SONARO_ERR_STRUCT_SIZE = 14,
  SONARO_ERR_NO_PNC_CONTROL = 15, /* reserved; never returned */
  SONARO_ERR_NO_ITN_CONTROL = 16, /* reserved; never returned */
  SONARO_ERR_AUDIO_TOO_LONG = 17,
  SONARO_ERR_OUTPUT_TRUNCATED = 18,
  SONARO_ERR_OUTPUT_REPETITION = 19,
  SONARO_ERR_ROLE = 20,
  SONARO_ERR_AUDIO_TOO_SHORT = 21
};

/* After SONARO_ERR_ABORTED, SONARO_ERR_OUTPUT_TRUNCATED and SONARO_ERR_OUTPUT_REPETITION
 * the partial result of the run stays readable. */

/* ======================================================================== */
/* Enumerations carried by records                                          */
/* ======================================================================== */

/* Model roles (32-bit mask; bits above 15 are invalid). */
enum {
  SONARO_ROLE_ASR = 1,
  SONARO_ROLE_DIARIZE = 2,
  SONARO_ROLE_LANGID = 4,
  SONARO_ROLE_VAD = 8
};

/* Model feature bits: bit numbers in the 64-bit feature mask. Bits 0 to 3 are set by
 * some architectures and only reported. */
enum {
  SONARO_FEATURE_PNC = 4,
  SONARO_FEATURE_ITN = 5,
  SONARO_FEATURE_DIARIZATION = 6,
  SONARO_FEATURE_VOCABULARY = 7,
  SONARO_FEATURE_CONTEXT_PROMPT = 8,
  SONARO_FEATURE_INSTRUCT = 9,
  SONARO_FEATURE_TRANSCRIPT_PREFIX = 10
};

/* Task of a run. */
enum {
  SONARO_TASK_TRANSCRIBE = 0,
  SONARO_TASK_TRANSLATE = 1,
  SONARO_TASK_INSTRUCT = 2
};

/* Timestamp granularity (of a run request, and the finest a model produces). */
enum {
  SONARO_TIMESTAMPS_NONE = 0,
  SONARO_TIMESTAMPS_AUTO = 1,
  SONARO_TIMESTAMPS_SEGMENT = 2,
  SONARO_TIMESTAMPS_WORD = 3,
  SONARO_TIMESTAMPS_TOKEN = 4
};

/* The pnc, itn and diarize requests of a run. */
enum {
  SONARO_REQUEST_DEFAULT = 0,
  SONARO_REQUEST_OFF = 1,
  SONARO_REQUEST_ON = 2
};

/* Backend request of a model load. */
enum {
  SONARO_BACKEND_AUTO = 0,
  SONARO_BACKEND_CPU = 1,
  SONARO_BACKEND_METAL = 2,
  SONARO_BACKEND_VULKAN = 3,
  SONARO_BACKEND_CPU_ACCEL = 4,
  SONARO_BACKEND_CUDA = 5,
  SONARO_BACKEND_ROCM = 6
};
typedef int32_t sonaro_backend_request;

/* Where an extension record is used. */
enum {
  SONARO_EXT_RUN = 0,
  SONARO_EXT_STREAM = 1,
  SONARO_EXT_DIARIZE = 2
};

/* Stream state. */
enum {
  SONARO_STREAM_IDLE = 0,
  SONARO_STREAM_STREAMING = 1,
  SONARO_STREAM_FINALIZED = 2,
  SONARO_STREAM_FAILED = 3
};

/* Key/value cache type of a session. */
enum {
  SONARO_KV_DEFAULT = 0,
  SONARO_KV_F32 = 1,
  SONARO_KV_F16 = 2
};

/* ======================================================================== */
/* Log sink                                                                 */
/* ======================================================================== */

/* Log levels. The engine itself logs at 1 to 4; 5 continues a previous ggml line and
 * 0 is a ggml line without a level. */
enum {
  SONARO_LOG_NONE = 0,
  SONARO_LOG_INFO = 1,
  SONARO_LOG_WARN = 2,
  SONARO_LOG_ERROR = 3,
  SONARO_LOG_DEBUG = 4,
  SONARO_LOG_CONT = 5
};

/* One line without its trailing newline; `text` is valid only during the call. The
 * callback may be called from several threads at once and must not throw. */
typedef void (*sonaro_log_callback)(int level, const char *text, void *user_data);

/* Installs the callback for the engine's and ggml's log lines. Until the first call the
 * engine writes its lines to standard error; a null callback silences both. */
SONARO_API void sonaro_log_set(sonaro_log_callback callback, void *user_data);

/* ======================================================================== */
/* Version, status texts, record sizes                                      */
/* ======================================================================== */

SONARO_API const char *sonaro_version(void);        /* "0.4.1" */
SONARO_API const char *sonaro_version_commit(void); /* build identification */
/* The fixed text of a status; "unknown status" for any other value. */
SONARO_API const char *sonaro_status_string(sonaro_status status);

/* Record kinds of sonaro_abi_struct_size / sonaro_abi_struct_align. A binding checks
 * its own declarations against the engine it runs with. Kinds 24 and 25 (16 bytes) and
 * 26 (40 bytes) name no record of this version: they are reserved and publish the
 * sizes they will have. sonaro_whisper_run_ext (80 bytes), sonaro_whisper_decode_info
 * (48) and the stream extensions of voxtral_realtime, moonshine_streaming and parakeet
 * (24) have no kind. */
enum {
  SONARO_ABI_MODEL_LOAD_PARAMS = 0,       /* 32 */
  SONARO_ABI_SESSION_PARAMS = 1,          /* 24 */
  SONARO_ABI_RUN_PARAMS = 2,              /* 104 */
  SONARO_ABI_TIMINGS = 3,                 /* 24 */
  SONARO_ABI_CAPABILITIES = 4,            /* 56 */
  SONARO_ABI_STREAM_PARAMS = 5,           /* 24 */
  SONARO_ABI_SEGMENT = 6,                 /* 56 */
  SONARO_ABI_WORD = 7,                    /* 48 */
  SONARO_ABI_TOKEN = 8,                   /* 48 */
  SONARO_ABI_STREAM_UPDATE = 9,           /* 48 */
  SONARO_ABI_STREAM_TRANSCRIPT = 10,      /* 64 */
  SONARO_ABI_SPEAKER_SEGMENT = 11,        /* 32 */
  SONARO_ABI_LANGID_SESSION_PARAMS = 12,  /* 16 */
  SONARO_ABI_DEVICE_INFO = 13,            /* 64 */
  SONARO_ABI_SESSION_LIMITS = 14,         /* 32 */
  SONARO_ABI_LANGID_PARAMS = 15,          /* 24 */
  SONARO_ABI_LANGID_RESULT = 16,          /* 16 */
  SONARO_ABI_DIARIZE_SESSION_PARAMS = 17, /* 16 */
  SONARO_ABI_DIARIZE_PARAMS = 18,         /* 16 */
  SONARO_ABI_LANGID_INFO = 19,            /* 24 */
  SONARO_ABI_DIARIZE_INFO = 20,           /* 16 */
  SONARO_ABI_BACKEND_INIT_PARAMS = 21,    /* 24 */
  SONARO_ABI_EXT_HEADER = 22,             /* 16 */
  SONARO_ABI_LANGID_ENTRY = 23,           /* 40 */
  SONARO_ABI_RESERVED_24 = 24,            /* 16 */
  SONARO_ABI_RESERVED_25 = 25,            /* 16 */
  SONARO_ABI_RESERVED_26 = 26,            /* 40 */
  SONARO_ABI_PARAKEET_BUFFERED_PARAMS = 27, /* 32 */
  SONARO_ABI_SORTFORMER_PARAMS = 28,      /* 24 */
  SONARO_ABI_KIND_COUNT = 29
};

/* Full size of a record kind, or 0 for a kind above 28. */
SONARO_API uint64_t sonaro_abi_struct_size(uint32_t kind);
/* Alignment of a record kind: 8, or 0 for a kind above 28. */
SONARO_API uint64_t sonaro_abi_struct_align(uint32_t kind);

/* ======================================================================== */
/* Records                                                                  */
/* ======================================================================== */

/* Model load parameters. Full 32 bytes, minimum 24. */
typedef struct sonaro_model_load_params {
  uint64_t struct_size;
  sonaro_backend_request backend; /* SONARO_BACKEND_*; 0 = automatic */
  uint32_t pad0;
  sonaro_device *device; /* explicit device, or null to choose by `backend` */
  uint8_t no_mmap;       /* non-zero copies the weights instead of mapping the file */
  uint8_t pad1[7];
} sonaro_model_load_params;

/* Speech session parameters. Full 24 bytes, minimum 16. */
typedef struct sonaro_session_params {
  uint64_t struct_size;
  int32_t n_threads; /* 0 = the engine's default; 0 or more */
  int32_t kv_type;   /* SONARO_KV_* */
  int32_t n_ctx;     /* decoder context in positions, 0 = the model's maximum */
  uint32_t pad0;
} sonaro_session_params;

/* Run parameters. Full 104 bytes, minimum 68 (the end of speculative_tokens). */
typedef struct sonaro_run_params {
  uint64_t struct_size;
  int32_t task;       /* SONARO_TASK_* */
  int32_t timestamps; /* SONARO_TIMESTAMPS_*, default AUTO */
  int32_t pnc;        /* SONARO_REQUEST_* */
  int32_t itn;        /* SONARO_REQUEST_* */
  int32_t diarize;    /* SONARO_REQUEST_* */
  uint32_t pad0;
  const char *language;        /* null: the model decides */
  const char *target_language; /* read only for SONARO_TASK_TRANSLATE */
  uint8_t keep_special_tokens;
  uint8_t pad1[7];
  const void *ext;            /* extension record (sonaro_ext_header first), or null */
  int32_t speculative_tokens; /* default -1 */
  uint32_t pad2;
  /* version 2 */
  const char *const *vocabulary; /* n_vocabulary non-null terms */
  int32_t n_vocabulary;
  uint32_t pad3;
  const char *prompt;
  const char *transcript_prefix;
} sonaro_run_params;

/* What a model declares. Full 56 bytes, minimum 31 (up to `streaming`). */
typedef struct sonaro_capabilities {
  uint64_t struct_size;
  int32_t sample_rate; /* Hz */
  int32_t n_languages;
  const char *const *languages; /* n_languages codes, or null */
  int32_t timestamps;           /* finest SONARO_TIMESTAMPS_* kind the model produces */
  uint8_t lang_detect;
  uint8_t translate;
  uint8_t streaming;
  uint8_t pad0;
  int64_t max_audio_ms; /* longest audio accepted in one run */
  int32_t n_target_languages;
  uint32_t pad1;
  const char *const *target_languages; /* n_target_languages codes, or null */
} sonaro_capabilities;

/* One segment of a result. Full 56 bytes, minimum 48 (without speaker_id). */
typedef struct sonaro_segment {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char *text;
  int32_t speaker_id; /* version 2 */
  uint32_t pad0;
} sonaro_segment;

/* One word of a result. 48 bytes. */
typedef struct sonaro_word {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t first_token;
  int32_t n_tokens;
  int32_t seg_index;
  uint32_t pad0;
  const char *text;
} sonaro_word;

/* One token of a result. 48 bytes. */
typedef struct sonaro_token {
  uint64_t struct_size;
  sonaro_token_id id;
  float score; /* as the producing architecture sets it */
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t seg_index;
  int32_t word_index;
  const char *text; /* the token's text piece */
} sonaro_token;

/* One speaker segment. 32 bytes. */
typedef struct sonaro_speaker_segment {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t speaker_id; /* diarization numbers speakers from 1 */
  float score;        /* quiet NaN when none is computed */
} sonaro_speaker_segment;

/* Timings of the last run, in milliseconds. 24 bytes. */
typedef struct sonaro_timings {
  uint64_t struct_size;
  float load_ms;
  float mel_ms;
  float encode_ms;
  float decode_ms;
} sonaro_timings;

/* Limits of a session's decoder context. 32 bytes. */
typedef struct sonaro_session_limits {
  uint64_t struct_size;
  uint32_t n_ctx; /* effective decoder context in positions; 0 without one */
  uint32_t pad0;
  int64_t max_audio_ms; /* longest audio that fits that context */
  int64_t kv_bytes;     /* key/value cache bytes that context needs */
} sonaro_session_limits;

/* Stream parameters. Full 24 bytes, minimum 16. */
typedef struct sonaro_stream_params {
  uint64_t struct_size;
  const void *ext;          /* stream extension record, or null */
  int32_t latency_preset;   /* 0 to 2; read when struct_size >= 20 */
  int32_t stability_window; /* 0 to 32; read when struct_size >= 24 */
} sonaro_stream_params;

/* What one piece of stream audio changed. Full 48 bytes, minimum 40. */
typedef struct sonaro_stream_update {
  uint64_t struct_size;
  uint8_t changed;
  uint8_t final;
  uint8_t pad0[2];
  int32_t revision; /* transcript revision */
  int64_t received_ms;
  int64_t committed_ms;
  int64_t pending_ms;
  /* version 2 */
  uint8_t committed_changed;
  uint8_t tentative_changed;
  uint8_t pad1[6];
} sonaro_stream_update;

/* The transcript of a stream. 64 bytes. */
typedef struct sonaro_stream_transcript {
  uint64_t struct_size;
  const char *text;
  uint64_t text_len;
  const char *committed;
  uint64_t committed_len;
  const char *tentative;
  uint64_t tentative_len;
  uint64_t stable_prefix_len; /* never more than text_len */
} sonaro_stream_transcript;

/* Language-identification session parameters. Full 16 bytes, minimum 12. */
typedef struct sonaro_langid_session_params {
  uint64_t struct_size;
  int32_t n_threads; /* 0 = default; 0 or more */
  uint32_t pad0;
} sonaro_langid_session_params;

/* Language-identification run parameters. Full 24 bytes, minimum 20. */
typedef struct sonaro_langid_params {
  uint64_t struct_size;
  const char *const *allowed; /* label codes, or null for every label */
  int32_t n_allowed;          /* 0 with a null list, at least 1 otherwise */
  uint32_t pad0;
} sonaro_langid_params;

/* What a language identifier reads. 24 bytes. */
typedef struct sonaro_langid_info {
  uint64_t struct_size;
  int32_t sample_rate;  /* 16000 */
  int32_t n_labels;
  int32_t min_audio_ms; /* 500 */
  int32_t max_audio_ms; /* 30000 */
} sonaro_langid_info;

/* Summary of a language identification. 16 bytes. */
typedef struct sonaro_langid_result {
  uint64_t struct_size;
  uint32_t n_entries;
  float allowed_share;
} sonaro_langid_result;

/* One ranked label of a language identification. 40 bytes. */
typedef struct sonaro_langid_entry {
  uint64_t struct_size;
  int32_t label;
  uint32_t pad0;
  const char *code;
  const char *name;
  float probability; /* among the allowed labels */
  float logit;
} sonaro_langid_entry;

/* Diarization session parameters. Full 16 bytes, minimum 12. */
typedef struct sonaro_diarize_session_params {
  uint64_t struct_size;
  int32_t n_threads; /* 0 = default; 0 or more */
  uint32_t pad0;
} sonaro_diarize_session_params;

/* Diarization run parameters. 16 bytes. */
typedef struct sonaro_diarize_params {
  uint64_t struct_size;
  const void *ext; /* diarize extension record, or null */
} sonaro_diarize_params;

/* What a diarization model reads and distinguishes. 16 bytes. */
typedef struct sonaro_diarize_info {
  uint64_t struct_size;
  int32_t sample_rate; /* 16000 */
  int32_t n_speakers;
} sonaro_diarize_info;

/* One decoded 30-second window of a whisper run. 48 bytes. */
typedef struct sonaro_whisper_decode_info {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  float temperature;       /* of the attempt that was used */
  float compression_ratio; /* of that attempt */
  float avg_logprob;       /* of that attempt */
  float no_speech_prob;    /* 0 when not computed */
  uint8_t no_speech;       /* the window was judged silent */
  uint8_t pad0[3];
  int32_t fallbacks; /* index of the used temperature in the schedule */
} sonaro_whisper_decode_info;

/* Backend initialisation. Full 24 bytes, minimum 20. */
typedef struct sonaro_backend_init_params {
  uint64_t struct_size;
  const char *backend_dir; /* directory of backend modules, or null */
  uint32_t allowed_mask;   /* backend families, default 0xFFFFFFFF */
  uint32_t pad0;
} sonaro_backend_init_params;

/* A registered compute device. Full 64 bytes, minimum 32. */
typedef struct sonaro_device_info {
  uint64_t struct_size;
  const char *name;
  const char *description;
  const char *kind_name;
  const char *device_id; /* may be null */
  uint64_t memory_total;
  uint64_t memory_free;
  int32_t device_type; /* 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
  int32_t reserved;
} sonaro_device_info;

/* ======================================================================== */
/* Extension records                                                        */
/* ======================================================================== */

/* Every extension record begins with this header. The tag is four ASCII letters in
 * memory order ("WHRN" reads as the little-endian value 0x4E524857). */
typedef struct sonaro_ext_header {
  uint64_t struct_size; /* at least 16 */
  uint32_t tag;
  uint32_t reserved;
} sonaro_ext_header;

#define SONARO_EXT_TAG(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))
#define SONARO_EXT_TAG_WHISPER_RUN 0x4E524857u         /* "WHRN", run */
#define SONARO_EXT_TAG_VOXTRAL_REALTIME 0x54535256u    /* "VRST", stream */
#define SONARO_EXT_TAG_MOONSHINE_STREAMING 0x5453534Du /* "MSST", stream */
#define SONARO_EXT_TAG_PARAKEET_STREAM 0x54534B50u     /* "PKST", stream */
#define SONARO_EXT_TAG_PARAKEET_BUFFERED 0x53424B50u   /* "PKBS", stream */
#define SONARO_EXT_TAG_SORTFORMER 0x52444653u          /* "SFDR", diarize */

/* Whisper run extension ("WHRN"). 80 bytes. */
typedef struct sonaro_whisper_run_ext {
  sonaro_ext_header header;
  const char *initial_prompt;           /* may be null */
  const sonaro_token_id *prompt_tokens; /* used instead of initial_prompt when set */
  uint64_t n_prompt_tokens;
  int32_t prompt_condition; /* 0 first window only, 1 every window */
  uint8_t condition_on_prev_tokens;
  uint8_t pad0[3];
  int32_t max_prompt_tokens;         /* default 223 */
  float temperature;                 /* default 0.0 */
  float temperature_increment;       /* default 0.2 */
  float compression_ratio_threshold; /* default 2.4 */
  float logprob_threshold;           /* default -1.0 */
  float no_speech_threshold;         /* default 0.6 */
  uint32_t seed;                     /* default 0: a nondeterministic seed */
  float max_initial_timestamp;       /* seconds, default 1.0 */
} sonaro_whisper_run_ext;

/* voxtral_realtime stream extension ("VRST"). 24 bytes. */
typedef struct sonaro_voxtral_realtime_params {
  sonaro_ext_header header;
  int32_t num_delay_tokens; /* -1: the model's default; else 1 to 15 or 30 */
  int32_t step_ms;          /* -1: 1000; 0: every feed */
} sonaro_voxtral_realtime_params;

/* moonshine_streaming stream extension ("MSST"). 24 bytes. */
typedef struct sonaro_moonshine_streaming_params {
  sonaro_ext_header header;
  int32_t decode_interval_ms; /* -1: 240 */
  int32_t reserved;
} sonaro_moonshine_streaming_params;

/* parakeet cache-aware stream extension ("PKST"). 24 bytes. */
typedef struct sonaro_parakeet_stream_params {
  sonaro_ext_header header;
  int32_t att_context_right; /* -1: model default; 0 or more picks an entry of its menu */
  int32_t reserved;
} sonaro_parakeet_stream_params;

/* parakeet buffered stream extension ("PKBS"). 32 bytes. */
typedef struct sonaro_parakeet_buffered_params {
  sonaro_ext_header header;
  int32_t left_ms;  /* -1: model default */
  int32_t chunk_ms; /* -1: model default */
  int32_t right_ms; /* -1: model default */
  int32_t reserved;
} sonaro_parakeet_buffered_params;

/* sortformer diarization extension ("SFDR"). 24 bytes. */
typedef struct sonaro_sortformer_params {
  sonaro_ext_header header;
  int32_t latency; /* 0 the model's settings, 1 very high, 2 high, 3 low latency */
  int32_t reserved;
} sonaro_sortformer_params;

/* Checks an extension record: 0 for null; SONARO_ERR_STRUCT_SIZE when its struct_size
 * is below 16; SONARO_ERR_INVALID_ARGUMENT when its tag is not `tag`;
 * SONARO_ERR_STRUCT_SIZE when its struct_size is below `min_size`; otherwise 0. */
SONARO_API sonaro_status sonaro_ext_check(const void *ext, uint32_t tag, uint64_t min_size);

/* True only when the model's architecture accepts an extension with this tag in this
 * context (SONARO_EXT_*). */
SONARO_API bool sonaro_model_accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag);

/* ======================================================================== */
/* Initialisers: set struct_size to the full size and every other field to its     */
/* default. A null pointer is ignored.                                      */
/* ======================================================================== */

SONARO_API void sonaro_model_load_params_default(sonaro_model_load_params *p);
SONARO_API void sonaro_session_params_default(sonaro_session_params *p);
SONARO_API void sonaro_run_params_default(sonaro_run_params *p);
SONARO_API void sonaro_capabilities_default(sonaro_capabilities *p);
SONARO_API void sonaro_segment_default(sonaro_segment *p);
SONARO_API void sonaro_word_default(sonaro_word *p);
SONARO_API void sonaro_token_default(sonaro_token *p);
SONARO_API void sonaro_speaker_segment_default(sonaro_speaker_segment *p);
SONARO_API void sonaro_timings_default(sonaro_timings *p);
SONARO_API void sonaro_session_limits_default(sonaro_session_limits *p);
SONARO_API void sonaro_stream_params_default(sonaro_stream_params *p);
SONARO_API void sonaro_stream_update_default(sonaro_stream_update *p);
SONARO_API void sonaro_stream_transcript_default(sonaro_stream_transcript *p);
SONARO_API void sonaro_langid_session_params_default(sonaro_langid_session_params *p);
SONARO_API void sonaro_langid_params_default(sonaro_langid_params *p);
SONARO_API void sonaro_langid_info_default(sonaro_langid_info *p);
SONARO_API void sonaro_langid_result_default(sonaro_langid_result *p);
SONARO_API void sonaro_langid_entry_default(sonaro_langid_entry *p);
SONARO_API void sonaro_diarize_session_params_default(sonaro_diarize_session_params *p);
SONARO_API void sonaro_diarize_params_default(sonaro_diarize_params *p);
SONARO_API void sonaro_diarize_info_default(sonaro_diarize_info *p);
SONARO_API void sonaro_whisper_decode_info_default(sonaro_whisper_decode_info *p);
SONARO_API void sonaro_backend_init_params_default(sonaro_backend_init_params *p);
SONARO_API void sonaro_device_info_default(sonaro_device_info *p);
SONARO_API void sonaro_whisper_run_ext_default(sonaro_whisper_run_ext *p);
SONARO_API void sonaro_voxtral_realtime_params_default(sonaro_voxtral_realtime_params *p);
SONARO_API void sonaro_moonshine_streaming_params_default(sonaro_moonshine_streaming_params *p);
SONARO_API void sonaro_parakeet_stream_params_default(sonaro_parakeet_stream_params *p);
SONARO_API void sonaro_parakeet_buffered_params_default(sonaro_parakeet_buffered_params *p);
SONARO_API void sonaro_sortformer_params_default(sonaro_sortformer_params *p);

/* ======================================================================== */
/* Sessions: abort callback type                                            */
/* ======================================================================== */

/* Asked by the architectures during a run; true stops the run with SONARO_ERR_ABORTED. */
typedef bool (*sonaro_abort_callback)(void *user_data);

/* ======================================================================== */
/* Compute backends and devices                                             */
/* ======================================================================== */

/* Backend families of the allowed-backend mask. The cpu family is always allowed. */
#define SONARO_BACKEND_FAMILY_CPU 0x1u
#define SONARO_BACKEND_FAMILY_METAL 0x2u
#define SONARO_BACKEND_FAMILY_VULKAN 0x4u
#define SONARO_BACKEND_FAMILY_CUDA 0x8u
#define SONARO_BACKEND_FAMILY_ROCM 0x10u
#define SONARO_BACKEND_FAMILY_OTHER 0x80000000u
#define SONARO_BACKEND_FAMILY_ALL 0xFFFFFFFFu

/* Once per process: initialises ggml's timer. The built-in CPU backend needs nothing
 * more. Always 0. */
SONARO_API sonaro_status sonaro_init_backends_default(void);
/* Loads the backend modules of a directory (once per directory), family by family
 * under the allowed-backend mask; nothing else is searched. */
SONARO_API sonaro_status sonaro_init_backends(const char *dir);
/* Sets the caller's mask of backend families (before the first registration decision
 * fixes it) and optionally scans a directory. Null means the defaults. */
SONARO_API sonaro_status sonaro_init_backends_ex(const sonaro_backend_init_params *params);
/* The effective mask: SONARO_BACKENDS AND the caller's mask, OR the cpu family. */
SONARO_API uint32_t sonaro_allowed_backends(void);
/* Whether a device serving the request (sonaro_backend_request) is registered. */
SONARO_API bool sonaro_backend_available(int32_t request);
SONARO_API int32_t sonaro_device_count(void);
/* Null for an index outside 0 .. count - 1. */
SONARO_API sonaro_device *sonaro_device_get(int32_t index);
SONARO_API sonaro_status sonaro_device_get_info(const sonaro_device *device, sonaro_device_info *info);

/* ======================================================================== */
/* Models and sessions                                                      */
/* ======================================================================== */

/* Loads a model file (GGUF, or one of the two older formats); on success *out holds
 * a model the caller frees with sonaro_model_free, else it is null. */
SONARO_API sonaro_status sonaro_model_load_file(const char *path, const sonaro_model_load_params *params,
                                                sonaro_model **out);
/* Frees a model after every session that uses it; null is ignored. */
SONARO_API void sonaro_model_free(sonaro_model *model);
/* Loads a model and makes a speech session that owns it. */
SONARO_API sonaro_status sonaro_open(const char *path, const sonaro_model_load_params *load_params,
                                     const sonaro_session_params *session_params, sonaro_session **out);
/* Frees a speech session (and its model when the session owns it); null is ignored.
 * sonaro_close is the same operation. */
SONARO_API void sonaro_session_free(sonaro_session *session);
SONARO_API void sonaro_close(sonaro_session *session);

SONARO_API sonaro_status sonaro_session_init(sonaro_model *model, const sonaro_session_params *params,
                                             sonaro_session **out);
SONARO_API sonaro_status sonaro_langid_session_init(sonaro_model *model, const sonaro_langid_session_params *params,
                                                    sonaro_langid_session **out);
SONARO_API sonaro_status sonaro_diarize_session_init(sonaro_model *model,
                                                     const sonaro_diarize_session_params *params,
                                                     sonaro_diarize_session **out);
/* These never free the model. */
SONARO_API void sonaro_langid_session_free(sonaro_langid_session *session);
SONARO_API void sonaro_diarize_session_free(sonaro_diarize_session *session);

/* Stores the callback and its user data on the session, replacing earlier ones. */
SONARO_API void sonaro_set_abort_callback(sonaro_session *session, sonaro_abort_callback callback, void *user_data);
SONARO_API void sonaro_langid_set_abort_callback(sonaro_langid_session *session, sonaro_abort_callback callback,
                                                 void *user_data);
SONARO_API void sonaro_diarize_set_abort_callback(sonaro_diarize_session *session, sonaro_abort_callback callback,
                                                  void *user_data);

SONARO_API sonaro_model *sonaro_get_model(const sonaro_session *session);
SONARO_API sonaro_status sonaro_session_get_limits(const sonaro_session *session, sonaro_session_limits *limits);

/* Model queries; none changes the model. Texts are owned by the model. */
SONARO_API sonaro_status sonaro_model_get_capabilities(const sonaro_model *model, sonaro_capabilities *caps);
SONARO_API uint32_t sonaro_model_roles(const sonaro_model *model);
SONARO_API bool sonaro_model_supports(const sonaro_model *model, uint32_t feature);
SONARO_API const char *sonaro_model_arch(const sonaro_model *model);
SONARO_API const char *sonaro_model_variant(const sonaro_model *model);
SONARO_API const char *sonaro_model_backend_name(const sonaro_model *model);
/* The registered device of the model's primary backend, or null. */
SONARO_API sonaro_device *sonaro_model_device(const sonaro_model *model);
/* The value of a text-valued key of the model file; "" when absent. */
SONARO_API const char *sonaro_model_meta_get(const sonaro_model *model, const char *key);


/* ======================================================================== */
/* Runs, results, language identification, diarization                      */
/* ======================================================================== */

/* Transcribes one recording (mono float samples at 16 kHz, every one finite). A null
 * record means sonaro_run_params_default. The result stays in the session until the
 * next run; after SONARO_ERR_ABORTED, SONARO_ERR_OUTPUT_TRUNCATED and
 * SONARO_ERR_OUTPUT_REPETITION the partial result is readable. */
SONARO_API sonaro_status sonaro_run(sonaro_session *session, const float *pcm, int n,
                                    const sonaro_run_params *params);
/* Transcribes `count` recordings with one parameter record; each utterance's result and
 * status is read with the batch accessors. */
SONARO_API sonaro_status sonaro_run_batch(sonaro_session *session, const float *const *pcm, const int *n,
                                          int count, const sonaro_run_params *params);

/* The current result. Texts are owned by the session, never null, and valid until the
 * next run. Record getters: 1 for a null record, SONARO_ERR_STRUCT_SIZE below the
 * minimum (segment, word, token 48; speaker segment 32), else 0 with the record
 * cleared and, for a valid index, filled. */
SONARO_API const char *sonaro_full_text(const sonaro_session *session);
SONARO_API const char *sonaro_raw_text(const sonaro_session *session);
SONARO_API const char *sonaro_detected_language(const sonaro_session *session);
SONARO_API int32_t sonaro_result_timestamp_kind(const sonaro_session *session);
SONARO_API int32_t sonaro_n_segments(const sonaro_session *session);
SONARO_API int32_t sonaro_n_words(const sonaro_session *session);
SONARO_API int32_t sonaro_n_tokens(const sonaro_session *session);
SONARO_API int32_t sonaro_n_speaker_segments(const sonaro_session *session);
SONARO_API sonaro_status sonaro_get_segment(const sonaro_session *session, int32_t index, sonaro_segment *out);
SONARO_API sonaro_status sonaro_get_word(const sonaro_session *session, int32_t index, sonaro_word *out);
SONARO_API sonaro_status sonaro_get_token(const sonaro_session *session, int32_t index, sonaro_token *out);
SONARO_API sonaro_status sonaro_get_speaker_segment(const sonaro_session *session, int32_t index,
                                                    sonaro_speaker_segment *out);
SONARO_API sonaro_status sonaro_get_timings(const sonaro_session *session, sonaro_timings *out);
SONARO_API bool sonaro_was_aborted(const sonaro_session *session);
SONARO_API bool sonaro_was_truncated(const sonaro_session *session);
SONARO_API void sonaro_reset_timings(sonaro_session *session);
/* Logs the timings at level 1. */
SONARO_API void sonaro_print_timings(const sonaro_session *session);
SONARO_API int32_t sonaro_get_whisper_decode_count(const sonaro_session *session);
SONARO_API sonaro_status sonaro_get_whisper_decode_info(const sonaro_session *session, int32_t index,
                                                        sonaro_whisper_decode_info *out);

/* Batch results, one per utterance. After a single run they present that result as
 * utterance 0. */
SONARO_API int32_t sonaro_batch_n_results(const sonaro_session *session);
SONARO_API sonaro_status sonaro_batch_status(const sonaro_session *session, int32_t utterance);
SONARO_API const char *sonaro_batch_full_text(const sonaro_session *session, int32_t utterance);
SONARO_API const char *sonaro_batch_raw_text(const sonaro_session *session, int32_t utterance);
SONARO_API const char *sonaro_batch_detected_language(const sonaro_session *session, int32_t utterance);
SONARO_API int32_t sonaro_batch_result_timestamp_kind(const sonaro_session *session, int32_t utterance);
SONARO_API int32_t sonaro_batch_n_segments(const sonaro_session *session, int32_t utterance);
SONARO_API int32_t sonaro_batch_n_words(const sonaro_session *session, int32_t utterance);
SONARO_API int32_t sonaro_batch_n_tokens(const sonaro_session *session, int32_t utterance);
SONARO_API int32_t sonaro_batch_n_speaker_segments(const sonaro_session *session, int32_t utterance);
SONARO_API sonaro_status sonaro_batch_get_segment(const sonaro_session *session, int32_t utterance, int32_t index,
                                                  sonaro_segment *out);
SONARO_API sonaro_status sonaro_batch_get_word(const sonaro_session *session, int32_t utterance, int32_t index,
                                               sonaro_word *out);
SONARO_API sonaro_status sonaro_batch_get_token(const sonaro_session *session, int32_t utterance, int32_t index,
                                                sonaro_token *out);
SONARO_API sonaro_status sonaro_batch_get_speaker_segment(const sonaro_session *session, int32_t utterance,
                                                          int32_t index, sonaro_speaker_segment *out);
SONARO_API sonaro_status sonaro_batch_get_timings(const sonaro_session *session, int32_t utterance,
                                                  sonaro_timings *out);

/* Encodes text with the model's tokenizer: the number of ids written; minus the number
 * needed when `capacity` is too small; INT32_MIN on failure or without a tokenizer. */
SONARO_API int32_t sonaro_tokenize(const sonaro_model *model, const char *text, sonaro_token_id *tokens,
                                   uint64_t capacity);

/* Language identification. */
SONARO_API sonaro_status sonaro_langid_get_info(const sonaro_model *model, sonaro_langid_info *out);
/* Label index of a code or alias, or -1. */
SONARO_API int32_t sonaro_langid_label_index(const sonaro_model *model, const char *code);
/* The label's code or display name, or null. */
SONARO_API const char *sonaro_langid_label_code(const sonaro_model *model, int32_t label);
SONARO_API const char *sonaro_langid_label_name(const sonaro_model *model, int32_t label);
/* Scores at most the first 30 s (at least 8000 samples); entries rank the allowed
 * labels, most probable first. */
SONARO_API sonaro_status sonaro_langid_run(sonaro_langid_session *session, const float *pcm, int32_t n,
                                           const sonaro_langid_params *params);
SONARO_API sonaro_status sonaro_langid_get_result(const sonaro_langid_session *session, sonaro_langid_result *out);
SONARO_API sonaro_status sonaro_langid_get_entry(const sonaro_langid_session *session, int32_t rank,
                                                 sonaro_langid_entry *out);
SONARO_API sonaro_status sonaro_langid_get_timings(const sonaro_langid_session *session, sonaro_timings *out);

/* Diarization. */
SONARO_API sonaro_status sonaro_diarize_get_info(const sonaro_model *model, sonaro_diarize_info *out);
SONARO_API sonaro_status sonaro_diarize_run(sonaro_diarize_session *session, const float *pcm, int32_t n,
                                            const sonaro_diarize_params *params);
SONARO_API int32_t sonaro_diarize_n_segments(const sonaro_diarize_session *session);
SONARO_API sonaro_status sonaro_diarize_get_segment(const sonaro_diarize_session *session, int32_t index,
                                                    sonaro_speaker_segment *out);
SONARO_API sonaro_status sonaro_diarize_get_timings(const sonaro_diarize_session *session, sonaro_timings *out);

/* ======================================================================== */
/* Streaming                                                                */
/* ======================================================================== */

/* Opens a stream on a session of a streaming model (task transcribe only, no
 * transcript prefix). Null records mean their defaults. */
SONARO_API sonaro_status sonaro_stream_begin(sonaro_session *session, const sonaro_run_params *params,
                                             const sonaro_stream_params *stream);
/* Feeds a piece of audio of any length; `update` (or null) says what changed. */
SONARO_API sonaro_status sonaro_stream_feed(sonaro_session *session, const float *pcm, int32_t n,
                                            sonaro_stream_update *update);
/* Decodes what remains and commits the whole transcript. */
SONARO_API sonaro_status sonaro_stream_finalize(sonaro_session *session, sonaro_stream_update *update);
/* Ends any stream and clears the result; null is ignored. */
SONARO_API void sonaro_stream_reset(sonaro_session *session);
SONARO_API int32_t sonaro_stream_get_state(const sonaro_session *session); /* SONARO_STREAM_* */
/* The status that moved the stream to the failed state, else 0. */
SONARO_API sonaro_status sonaro_stream_last_status(const sonaro_session *session);
SONARO_API int32_t sonaro_stream_revision(const sonaro_session *session);
SONARO_API int32_t sonaro_stream_n_committed_segments(const sonaro_session *session);
SONARO_API int32_t sonaro_stream_n_committed_words(const sonaro_session *session);
SONARO_API int32_t sonaro_stream_n_committed_tokens(const sonaro_session *session);
/* The full, committed and tentative texts; the committed text never shrinks. */
SONARO_API sonaro_status sonaro_stream_get_transcript(const sonaro_session *session, sonaro_stream_transcript *out);

/* ======================================================================== */
/* Compile-time layout checks                                               */
/* ======================================================================== */

#if defined(__cplusplus)
#define SONARO_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SONARO_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#else
#define SONARO_LAYOUT_CHECK_JOIN2(a, b) a##b
#define SONARO_LAYOUT_CHECK_JOIN(a, b) SONARO_LAYOUT_CHECK_JOIN2(a, b)
#define SONARO_LAYOUT_CHECK(cond, what) \
  typedef char SONARO_LAYOUT_CHECK_JOIN(sonaro_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif
#define SONARO_SIZE(T, n) SONARO_LAYOUT_CHECK(sizeof(T) == (n), #T " size")
#define SONARO_AT(T, f, n) SONARO_LAYOUT_CHECK(offsetof(T, f) == (n), #T "." #f " offset")

SONARO_LAYOUT_CHECK(sizeof(void *) == 8, "the interface layouts need 8-byte pointers");

SONARO_SIZE(sonaro_model_load_params, 32);
SONARO_AT(sonaro_model_load_params, backend, 8);
SONARO_AT(sonaro_model_load_params, device, 16);
SONARO_AT(sonaro_model_load_params, no_mmap, 24);

SONARO_SIZE(sonaro_session_params, 24);
SONARO_AT(sonaro_session_params, n_threads, 8);
SONARO_AT(sonaro_session_params, kv_type, 12);
SONARO_AT(sonaro_session_params, n_ctx, 16);

SONARO_SIZE(sonaro_run_params, 104);
SONARO_AT(sonaro_run_params, task, 8);
SONARO_AT(sonaro_run_params, timestamps, 12);
SONARO_AT(sonaro_run_params, pnc, 16);
SONARO_AT(sonaro_run_params, itn, 20);
SONARO_AT(sonaro_run_params, diarize, 24);
SONARO_AT(sonaro_run_params, language, 32);
SONARO_AT(sonaro_run_params, target_language, 40);
SONARO_AT(sonaro_run_params, keep_special_tokens, 48);
SONARO_AT(sonaro_run_params, ext, 56);
SONARO_AT(sonaro_run_params, speculative_tokens, 64);
SONARO_AT(sonaro_run_params, vocabulary, 72);
SONARO_AT(sonaro_run_params, n_vocabulary, 80);
SONARO_AT(sonaro_run_params, prompt, 88);
SONARO_AT(sonaro_run_params, transcript_prefix, 96);

SONARO_SIZE(sonaro_capabilities, 56);
SONARO_AT(sonaro_capabilities, sample_rate, 8);
SONARO_AT(sonaro_capabilities, n_languages, 12);
SONARO_AT(sonaro_capabilities, languages, 16);
SONARO_AT(sonaro_capabilities, timestamps, 24);
SONARO_AT(sonaro_capabilities, lang_detect, 28);
SONARO_AT(sonaro_capabilities, translate, 29);
SONARO_AT(sonaro_capabilities, streaming, 30);
SONARO_AT(sonaro_capabilities, max_audio_ms, 32);
SONARO_AT(sonaro_capabilities, n_target_languages, 40);
SONARO_AT(sonaro_capabilities, target_languages, 48);

SONARO_SIZE(sonaro_segment, 56);
SONARO_AT(sonaro_segment, t0_ms, 8);
SONARO_AT(sonaro_segment, t1_ms, 16);
SONARO_AT(sonaro_segment, first_word, 24);
SONARO_AT(sonaro_segment, n_words, 28);
SONARO_AT(sonaro_segment, first_token, 32);
SONARO_AT(sonaro_segment, n_tokens, 36);
SONARO_AT(sonaro_segment, text, 40);
SONARO_AT(sonaro_segment, speaker_id, 48);

SONARO_SIZE(sonaro_word, 48);
SONARO_AT(sonaro_word, t0_ms, 8);
SONARO_AT(sonaro_word, t1_ms, 16);
SONARO_AT(sonaro_word, first_token, 24);
SONARO_AT(sonaro_word, n_tokens, 28);
SONARO_AT(sonaro_word, seg_index, 32);
SONARO_AT(sonaro_word, text, 40);

SONARO_SIZE(sonaro_token, 48);
SONARO_AT(sonaro_token, id, 8);
SONARO_AT(sonaro_token, score, 12);
SONARO_AT(sonaro_token, t0_ms, 16);
SONARO_AT(sonaro_token, t1_ms, 24);
SONARO_AT(sonaro_token, seg_index, 32);
SONARO_AT(sonaro_token, word_index, 36);
SONARO_AT(sonaro_token, text, 40);

SONARO_SIZE(sonaro_speaker_segment, 32);
SONARO_AT(sonaro_speaker_segment, t0_ms, 8);
SONARO_AT(sonaro_speaker_segment, t1_ms, 16);
SONARO_AT(sonaro_speaker_segment, speaker_id, 24);
SONARO_AT(sonaro_speaker_segment, score, 28);

SONARO_SIZE(sonaro_timings, 24);
SONARO_AT(sonaro_timings, load_ms, 8);
SONARO_AT(sonaro_timings, mel_ms, 12);
SONARO_AT(sonaro_timings, encode_ms, 16);
SONARO_AT(sonaro_timings, decode_ms, 20);

SONARO_SIZE(sonaro_session_limits, 32);
SONARO_AT(sonaro_session_limits, n_ctx, 8);
SONARO_AT(sonaro_session_limits, max_audio_ms, 16);
SONARO_AT(sonaro_session_limits, kv_bytes, 24);

SONARO_SIZE(sonaro_stream_params, 24);
SONARO_AT(sonaro_stream_params, ext, 8);
SONARO_AT(sonaro_stream_params, latency_preset, 16);
SONARO_AT(sonaro_stream_params, stability_window, 20);

SONARO_SIZE(sonaro_stream_update, 48);
SONARO_AT(sonaro_stream_update, changed, 8);
SONARO_AT(sonaro_stream_update, final, 9);
SONARO_AT(sonaro_stream_update, revision, 12);
SONARO_AT(sonaro_stream_update, received_ms, 16);
SONARO_AT(sonaro_stream_update, committed_ms, 24);
SONARO_AT(sonaro_stream_update, pending_ms, 32);
SONARO_AT(sonaro_stream_update, committed_changed, 40);
SONARO_AT(sonaro_stream_update, tentative_changed, 41);

SONARO_SIZE(sonaro_stream_transcript, 64);
SONARO_AT(sonaro_stream_transcript, text, 8);
SONARO_AT(sonaro_stream_transcript, text_len, 16);
SONARO_AT(sonaro_stream_transcript, committed, 24);
SONARO_AT(sonaro_stream_transcript, committed_len, 32);
SONARO_AT(sonaro_stream_transcript, tentative, 40);
SONARO_AT(sonaro_stream_transcript, tentative_len, 48);
SONARO_AT(sonaro_stream_transcript, stable_prefix_len, 56);

SONARO_SIZE(sonaro_langid_session_params, 16);
SONARO_AT(sonaro_langid_session_params, n_threads, 8);

SONARO_SIZE(sonaro_langid_params, 24);
SONARO_AT(sonaro_langid_params, allowed, 8);
SONARO_AT(sonaro_langid_params, n_allowed, 16);

SONARO_SIZE(sonaro_langid_info, 24);
SONARO_AT(sonaro_langid_info, sample_rate, 8);
SONARO_AT(sonaro_langid_info, n_labels, 12);
SONARO_AT(sonaro_langid_info, min_audio_ms, 16);
SONARO_AT(sonaro_langid_info, max_audio_ms, 20);

SONARO_SIZE(sonaro_langid_result, 16);
SONARO_AT(sonaro_langid_result, n_entries, 8);
SONARO_AT(sonaro_langid_result, allowed_share, 12);

SONARO_SIZE(sonaro_langid_entry, 40);
SONARO_AT(sonaro_langid_entry, label, 8);
SONARO_AT(sonaro_langid_entry, code, 16);
SONARO_AT(sonaro_langid_entry, name, 24);
SONARO_AT(sonaro_langid_entry, probability, 32);
SONARO_AT(sonaro_langid_entry, logit, 36);

SONARO_SIZE(sonaro_diarize_session_params, 16);
SONARO_AT(sonaro_diarize_session_params, n_threads, 8);

SONARO_SIZE(sonaro_diarize_params, 16);
SONARO_AT(sonaro_diarize_params, ext, 8);

SONARO_SIZE(sonaro_diarize_info, 16);
SONARO_AT(sonaro_diarize_info, sample_rate, 8);
SONARO_AT(sonaro_diarize_info, n_speakers, 12);

SONARO_SIZE(sonaro_whisper_decode_info, 48);
SONARO_AT(sonaro_whisper_decode_info, t0_ms, 8);
SONARO_AT(sonaro_whisper_decode_info, t1_ms, 16);
SONARO_AT(sonaro_whisper_decode_info, temperature, 24);
SONARO_AT(sonaro_whisper_decode_info, compression_ratio, 28);
SONARO_AT(sonaro_whisper_decode_info, avg_logprob, 32);
SONARO_AT(sonaro_whisper_decode_info, no_speech_prob, 36);
SONARO_AT(sonaro_whisper_decode_info, no_speech, 40);
SONARO_AT(sonaro_whisper_decode_info, fallbacks, 44);

SONARO_SIZE(sonaro_backend_init_params, 24);
SONARO_AT(sonaro_backend_init_params, backend_dir, 8);
SONARO_AT(sonaro_backend_init_params, allowed_mask, 16);

SONARO_SIZE(sonaro_device_info, 64);
SONARO_AT(sonaro_device_info, name, 8);
SONARO_AT(sonaro_device_info, description, 16);
SONARO_AT(sonaro_device_info, kind_name, 24);
SONARO_AT(sonaro_device_info, device_id, 32);
SONARO_AT(sonaro_device_info, memory_total, 40);
SONARO_AT(sonaro_device_info, memory_free, 48);
SONARO_AT(sonaro_device_info, device_type, 56);
SONARO_AT(sonaro_device_info, reserved, 60);

SONARO_SIZE(sonaro_ext_header, 16);
SONARO_AT(sonaro_ext_header, tag, 8);
SONARO_AT(sonaro_ext_header, reserved, 12);

SONARO_SIZE(sonaro_whisper_run_ext, 80);
SONARO_AT(sonaro_whisper_run_ext, initial_prompt, 16);
SONARO_AT(sonaro_whisper_run_ext, prompt_tokens, 24);
SONARO_AT(sonaro_whisper_run_ext, n_prompt_tokens, 32);
SONARO_AT(sonaro_whisper_run_ext, prompt_condition, 40);
SONARO_AT(sonaro_whisper_run_ext, condition_on_prev_tokens, 44);
SONARO_AT(sonaro_whisper_run_ext, max_prompt_tokens, 48);
SONARO_AT(sonaro_whisper_run_ext, temperature, 52);
SONARO_AT(sonaro_whisper_run_ext, temperature_increment, 56);
SONARO_AT(sonaro_whisper_run_ext, compression_ratio_threshold, 60);
SONARO_AT(sonaro_whisper_run_ext, logprob_threshold, 64);
SONARO_AT(sonaro_whisper_run_ext, no_speech_threshold, 68);
SONARO_AT(sonaro_whisper_run_ext, seed, 72);
SONARO_AT(sonaro_whisper_run_ext, max_initial_timestamp, 76);

SONARO_SIZE(sonaro_voxtral_realtime_params, 24);
SONARO_AT(sonaro_voxtral_realtime_params, num_delay_tokens, 16);
SONARO_AT(sonaro_voxtral_realtime_params, step_ms, 20);
SONARO_SIZE(sonaro_moonshine_streaming_params, 24);
SONARO_AT(sonaro_moonshine_streaming_params, decode_interval_ms, 16);
SONARO_SIZE(sonaro_parakeet_stream_params, 24);
SONARO_AT(sonaro_parakeet_stream_params, att_context_right, 16);
SONARO_SIZE(sonaro_parakeet_buffered_params, 32);
SONARO_AT(sonaro_parakeet_buffered_params, left_ms, 16);
SONARO_AT(sonaro_parakeet_buffered_params, chunk_ms, 20);
SONARO_AT(sonaro_parakeet_buffered_params, right_ms, 24);
SONARO_SIZE(sonaro_sortformer_params, 24);
SONARO_AT(sonaro_sortformer_params, latency, 16);

#undef SONARO_SIZE
#undef SONARO_AT

#ifdef __cplusplus
}
#endif

#endif
