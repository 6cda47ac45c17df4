#pragma once

// Parakeet live streams. A model trained with chunked, limited attention streams in
// one of two ways, fixed by its attention style:
//   - cache-aware (chunked_limited): every chunk of new mel frames is encoded once,
//     against per-layer caches of the previous chunks' keys, values and convolution
//     inputs, and its new encoder frames are decoded at once;
//   - buffered (chunked_limited_with_rc): windows of left context, chunk and right
//     context are encoded from scratch and only the chunk's frames are decoded.
// Both carry the RNN-T predictor state from step to step; decoded text is final.

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "sonaro.h"

namespace sonaro {
class SessionCore;
}

namespace sonaro::parakeet {

class ParakeetSession;

// ---- the stream decoder -------------------------------------------------------

// Decodes n encoder frames (rows of d floats) greedily, continuing from `state` and
// `last_token`; tokens get frame numbers from `frame_offset` and are appended to
// `out`. On success the state and last token are those from which the next call
// continues exactly as one call over both chunks would; on failure they are left as
// they were (tokens appended before the failure stay). 0, 1 (bad arguments, width
// mismatch), 2 (not an RNN-T head) or 8 (iteration cap).
//
// With `memo`, a chunk that ends on a blank leaves in it the predictor step of its
// final (state, last token), and a call that starts from that same pair takes the
// step from it instead of computing it again (the LSTM's weights are the bulk of
// what a chunk of a few frames would read). The memo keeps the pair it belongs to,
// so any other starting point simply computes the step.
struct PredictorMemo {
  bool valid = false;
  PredictorState from;  // the state the step was taken from
  int32_t token = -1;   // and the token it was fed
  PredictorState next;  // the step's new state
  std::vector<float> pred_proj;
};
int decode_rnnt_stream(const HostDecoderWeights &w, const float *enc, int n, int d, PredictorState &state,
                       int32_t &last_token, int64_t frame_offset, int n_threads, std::vector<TdtToken> &out,
                       PredictorMemo *memo = nullptr, const RowSplit *split = nullptr);
// The rows of the stream decoder's products shared among the session's pool workers.
RowSplit pool_row_split(SessionCore &session);

// Zeroed state of `layers` layers of `hidden` values.
void reset_stream_decoder_state(PredictorState &state, int layers, int hidden);

// ---- the streaming encoder graph ----------------------------------------------

// What one chunk's graph reads and writes of the per-layer caches (lists by layer).
struct StreamCacheIo {
  std::vector<ggml_tensor *> channel_in, time_in, channel_out, time_out;
  std::vector<ggml_tensor *> k_in, v_in, k_out, v_out;
  std::vector<ggml_tensor *> pos_proj;  // projected positions per layer, reused when it fits
  int32_t pos_proj_positions = -1;
};

struct StreamEncoderGraph {
  ggml_tensor *mel_in = nullptr;     // "stream.mel.in" [A, mels]
  ggml_tensor *pos_emb = nullptr;    // "stream.pos_emb.in" [d, L + 2T - 1], or null (projections reused)
  ggml_tensor *att_mask = nullptr;   // "stream.attn.chunked_mask.in" [T + L, T]
  ggml_tensor *prompt_one_hot = nullptr;
  ggml_tensor *spk_mask = nullptr, *bg_mask = nullptr;
  ggml_tensor *out = nullptr;        // the prompted output when there is a prompt, else "enc.final"
  ggml_tensor *final = nullptr, *prompted = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t cache_len = 0;             // L
  int32_t frames = 0;                // T
  bool kv_form = false;              // key/value caches (else the layer-input cache)
};

// The graph of one chunk of A mel frames (D leading subsampled frames dropped)
// against the caches of `io`; the cache outputs are filled into `io`. kv_kind:
// GGML_TYPE_F32, GGML_TYPE_F16 or conformer::kAutoKvType. A null output after a
// level-3 message on failure.
StreamEncoderGraph build_stream_encoder_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp,
                                              int A, int D, StreamCacheIo &io, int32_t kv_kind,
                                              const char *backend_name, bool speaker_masks);

// ---- stream geometry and load-time checks -------------------------------------

// The mel-frame geometry of a cache-aware stream for the pair (left, right).
struct ChunkGeometry {
  int32_t pre = 0, drop = 0, first_shift = 0, shift = 0, first_total = 0, total = 0;
};
ChunkGeometry chunk_geometry(const ParakeetHParams &hp, int32_t right);

// Encoder frames a causal subsampling makes of m mel frames.
int32_t causal_encoder_frames(int32_t mel_frames);

// The size of the layers' convolution cache: the causal left context.
int32_t conv_cache_frames(const ParakeetHParams &hp);

// Why a stream of the model cannot run with the pair (left, right) (empty: it can):
// the style, the subsampling, out-of-range streaming keys; and for an RNN-T head, in
// cache-aware streams, the convolution, the normalisation, a left context that is not
// a multiple of its chunk or exceeds the attention cache, a drop that leaves no
// subsampled frame. A stream of another head begins, and its stream decoder refuses
// the first chunk.
std::string stream_refusal(const ParakeetHParams &hp, int32_t left, int32_t right);

// Whether the streaming capability is set: a chunked-limited style with both contexts
// known, or chunked windows with their menus.
bool streaming_style(const ParakeetHParams &hp);

// ---- the session's stream state -----------------------------------------------

struct StreamState {
  StreamState() = default;
  StreamState(const StreamState &) = delete;
  StreamState &operator=(const StreamState &) = delete;
  ~StreamState();

  // Forgets the chunk graph (its tensors live in the session's per-run context, or in
  // the state's own one).
  void drop_memo() { memo_valid = false; }

  // With own_graph set, the chunk graph lives in the state's own context and is
  // allocated by its own scheduler (made from the session's backends), so several
  // streams of one session each keep their graph from chunk to chunk.
  bool own_graph = false;
  ggml_backend_sched_t own_sched = nullptr;
  ggml_context *own_ctx = nullptr;

  bool buffered = false;
  sonaro_run_params run_params{};
  std::vector<float> pending_audio;
  int64_t samples_fed = 0;
  int64_t pending_base = 0;  // absolute sample index of pending_audio[0]
  std::vector<float> mel;
  int64_t next_frame = 0;
  // Cache-aware geometry.
  int32_t att_right = 0, att_left = 0;
  ChunkGeometry geo;
  bool first_chunk = true;
  int32_t chunk_index = 0;
  // Caches: one buffer for every layer's tensors, which each chunk reads and rewrites.
  bool caches_ready = false;
  ggml_context *cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buf = nullptr;
  std::vector<ggml_tensor *> last_channel, last_time, last_k, last_v;
  int32_t cache_len = 0;
  int32_t cache_frames = 0;  // T_cache
  // Position projections per layer, for one position count.
  ggml_context *pos_ctx = nullptr;
  ggml_backend_buffer_t pos_buf = nullptr;
  std::vector<ggml_tensor *> pos_proj;
  int32_t pos_proj_positions = -1;
  std::vector<float> pos_table, inv_freq, mask;
  // The last chunk graph and its key.
  bool memo_valid = false;
  int32_t memo_frames = -1, memo_drop = -1, memo_positions = -1, memo_kv = -1;
  bool memo_masks = false;
  StreamEncoderGraph memo_graph;
  StreamCacheIo memo_io;
  int64_t graph_builds = 0;  // chunk graphs built in the session (statistics)
  std::vector<float> enc_out_host;
  // Decoder.
  PredictorState predictor;
  int32_t last_token = -1;
  PredictorMemo predictor_memo;
  int64_t frame_offset = 0;
  std::vector<TdtToken> tokens;
  // Buffered windows (encoder frames and samples).
  int32_t Lf = 0, Cf = 0, Rf = 0;
  int64_t consumed = 0, left_len = 0, chunk_len = 0, carry = 0;
  bool started = false;
  int64_t window_frames = 0;  // samples per encoder frame
};

// Allocates the session's caches once (status 0, 1 for degenerate sizes, 7); the
// second form those of another stream state.
int init_caches(ParakeetSession &session, const ParakeetModel &model);
int init_caches(StreamState &state, const ParakeetModel &model);

// One chunk: T mel frames ([mels][T]), the last S of them new, D subsampled frames
// dropped; optional per-frame speaker and background values (count each).
sonaro_status run_stream_chunk(ParakeetSession &session, const ParakeetModel &model, const float *chunk, int T, int D,
                               int S, const float *spk, const float *bg, int count);
// The same on a stream state other than the session's (the session lends its
// scheduler, graph context and thread count).
sonaro_status run_stream_chunk(ParakeetSession &session, StreamState &state, const ParakeetModel &model,
                               const float *chunk, int T, int D, int S, const float *spk, const float *bg, int count);

// The stream hooks of the descriptor.
bool accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag);
sonaro_status stream_check(sonaro_session *session, const sonaro_run_params *params,
                           const sonaro_stream_params *stream);
sonaro_status stream_begin(sonaro_session *session, const sonaro_run_params *params,
                           const sonaro_stream_params *stream);
sonaro_status stream_feed(sonaro_session *session, const float *pcm, int n, sonaro_stream_update *update);
sonaro_status stream_finalize(sonaro_session *session, sonaro_stream_update *update);
void stream_reset(sonaro_session *session);

// The chosen (left, right) pair of a cache-aware stream: 0, 1 or 14.
sonaro_status resolve_att_context(const ParakeetModel &model, const sonaro_stream_params *stream, int32_t &left,
                                  int32_t &right);
// The buffered window in encoder frames: 0, 1 or 14.
sonaro_status resolve_buffered_window(const ParakeetModel &model, const sonaro_stream_params *stream, int32_t &Lf,
                                      int32_t &Cf, int32_t &Rf);

// Rebuilds the session's result from the stream's tokens.
void emit_stream_result(ParakeetSession &session, const ParakeetModel &model);

}  // namespace sonaro::parakeet
