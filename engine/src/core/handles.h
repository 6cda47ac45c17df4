#pragma once

// The classes behind the interface's opaque handles. `sonaro_model` is the base of
// every architecture's model; `sonaro::SessionCore` the root of every session, with
// one role class per role a model can serve. The interface reads and writes only
// these base parts; the architectures' hooks fill them.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "config/switches.h"
#include "core/step_governor.h"
#include "sonaro.h"

namespace sonaro {
struct ArchOps;
class Tokenizer;

// A registered ggml device behind the interface's device handle.
inline ggml_backend_dev_t to_ggml_device(sonaro_device *device) {
  return reinterpret_cast<ggml_backend_dev_t>(device);
}
inline sonaro_device *to_sonaro_device(ggml_backend_dev_t device) {
  return reinterpret_cast<sonaro_device *>(device);
}

// Limits of a model's token decoder context (zero unless the loader sets them).
struct ContextLimits {
  bool has_decoder_context = false;
  bool audio_limit_fixed = false;
  int32_t max_n_ctx = 0;
  int32_t prompt_tokens_reserved = 0;
  int32_t output_tokens_reserved = 0;
  double frame_ms = 0.0;              // milliseconds of audio per decoder position
  int32_t audio_token_group = 0;      // audio tokens come in whole groups of this many (0, 1: any count)
  int64_t kv_elements_per_token = 0;  // key/value cache elements per position
};

}  // namespace sonaro

struct sonaro_model {
  sonaro_model();
  virtual ~sonaro_model();
  sonaro_model(const sonaro_model &) = delete;
  sonaro_model &operator=(const sonaro_model &) = delete;

  // The model's tokenizer, or null. Speech models return their embedded one.
  virtual const sonaro::Tokenizer *tokenizer() const;

  // True when the model declares no translation pairs; otherwise only for a listed
  // "source>target" pair (both codes non-empty, exact match).
  bool supports_translation_pair(const char *source, const char *target) const;

  const sonaro::ArchOps *arch = nullptr;  // not owned
  uint32_t roles = 0;                     // SONARO_ROLE_* bits
  std::string variant;                    // stt.variant, empty when absent
  std::map<std::string, std::string> metadata;  // every text-valued key of the file
  std::string backend_name;               // name of the primary compute backend
  ggml_backend_t backend = nullptr;       // primary backend (set by the loader)
  // What the model declares, in the interface layout; its language and target
  // pointers designate the lists below (see set_model_languages).
  sonaro_capabilities caps{};
  uint64_t features = 0;  // bit n set = feature n (SONARO_FEATURE_*)
  sonaro::ContextLimits limits;
  int64_t load_us = 0;
  uint64_t file_bytes = 0;  // size of the model file (0 when unknown); memory budgets scale with it

  std::vector<std::string> languages;
  std::vector<const char *> language_ptrs;
  std::vector<std::string> target_languages;
  std::vector<const char *> target_language_ptrs;
  std::vector<std::string> translation_pairs;  // "source>target"
};

namespace sonaro {

// Replace the model's language list and point its capabilities at it.
void set_model_languages(sonaro_model &model, std::vector<std::string> codes);
// The same for the translation targets.
void set_model_target_languages(sonaro_model &model, std::vector<std::string> codes);
// Replace the translation pairs ("source>target" texts).
void set_model_translation_pairs(sonaro_model &model, std::vector<std::string> pairs);

// Asked by the architectures during a run; true stops the run with status 13.
using AbortCallback = sonaro_abort_callback;

class SessionCore {
 public:
  SessionCore() = default;
  virtual ~SessionCore();
  SessionCore(const SessionCore &) = delete;
  SessionCore &operator=(const SessionCore &) = delete;

  // Forgets scratch state kept between runs; per_run_reset calls it after freeing the
  // scheduler and the per-run context. The base does nothing.
  virtual void release_scratch();

  // Asks the abort callback, if any; true (and the aborted flag set) means stop.
  bool abort_requested();

  sonaro_model *model = nullptr;  // not owned (see sonaro_session::owns_model)
  int32_t n_threads = 0;          // 0 = default
  int64_t mel_us = 0;             // last run: feature extraction
  int64_t encode_us = 0;          // last run: encoder
  int64_t decode_us = 0;          // last run: decoder
  AbortCallback abort_callback = nullptr;
  void *abort_user_data = nullptr;
  bool aborted = false;
  // Per-run graph state, created by the architecture's run, null between runs.
  ggml_backend_sched_t sched = nullptr;
  ggml_context *graph_ctx = nullptr;
  // The memory the per-run contexts of enc_dec::ensure_compute_ctx are made in, kept
  // for the session: each run's graphs then reuse pages the last run made resident
  // instead of meeting fresh ones (a page fault per page; tens of microseconds a
  // graph on a virtual machine). Only the part graphs write is ever resident.
  struct alignas(64) ContextLine {
    unsigned char bytes[64];
  };
  std::unique_ptr<ContextLine[]> graph_ctx_memory;
  size_t graph_ctx_memory_size = 0;
  // The session's own CPU backend and thread pool (core/cpu_pool.h): made with its
  // first scheduler, freed with the session.
  ggml_backend_t cpu_backend = nullptr;
  ggml_threadpool *cpu_pool = nullptr;
  // Thread counts of the decoding steps (core/step_governor.h), kept across runs.
  StepGovernor step_governor;
};

// Result elements.
struct ResultToken {
  int32_t id = 0;
  std::string text;
  float score = 0.0f;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t seg_index = 0;
  int32_t word_index = 0;
};

struct ResultWord {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t seg_index = 0;
};

struct ResultSegment {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t speaker_id = 0;
};

struct SpeakerSegment {
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t speaker_id = 0;
  float score = 0.0f;  // quiet NaN from the diarization run
};

// One utterance of a batch run.
struct SessionResult {
  std::vector<ResultToken> tokens;
  std::vector<ResultWord> words;
  std::vector<ResultSegment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::string text;
  std::string raw_text;
  std::string language;
  int32_t timestamp_kind = 0;
  bool has_result = false;
  int32_t status = 0;
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
};

}  // namespace sonaro

// Speech session.
struct sonaro_session : sonaro::SessionCore {
  ~sonaro_session() override;

  bool owns_model = false;  // made by sonaro_open: freeing the session frees the model
  int32_t n_ctx = 0;        // requested decoder context, 0 = the model's maximum
  int32_t kv_type = 0;

  // The current result.
  std::vector<sonaro::ResultToken> tokens;
  std::vector<sonaro::ResultWord> words;
  std::vector<sonaro::ResultSegment> segments;
  std::vector<sonaro::SpeakerSegment> speaker_segments;
  std::string text;
  std::string raw_text;  // before post-processing
  std::vector<sonaro::SessionResult> batch_results;
  std::string language;
  int32_t timestamp_kind = 0;
  bool has_result = false;
  bool truncated = false;  // the run ended with status 18
  bool repeated = false;   // the run ended with status 19
  // Per-window decode statistics of the last run (whisper only).
  std::vector<sonaro_whisper_decode_info> whisper_decode;

  // Stream state.
  int32_t stream_state = SONARO_STREAM_IDLE;
  // The thread cap of the stream's hooks, measured when it begins and then once a second.
  sonaro::ThreadCapSample stream_thread_cap;
  int32_t revision = 0;
  int32_t committed_segments = 0;
  int32_t committed_words = 0;
  int32_t committed_tokens = 0;
  int32_t last_stream_status = 0;
  int64_t received_us = 0;
  int64_t committed_us = 0;
  int32_t latency_preset = 0;
  int32_t stability_window = 0;
  std::string stream_language;
  std::string stream_target_language;
  std::vector<std::string> stream_vocabulary;
  std::vector<const char *> stream_vocabulary_ptrs;
  std::string stream_prompt;
  std::string committed_text;
  std::string tentative_text;
  uint64_t stable_prefix_len = 0;
  std::deque<std::string> text_history;  // recent full texts
};

// Language-identification session.
struct sonaro_langid_session : sonaro::SessionCore {
  struct Entry {
    int32_t label = 0;
    float probability = 0.0f;  // among the allowed labels
    float logit = 0.0f;
  };
  ~sonaro_langid_session() override;

  std::vector<Entry> entries;  // last run, most probable first
  float allowed_share = 0.0f;
};

// Diarization session.
struct sonaro_diarize_session : sonaro::SessionCore {
  ~sonaro_diarize_session() override;

  std::vector<sonaro::SpeakerSegment> segments;  // last run
};

// Voice-activity session; no interface function creates or runs it.
struct sonaro_vad_session : sonaro::SessionCore {
  ~sonaro_vad_session() override;

  std::vector<float> buffers[3];  // owned by the voice-activity architecture
};

namespace sonaro {

// Ends every run: frees the per-run scheduler and metadata context (failures
// contained) and then lets the session forget its scratch state.
void per_run_reset(SessionCore &session);

// Clears the current result of a speech session before a run or stream. Leaves the
// stream state, the stream's copies of its options and the batch results alone.
void reset_result(sonaro_session &session);

// A standalone copy of the session's current result with the given status and the
// session's three timing counters.
SessionResult snapshot_result(const sonaro_session &session, int32_t status);

// After every successful load: 0, or 2 (logged) when the model's roles do not match
// its architecture's hooks. A model without roles whose descriptor has init_context
// and run becomes a speech model.
sonaro_status check_arch_roles(sonaro_model *model);

// Frees a half-built session, and its model when the session owns it. Null is ignored.
void discard_session(sonaro_session *session);

}  // namespace sonaro
