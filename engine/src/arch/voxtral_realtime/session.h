#pragma once

// The voxtral_realtime session and its offline run: the recording padded with silence
// (a lead of 32 audio tokens, the delay and 11 more after it), encoded chunk by chunk,
// a prompt of padding tokens prefilled, then one token per remaining audio token by
// greedy steps or by speculative verification of proposed tokens.

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/model.h"
#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "sonaro.h"

namespace sonaro::voxtral_realtime {

// A stream's state. Sample and token counts are absolute (from the stream's start);
// the signal is virtual: the silent lead, the samples fed, and at finalize silence up
// to a whole token plus the delay and the tail.
struct StreamState {
  std::vector<float> pcm;         // retained samples: from what the next mel needs on
  int64_t pcm_dropped = 0;        // samples removed from the front of pcm
  int64_t at_step = 0;            // samples received when the last step ran
  int32_t delay = -1;             // resolved delay (-1: no stream)
  int32_t step_ms = 1000;
  std::vector<float> embeds;      // audio tokens not yet consumed, from embeds_first on
  int32_t embeds_first = 0;
  int32_t audio_tokens_done = 0;
  bool prefix_done = false;
  int32_t dec_pos = 0, last_token = 0;
  bool eos_seen = false;
  bool stopped = false;           // end of text or the position cap: nothing more to encode
  std::vector<int32_t> tokens;
  int32_t final_token_count = -1;
  std::vector<float> dump_prefix_logits, dump_gen8_logits;
  int64_t t_mel_us = 0, t_dec_us = 0;
  EncoderTimes enc_times;
};

class Session : public sonaro_session {
 public:
  ~Session() override;

  causal_lm::KvCache kv_cache;
  causal_lm::KvCache kv_cache_batched;
  std::vector<float> mel;
  std::vector<float> audio_embeds;
  AdaScale ada;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
  EncoderState encoder;
  StreamState stream;
  // The last offline run's decoder computations and decoded positions.
  int32_t decode_steps = 0, decode_positions = 0;
};

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params);

// Proposed tokens per verification from the run parameters: 0 plain steps, 1 .. 8.
int32_t speculation_depth(const sonaro_run_params *params);

// The most proposals a verification checks.
inline constexpr int32_t kMaxProposals = 8;

// The recording padded, its log-mel features and its audio tokens (s.audio_embeds,
// n_audio rows): 0, or 1, 4, 7, 8, 13, 17 or the front-end's status.
sonaro_status encode_recording(Session &s, const Model &m, const float *samples, int n, int32_t delay, bool dumping,
                               int32_t *n_audio);

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *params);

// The offline run's worker: 0 with the text, or the failing status.
sonaro_status run_offline(Session &s, const Model &m, const float *samples, int n, int32_t delay, bool dumping,
                          int32_t K, std::string &text);

// Dumping only: the decoder over `ids` (the prompt, the output and filler, one per audio
// row) in one pass from an empty cache, every position's logits; writes the decoder's
// middle outputs, the logits of row P - 1 and, when there is one, of row P + 7.
sonaro_status dump_teacher_forced(Session &s, const Model &m, const std::vector<int32_t> &ids, int32_t P);

// The stream hooks.
sonaro_status stream_check(sonaro_session *session, const sonaro_run_params *params,
                           const sonaro_stream_params *stream);
sonaro_status stream_begin(sonaro_session *session, const sonaro_run_params *params,
                           const sonaro_stream_params *stream);
sonaro_status stream_feed(sonaro_session *session, const float *pcm, int n, sonaro_stream_update *update);
sonaro_status stream_finalize(sonaro_session *session, sonaro_stream_update *update);
void stream_reset(sonaro_session *session);
bool accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag);
// One processing step over everything that arrived (final: with the right padding).
sonaro_status stream_process(Session &s, const Model &m, bool final, bool *changed);

// Control tokens dropped, the rest decoded, ASCII white space trimmed at both ends.
std::string tokens_to_text(const Model &m, const std::vector<int32_t> &tokens);

}  // namespace sonaro::voxtral_realtime
