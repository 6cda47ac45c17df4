#pragma once

// The streaming moonshine session and its runs: the encoder-decoder family's session
// (key/value cache, host frames, flash switches), the encoder over whole inputs or
// overlapping windows, the adapter, and the greedy decoder the single run, the stream
// and the batch share.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/model.h"
#include "core/handles.h"
#include "run/enc_dec_run.h"
#include "sonaro.h"
#include "tokenizer/tokenizer.h"

namespace sonaro::moonshine_streaming {

// enc_host holds the adapted frames (D values each) the cross keys and values are made
// from; enc_frames the encoder's own output (E values each).
class MoonshineStreamingSession : public enc_dec::EncDecSession {
 public:
  int32_t T_enc = 0;
  std::vector<float> enc_frames;
  // A single run's samples right-padded to whole raw frames, kept so that the next
  // run writes into memory already resident.
  std::vector<float> padded_pcm;
  std::vector<float> mask_host;  // the encoder's masks on their way up, kept likewise

  // Stream state. Sample i of the stream is pending_pcm[i - pcm_offset]; `adapted`
  // holds the adapted frames (D values each) of every encoded frame.
  std::vector<float> pending_pcm;
  int64_t pcm_offset = 0;
  int64_t received_samples = 0;
  std::vector<float> adapted;
  // The streamed encoder: the frames of each layer's input computed so far
  // (input_done[i] for layer i, the embedder's output being layer 0's input) and those
  // kept as the next step's context (E values each, from kept_from[i] on).
  std::vector<int64_t> input_done;
  std::vector<int64_t> kept_from;
  std::vector<std::vector<float>> kept;
  int32_t encoded_frames = 0;
  int32_t committed_frames = 0;
  int32_t decode_interval_frames = 1;
  bool frame_limit_reached = false;
  // The cross keys and values of the first cross_frames frames in the stream's cache
  // (one of P cross frames); a single run's or a batch's cache leaves none.
  int32_t cross_frames = 0;
  std::vector<int32_t> last_decode;             // the latest partial decode, the next one's draft
  std::deque<std::vector<int32_t>> hypotheses;  // the latest decodes
};

// Slot 2 of the descriptor: 1 for a model of another architecture.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
// Slot 3: one utterance from samples to text.
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *params);

// The encoder window a long input is split into: SONARO_MOONSHINE_STREAMING_ENC_WINDOW
// when it is a number from 1 to 1048576, else 1024 frames.
int32_t encoder_window();

// One slice of samples (a positive multiple of frame_len) through the encoder: T x E
// floats into `out`, T in *T_out.
sonaro_status encode_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm,
                            int n_samples, bool dump, std::vector<float> &out, int32_t *T_out);
// A whole input, in overlapping windows (each with the layers' left and right context)
// when it is longer than one window and its context.
sonaro_status encode_windowed(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm,
                              int n_samples, bool dump, std::vector<float> &out, int32_t *T_out);
// T encoder frames through the adapter at positions offset ... offset + T - 1: T x D
// floats into `out`; 17 past the position table.
sonaro_status run_adapter(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *frames,
                          int32_t T, int32_t offset, bool dump, std::vector<float> &out);

// The session's cache for T cross frames: kept when it is a one-sequence cache of the
// model's positions and T frames, else made anew; the cross keys then need a fill.
// `fills_cross`: the caller writes every cross frame at once, so a new cache's cross
// part is made resident in one request.
sonaro_status ensure_kv_cache(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T,
                              bool fills_cross);

// The token budget of T encoder frames (6.5 tokens a second plus 24) bounded by the
// position cap; *budget_binds tells which of the two binds.
int32_t decode_cap(const MoonshineStreamingHParams &hp, int32_t T, bool *budget_binds);

// Greedy decoding over the filled cross cache (the session's adapted frames) into
// `tokens`; 0, 18 (cap), 19 (repetition guard), 13 (abort) or the error. With `dump`,
// the first step's dumps and the raw logits at position kGen20Position; `quiet` (a
// stream's partial decodes) logs the truncation and repetition warnings at debug level.
// A `draft` (an earlier decode's tokens; not while dumping) goes through the decoder at
// once: the prefix the model predicts itself is kept, and the steps go on from there,
// so that the tokens are the step-by-step ones.
inline constexpr int32_t kGen20Position = 20;
sonaro_status decode_loop(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T, bool dump,
                          bool quiet, std::vector<int32_t> &tokens, const std::vector<int32_t> *draft = nullptr);

// Slot 4: the utterances one after another through the single run.
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int N,
                        const sonaro_run_params *params);
// Stream hooks (slots 5 to 9).
sonaro_status stream_check(sonaro_session *session, const sonaro_run_params *params, const sonaro_stream_params *stream);
sonaro_status stream_begin(sonaro_session *session, const sonaro_run_params *params, const sonaro_stream_params *stream);
sonaro_status stream_feed(sonaro_session *session, const float *pcm, int n, sonaro_stream_update *update);
sonaro_status stream_finalize(sonaro_session *session, sonaro_stream_update *update);
void stream_reset(sonaro_session *session);

// Asks the abort callback (true sets the aborted flag).
bool aborted_now(MoonshineStreamingSession &s);
// Re-decode frames of an interval of `interval_ms` (64-bit arithmetic), at least 1.
int32_t interval_frames(int64_t interval_ms, int64_t samples_per_frame);

// A result (the session's or a batch entry) from a token list: raw text, the text
// without one leading space, one entry per token and one segment; nothing for an
// empty list.
template <class Result>
void fill_result(Result &r, const Tokenizer &tok, const std::vector<int32_t> &tokens) {
  r.timestamp_kind = 0;
  if (tokens.empty()) return;
  r.raw_text = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  r.text = r.raw_text;
  if (!r.text.empty() && r.text[0] == ' ') r.text.erase(0, 1);
  r.tokens.clear();
  for (int32_t id : tokens) {
    ResultToken t;
    t.id = id;
    t.text = tok.decode(&id, 1);
    t.word_index = -1;
    r.tokens.push_back(t);
  }
  ResultSegment seg;
  seg.text = r.text;
  seg.n_tokens = static_cast<int32_t>(tokens.size());
  r.segments.assign(1, seg);
  r.has_result = true;
}

}  // namespace sonaro::moonshine_streaming
