#pragma once

// The parakeet speech session and its runs: the dispatch of a single-utterance run
// (ordinary audio offline; long-form and multi-talker audio are separate paths), the
// offline run through the encoder graph, the host decoders and the result.

#include <cstdint>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/encoder.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/stream.h"
#include "arch/sortformer/model.h"
#include "run/enc_dec_run.h"
#include "sonaro.h"

namespace sonaro::parakeet {

class ParakeetSession : public enc_dec::EncDecSession {
 public:
  void release_scratch() override {
    enc_dec::EncDecSession::release_scratch();
    last_out = nullptr;
    stream.drop_memo();  // its graph lived in the freed context
  }

  std::vector<TdtToken> stream_tokens;  // the decoder output of the last run
  std::vector<float> mask;              // the attention mask of the last run
  ggml_tensor *last_out = nullptr;      // valid until the run's scheduler is freed
  StreamState stream;                   // the live stream (stream.h)
  sortformer::SortformerStreamState diar_stream;  // the embedded diarizer's pass
  int64_t diar_us = 0;                            // its time in the last run
  // The speakers' streams of the last multi-talker run: chunks run, chunk graphs built.
  int64_t speaker_chunks = 0, speaker_graph_builds = 0;
};

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *params);
sonaro_status run_offline(ParakeetSession &session, const ParakeetModel &model, const float *pcm, int n,
                          const sonaro_run_params *params, const MultitalkerSpeakerContext *speaker);

// The language prompt's one-hot input of a built graph, for every frame of every
// utterance: 10 for a language the prompt dictionary lacks, 4 for an index beyond
// the prompts (messages under `who`).
sonaro_status upload_prompt(const EncoderGraph &g, const ParakeetHParams &hp, const sonaro_run_params *params,
                            const char *who);

// Decodes T frames of width d into session.stream_tokens with the model's head and,
// on success, fills the session's result. utterance: -1 for a single run.
sonaro_status decode_frames(ParakeetSession &session, const ParakeetModel &model, const sonaro_run_params *params,
                            const float *enc, int T, int d, int utterance, const char *dump_name);

// The model's head over T frames of width d: the tokens into `out` (cleared first),
// with n_threads for the encoder projection. 0, or the decoder's status.
int decode_tokens(const ParakeetModel &model, const float *enc, int T, int d, int n_threads, std::vector<TdtToken> &out);

// The session's result from stream_tokens: tokens with millisecond times, words at
// "▁" pieces, one segment, the text and the raw text, thinned to the requested
// timestamp granularity.
int fill_result(sonaro_session &session, const ParakeetModel &model, const std::vector<TdtToken> &decoded,
                const sonaro_run_params *params);

// Thins the result to a timestamp granularity (every segment): NONE keeps texts only,
// SEGMENT adds segment times, WORD words, anything else keeps tokens too.
void thin_result(sonaro_session &session, int32_t kind);

// The batch hook: several recordings encoded in one graph where they can be.
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n, int count,
                        const sonaro_run_params *params);

}  // namespace sonaro::parakeet
