#pragma once

// The per-architecture descriptor: sixteen pointer-sized slots through which the
// interface reaches everything that differs between architectures, and the three
// role tables of the non-speech roles. Each architecture defines one constant
// descriptor; the registry of the loader lists them.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sonaro.h"

struct sonaro_vad_session;

namespace sonaro {

// The opened model file handed to every load hook (defined by the loader).
struct ModelFile;

// The labels of a language identifier: codes and display names in label order, and
// a map from every code and alias to its label index.
struct LanguageLabelTable {
  std::vector<std::string> codes;
  std::vector<std::string> names;
  std::unordered_map<std::string, int32_t> index;
};

// Language-identification role table.
struct LangidOps {
  const LanguageLabelTable *(*info)(const sonaro_model *model);
  sonaro_langid_session *(*new_session)(sonaro_model *model, int32_t n_threads);
  // Fills one logit per label.
  sonaro_status (*run)(sonaro_langid_session *session, const float *pcm, int32_t n,
                       std::vector<float> *logits);
  const void *reserved;
};

// What a diarization run hands back: per-frame, per-speaker probabilities
// ([frame][speaker]), and the duration of one frame in seconds.
struct SpeakerProbBlock {
  std::vector<float> probs;
  int32_t frames = 0;
  int32_t speakers = 0;
  double frame_seconds = 0.0;
};

// Diarization role table.
struct DiarizeOps {
  // The number of speakers the model distinguishes.
  int32_t (*info)(const sonaro_model *model);
  sonaro_diarize_session *(*new_session)(sonaro_model *model, int32_t n_threads);
  sonaro_status (*check_ext)(const sonaro_diarize_params *params);
  // Fills per-frame speaker probabilities.
  sonaro_status (*run)(sonaro_diarize_session *session, const float *pcm, int32_t n,
                       const sonaro_diarize_params *params, SpeakerProbBlock *block);
};

// Voice-activity role table; no interface function reaches it.
struct VadOps {
  int32_t (*frame_info)(const sonaro_model *model);
  sonaro_vad_session *(*new_session)(sonaro_model *model, int32_t n_threads);
  sonaro_status (*prepare)(sonaro_vad_session *session, int32_t n_frames);
  sonaro_status (*process)(sonaro_vad_session *session, const float *pcm, int32_t n,
                           std::vector<float> *probs);
};

struct ArchOps {
  // 0: the architecture name, compared exactly with general.architecture.
  const char *name;
  // 1: builds the model (sets its descriptor and roles); a model left in `out` after a
  // failure is deleted by the caller.
  sonaro_status (*load)(ModelFile &file, const sonaro_model_load_params &params,
                        sonaro_model **out);
  // 2: creates the speech session; `params` is never null.
  sonaro_status (*init_context)(sonaro_model *model, const sonaro_session_params *params,
                                sonaro_session **out);
  // 3: one utterance.
  sonaro_status (*run)(sonaro_session *session, const float *pcm, int n,
                       const sonaro_run_params *params);
  // 4: optional batch run.
  sonaro_status (*run_batch)(sonaro_session *session, const float *const *pcm, const int *n,
                             int count, const sonaro_run_params *params);
  // 5-9: streaming (begin, feed and finalize together; check and reset optional).
  sonaro_status (*stream_check)(sonaro_session *session, const sonaro_run_params *params,
                                const sonaro_stream_params *stream);
  sonaro_status (*stream_begin)(sonaro_session *session, const sonaro_run_params *params,
                                const sonaro_stream_params *stream);
  sonaro_status (*stream_feed)(sonaro_session *session, const float *pcm, int n,
                               sonaro_stream_update *update);
  sonaro_status (*stream_finalize)(sonaro_session *session, sonaro_stream_update *update);
  void (*stream_reset)(sonaro_session *session);
  // 10: whether an extension with this tag is accepted in this context; absent = none.
  bool (*accepts_ext)(const sonaro_model *model, int32_t context, uint32_t tag);
  // 11: architecture rules for run parameters, after the generic checks.
  sonaro_status (*validate_run_params)(sonaro_session *session, const sonaro_run_params *params);
  // 12-14: role tables.
  const DiarizeOps *diarize_ops;
  const LangidOps *langid_ops;
  const VadOps *vad_ops;
  // 15: always null.
  const void *reserved;
};

static_assert(sizeof(ArchOps) == 16 * sizeof(void *), "sixteen pointer-sized slots");
static_assert(sizeof(LangidOps) == 4 * sizeof(void *) && sizeof(DiarizeOps) == 4 * sizeof(void *) &&
                  sizeof(VadOps) == 4 * sizeof(void *),
              "four pointer-sized slots per role table");

}  // namespace sonaro
