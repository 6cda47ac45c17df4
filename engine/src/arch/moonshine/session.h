#pragma once

// The moonshine speech session and its runs: the single-utterance run (encoder, cross
// keys and values once, greedy decoding from the decoder start token up to the
// position cap under the repetition guard) and the batch run (single runs in order on
// CPU-like devices, one batched decoder over all utterances elsewhere).

#include <cstdint>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/model.h"
#include "core/handles.h"
#include "run/enc_dec_run.h"
#include "sonaro.h"
#include "tokenizer/tokenizer.h"

namespace sonaro::moonshine {

// The session keeps the key/value cache and the host copy of the last encoder output
// (enc_host, d_model values per frame) between runs.
class MoonshineSession : public enc_dec::EncDecSession {
 public:
  int32_t T_enc = 0;  // frames of enc_host
};

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *params);

// Fills a result (the session's or a batch entry) from the generated tokens: the
// decoded text as the raw text, the text without one leading space, one segment
// carrying it; nothing at all for an empty list.
template <class Result>
void set_transcript(Result &r, const Tokenizer &tok, const std::vector<int32_t> &tokens) {
  r.timestamp_kind = 0;
  if (tokens.empty()) return;
  r.raw_text = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  r.text = r.raw_text;
  if (!r.text.empty() && r.text[0] == ' ') r.text.erase(0, 1);
  ResultSegment seg;
  seg.text = r.text;
  r.segments.push_back(seg);
  r.has_result = true;
}

// The first decoder step of a moonshine decoder over its filled cache: the start token
// at position 0 through the log-probability graph, dumped stage by stage when `dump`
// (the layers `dumped` picks, every layer when null); the next token in *next. Log
// lines begin with `who`.
sonaro_status first_decoder_step(enc_dec::EncDecSession &s, const enc_dec::DecoderDesc &dec, int32_t start_id,
                                 int32_t n_layers, int32_t T, bool dump, bool (*dumped)(int, int), const char *who,
                                 int32_t *next);

// Decodes encoded utterances together, one token each per step, over the session's
// batched cache (N sequences of T_max cross frames, already cleared): fills the cross
// keys and values from each active utterance's `frames` (T[i] x d_model floats; an
// inactive one keeps frame 0 open), then runs the shared batched greedy decode from
// `start` with key/value windows from `first_width` up to `max_width`, utterance i
// stopping at budgets[i] tokens. outs and reasons get one entry per utterance;
// *window the last window. Log lines begin with "<owner> run_batch".
struct BatchedUtterances {
  std::vector<const std::vector<float> *> frames;  // null: not taking part
  std::vector<int32_t> T;
  std::vector<int> budgets;
};
sonaro_status decode_batched(enc_dec::EncDecSession &s, const enc_dec::DecoderDesc &dec, const char *owner,
                             const BatchedUtterances &in, int32_t T_max, int first_width, int max_width,
                             int32_t start, int32_t eos, std::vector<std::vector<int32_t>> &outs,
                             std::vector<uint8_t> &reasons, int *window);

// The key/value cache element type of a session: F16 (1) for kv_type 2, else F32 (0).
int32_t cache_type(const MoonshineSession &session);

// Encodes one utterance into the session's host copy (T in session.T_enc); the encoder
// time is added to *encode_us. `batch` keeps the batch run's messages. With `cross`
// the encoder graph also writes the decoder's cross keys and values into the
// session's cache (made for T frames beforehand), and no host copy is kept.
sonaro_status encode_to_host(MoonshineSession &session, const MoonshineModel &model, const float *pcm, int n_samples,
                             bool batch, int64_t *encode_us, const enc_dec::DecoderDesc *cross = nullptr);

}  // namespace sonaro::moonshine
