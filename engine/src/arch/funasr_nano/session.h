#pragma once

// The funasr_nano session and its runs: one utterance through the front-end, the
// encoder, the adaptor, the chat prompt, one prefill and greedy steps; and the batch
// run (front-ends in parallel, encoder and adaptor per utterance, one batched prefill
// and batched steps), serially when batching does not apply.

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/funasr_nano/model.h"
#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "sonaro.h"

namespace sonaro::funasr_nano {

class FunAsrNanoSession : public sonaro_session {
 public:
  ~FunAsrNanoSession() override;

  causal_lm::KvCache kv_cache;
  causal_lm::KvCache kv_cache_batched;
  int32_t batched_kv_n_seq = 0;
  int32_t batched_kv_n_ctx = 0;
  std::vector<float> features;
  std::vector<float> pos_table;
  std::vector<float> encoder_out;
  std::vector<float> audio_embeds;
  bool encoder_use_flash = true;  // the encoder and adaptor always use fused attention
  bool decoder_use_flash = true;
};

struct SessionDeleter {
  void operator()(FunAsrNanoSession *s) const { delete s; }
};
using SessionPtr = std::unique_ptr<FunAsrNanoSession, SessionDeleter>;

// A new session: zeroed, both flash switches on, both caches of one sequence.
SessionPtr make_session();

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *params);

// Decoder audio rows of T adaptor rows: T without the low frame rate, else (T - 1) / 8
// + 1.
int32_t audio_token_count(int32_t T, bool use_low_frame_rate);

// The decoder's audio rows from T adaptor rows of `width` values: each is the mean of
// its `group` adaptor rows (the last group shorter), so the rows cover the whole
// recording.
void decoder_audio_rows(const float *adaptor, int32_t T, int32_t width, int32_t group, std::vector<float> &out);

// The language text of a run (null when none or empty); false for a text that is not
// a plain code (logged).
bool run_language(const sonaro_run_params *params, const char **language, const char *label);

// The encoder and the adaptor over the T feature rows in session.features; the
// decoder's audio rows in session.audio_embeds. The compute times are added to
// *encoder_us and *adaptor_us; `quiet` leaves failures unlogged (the batch run).
sonaro_status encode_utterance(FunAsrNanoSession &session, const FunAsrNanoModel &model, int32_t T, bool quiet,
                               int64_t *encoder_us, int64_t *adaptor_us);

// The most tokens a run generates (the first included): 12 per second of audio, at
// least 256, at most what the context leaves after the prompt.
int32_t generation_budget(const FunAsrNanoModel &model, int32_t n_audio, int32_t n_ctx_eff, int32_t T_prompt);

}  // namespace sonaro::funasr_nano
