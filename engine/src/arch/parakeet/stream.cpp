// The parakeet stream hooks: the choice of attention pair or window, the cutting of
// the fed audio into chunks (cache-aware) or windows (buffered), the result after
// each step and the stream's load-time checks.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "arch/parakeet/session.h"
#include "arch/parakeet/stream.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::parakeet {

namespace {

constexpr int64_t kRate = 16000;
constexpr size_t kWindowContextBytes = 4u << 20;

const ParakeetModel *model_of(const sonaro_session *s) {
  return s != nullptr ? static_cast<const ParakeetModel *>(s->model) : nullptr;
}

bool usable(const ParakeetModel *m) { return m != nullptr && !m->plan.backends.empty(); }

// The ext pointer is read only if the caller's struct_size says the struct has at least 16 bytes.
// Otherwise the stream is treated as having no extension.
const void *ext_of(const sonaro_stream_params *p) {
  return p != nullptr && p->struct_size >= 16 ? p->ext : nullptr;
}

// Audio samples behind one encoder frame, for example 8 * 160 = 1280.
int32_t frame_samples(const ParakeetHParams &hp) { return hp.subsampling_factor * hp.hop_length; }

// Whole milliseconds per encoder frame: 1280 samples at 16000 Hz give 80. The result is at least 1
// because resolve_buffered_window divides by it.
int32_t frame_ms_of(const ParakeetHParams &hp) {
  const int32_t rate = hp.sample_rate > 0 ? hp.sample_rate : 1;
  const int32_t ms = static_cast<int32_t>(static_cast<int64_t>(frame_samples(hp)) * 1000 / rate);
  return ms > 0 ? ms : 1;
}

// An empty menu gives 0, which resolve_buffered_window then refuses because 0 is not in that menu
// either.
int32_t largest(const std::vector<int32_t> &v) {
  int32_t best = 0;
  for (int32_t x : v) best = std::max(best, x);
  return best;
}

bool contains(const std::vector<int32_t> &v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::string menu_text(const std::vector<int32_t> &v, const char *after) {
  std::string t;
  for (int32_t x : v) t += std::to_string(x) + after;
  return t;
}

// The log-mel features of the retained audio into st.mel; 1 when too short.
int stream_mel(ParakeetSession &s, const ParakeetModel &m, int32_t &frames) {
  StreamState &st = s.stream;
  int32_t mels = 0;
  frames = 0;
  // A chunk's features are a few dozen frames: workers started for fewer frames than
  // this cost more than they save.
  constexpr int64_t kFramesPerWorker = 64;
  // An estimate from the sample count, good enough to choose the number of threads. The maximum
  // guards against a hop length of zero.
  const int64_t pending_frames = static_cast<int64_t>(st.pending_audio.size()) / std::max(m.hparams.hop_length, 1);
  const int threads =
      static_cast<int>(std::clamp<int64_t>(pending_frames / kFramesPerWorker, 1, session_thread_count(s.n_threads)));
  const int64_t t0 = ggml_time_us();
  const int r =
      m.frontend->compute(st.pending_audio.data(), st.pending_audio.size(), st.mel, mels, frames, threads, 0);
  s.mel_us += ggml_time_us() - t0;
  return r;
}

// A chunk of `pre` context frames before `next_frame` and `fresh` frames from it
// (a frame before the stream's start stays 0).
void build_chunk(const StreamState &st, int32_t mels, int32_t mel_frames, int64_t base_frame, int32_t pre,
                 int32_t fresh, std::vector<float> &chunk) {
  const int32_t T = pre + fresh;
  chunk.assign(static_cast<size_t>(mels) * T, 0.0f);
  for (int32_t t = 0; t < T; ++t) {
    // The wanted frame's position in the whole stream. st.mel covers only the retained audio, so
    // its column 0 is frame base_frame: with base_frame 94 and next_frame 105, nine context frames
    // start at frame 96, column 2.
    const int64_t a = st.next_frame - pre + t;
    const int64_t col = a - base_frame;
    // Frames outside the computed features keep the zero from assign.
    if (a < 0 || col < 0 || col >= mel_frames) continue;
    // Both arrays hold one mel band after another, but with different row lengths: T in the chunk
    // and mel_frames in st.mel.
    for (int32_t r = 0; r < mels; ++r)
      chunk[static_cast<size_t>(r) * T + t] = st.mel[static_cast<size_t>(r) * mel_frames + static_cast<size_t>(col)];
  }
}

// Takes microseconds and reports truncated milliseconds. With 1250000 received and 1040000
// consumed, the update says 1250 received, 1040 committed and 210 pending. A caller that wants no
// update passes null.
void fill_update(const ParakeetSession &s, sonaro_stream_update *u, bool changed, int64_t received_us,
                 int64_t consumed_us) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->received_ms = received_us / 1000;
  u->committed_ms = consumed_us / 1000;
  u->pending_ms = (received_us - consumed_us) / 1000;
}

void commit_feed(ParakeetSession &s, const ParakeetModel &m, size_t before) {
  // Without new tokens the result and its revision stay as they were, so a caller can rely on the
  // revision to notice a change.
  if (s.stream.tokens.size() == before) return;
  emit_stream_result(s, m);
  // emit_stream_result clears words and segments and fills only tokens, so there are none to
  // commit during a stream.
  s.committed_segments = s.committed_words = 0;
  s.revision += 1;
  s.committed_tokens = static_cast<int32_t>(s.tokens.size());
}

// Marks everything received as committed, so pending_ms becomes 0. The revision rises even if the
// last step added no token, and changed reports whether there is a result at all.
sonaro_status commit_final(ParakeetSession &s, sonaro_stream_update *u) {
  s.committed_us = s.received_us;
  s.committed_tokens = static_cast<int32_t>(s.tokens.size());
  s.committed_words = static_cast<int32_t>(s.words.size());
  s.committed_segments = static_cast<int32_t>(s.segments.size());
  s.revision += 1;
  fill_update(s, u, s.has_result, s.received_us, s.received_us);
  return SONARO_OK;
}

// Puts the decoder at the start of an utterance. The predictor state, last token and frame offset
// carry over from window to window, so they must be reset together or a new stream would continue
// the previous one.
void begin_decoder(StreamState &st, const ParakeetModel &m) {
  reset_stream_decoder_state(st.predictor, static_cast<int>(m.decoder.lstm.size()), m.decoder.H);
  st.last_token = -1;
  st.frame_offset = 0;
}

// ---- buffered windows ----------------------------------------------------------

// Drops audio no later window reads. The next window starts at most left_len +
// chunk_len (this window's left context and chunk, which become its left context)
// before the audio not yet decoded (consumed - carry).
void trim_buffered(StreamState &st) {
  // With lengths in encoder frames, consumed 25, carry 5, left_len 10 and chunk_len 5 give a start
  // of 5: audio before frame 5 can go.
  const int64_t start = std::max<int64_t>(0, st.consumed - st.carry - (st.left_len + st.chunk_len));
  const int64_t release = start - st.pending_base;
  if (release <= 0 || release > static_cast<int64_t>(st.pending_audio.size())) return;
  st.pending_audio.erase(st.pending_audio.begin(), st.pending_audio.begin() + release);
  // Must move with the erase: sample a of the stream is found at index a - pending_base.
  st.pending_base += release;
}

// Runs one window of left context, chunk and right context through a newly built encoder graph and
// decodes only the chunk's rows. o is the number of new samples taken in, and carry holds the
// samples taken in earlier but not yet decoded. The final window decodes everything left, with pad
// zero samples standing in for the right context that will never arrive.
sonaro_status run_buffered_window(ParakeetSession &s, const ParakeetModel &m, int64_t o, bool final, int64_t pad) {
  StreamState &st = s.stream;
  const ParakeetHParams &hp = m.hparams;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  if (!m.frontend) {
    engine_log(3, "parakeet buffered: model has no MelFrontend");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // Samples per encoder frame, set by stream_begin. A value below 1 would break the divisions
  // further down.
  const int64_t W = st.window_frames;
  if (W < 1) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t Ls = st.Lf * W, Cs = st.Cf * W, Rs = st.Rf * W;
  // All audio not yet decoded: the new samples plus the right context of the previous window.
  const int64_t X = o + st.carry;
  int64_t v;
  if (!final) {
    // One chunk is decoded now and the rest waits as right context. For Lf, Cf, Rf of 10, 5, 5 the
    // first window takes in 10 frames, decodes 5 and carries 5; the next takes in 5, which makes
    // 10 again.
    st.carry = X - Cs;
    v = Cs;
  } else {
    st.carry = 0;
    v = X;
  }
  // The previous window's left context and chunk together are the candidates for this window's
  // left context.
  const int64_t u = st.left_len + st.chunk_len;
  // What exceeds a full window is cut from the oldest side. In frames with 10, 5, 5, the left
  // context of successive windows grows 0, 5, 10 and then stays at 10, because 15 + 5 + 5 is 5
  // more than the 20 allowed.
  const int64_t excess = std::max<int64_t>(0, u + v + st.carry - Ls - Cs - Rs);
  st.left_len = u - excess;
  // The padding counts as part of the chunk here, so the window length w includes it.
  st.chunk_len = v + pad;
  const int64_t w = st.left_len + st.chunk_len + st.carry;
  // The stream position just after the window's last sample. In the final window it lies pad
  // samples beyond the audio received.
  const int64_t H = st.consumed + o + pad;
  std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(w, 0)), 0.0f);
  const int64_t have = st.pending_base + static_cast<int64_t>(st.pending_audio.size());
  for (int64_t k = 0; k < w; ++k) {
    const int64_t a = H - w + k;
    // Positions past the end of the audio stay zero, which is how the final window gets its
    // padding.
    if (a >= st.pending_base && a < have) audio[static_cast<size_t>(k)] = st.pending_audio[static_cast<size_t>(a - st.pending_base)];
  }
  const bool dumping = dump_enabled();
  const std::string stage = "stream.chunk." + std::to_string(st.chunk_index) + ".";
  dump_push_stage(stage.c_str());
  // Pops the dump stage on every return below, including the error paths, so that stages don't
  // pile up.
  struct Pop {
    ~Pop() { dump_pop_stage(); }
  } pop;
  if (dumping) {
    const int64_t shape[1] = {w};
    dump_host_f32("audio_in", audio.data(), w, shape, 1, "buffered_streaming.audio_in");
  }
  int32_t mels = 0, frames = 0;
  const int64_t t0 = ggml_time_us();
  const int mst = m.frontend->compute(audio.data(), audio.size(), st.mel, mels, frames, 0, 0);
  s.mel_us += ggml_time_us() - t0;
  if (mst != 0) {
    engine_log(3, "parakeet buffered: MelFrontend::compute failed (%s)",
               sonaro_status_string(static_cast<sonaro_status>(mst)));
    return static_cast<sonaro_status>(mst);
  }
  // Must come before the compute context is renewed, because the memo's graph lives in that
  // context.
  st.drop_memo();
  if (!enc_dec::ensure_compute_ctx(s, kWindowContextBytes)) {
    engine_log(3, "parakeet buffered: ggml_init for compute_ctx failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Also points into the old context, so it is cleared before a new graph is built.
  s.last_out = nullptr;
  // Whole encoder frames covered by the window; a partial frame at the end is not counted.
  const int32_t valid = static_cast<int32_t>(w / W);
  const int32_t window[4] = {st.Lf, st.Cf, st.Rf, valid};
  const int32_t kv = s.kv_type == 1 ? GGML_TYPE_F32 : s.kv_type == 2 ? GGML_TYPE_F16 : conformer::kAutoKvType;
  EncoderGraph g =
      build_encoder_graph(s.graph_ctx, m.weights, hp, frames, kv, m.backend_name.c_str(), window, 1, false, false, 0);
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  st.graph_builds += 1;
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, "parakeet", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.mel_in, st.mel.data(), 0, ggml_nbytes(g.mel_in));
  if (g.pos_emb != nullptr) {
    // The rows run over relative positions, and (P - 1) / 2 is the middle one: 19 when P is 39.
    const int64_t P = g.pos_emb->ne[1];
    enc_dec::fill_position_rows(hp.enc_d_model, (P - 1) / 2, P, st.pos_table, st.inv_freq);
    ggml_backend_tensor_set(g.pos_emb, st.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
  }
  const int32_t n = static_cast<int32_t>(g.final->ne[1]);
  // Encoder frames that stand for the window's samples. Any the graph produces beyond them are
  // padding, which both masks close.
  const int32_t open = std::min(valid, n);
  if (g.conv_mask != nullptr) {
    std::vector<float> cm(static_cast<size_t>(ggml_nelements(g.conv_mask)), 0.0f);
    std::fill_n(cm.begin(), std::min<size_t>(cm.size(), static_cast<size_t>(std::max(open, 0))), 1.0f);
    ggml_backend_tensor_set(g.conv_mask, cm.data(), 0, ggml_nbytes(g.conv_mask));
    if (dumping) dump_tensor("enc.conv.pad_mask", g.conv_mask, "encoder.conv.pad_mask");
  }
  if (g.att_mask != nullptr) {
    // The mask uses minus infinity for closed and 0 for open, so every position starts closed and
    // the loops open the allowed ones.
    st.mask.assign(static_cast<size_t>(ggml_nelements(g.att_mask)), -INFINITY);
    const int32_t keys = static_cast<int32_t>(g.att_mask->ne[0]);
    for (int32_t i = 0; i < std::min(open, static_cast<int32_t>(g.att_mask->ne[1])); ++i) {
      // The first frame of the query's chunk. All queries in a chunk see the same keys: with Lf,
      // Cf, Rf of 10, 5, 5, queries 10 to 14 all have c0 = 10 and see keys 0 to 19, further
      // limited to the open frames.
      const int32_t c0 = i - i % st.Cf;
      const int32_t lo = std::max(0, c0 - st.Lf), hi = std::min({keys - 1, c0 + st.Cf + st.Rf - 1, open - 1});
      for (int32_t k = lo; k <= hi; ++k) st.mask[static_cast<size_t>(i) * keys + k] = 0.0f;
    }
    // A padding query keeps one open key so that its row is never all closed.
    for (int32_t i = std::max(open, 0); i < static_cast<int32_t>(g.att_mask->ne[1]); ++i)
      st.mask[static_cast<size_t>(i) * keys] = 0.0f;
    ggml_backend_tensor_set(g.att_mask, st.mask.data(), 0, ggml_nbytes(g.att_mask));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t1 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  s.encode_us += ggml_time_us() - t1;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  const int32_t K = static_cast<int32_t>(g.out->ne[1]), width = static_cast<int32_t>(g.out->ne[0]);
  if (K < 1) {
    engine_log(3, "parakeet buffered: encoder produced %d frames", K);
    return SONARO_ERR_GGUF_LOAD;
  }
  st.enc_out_host.resize(static_cast<size_t>(K) * width);
  ggml_backend_tensor_get(g.out, st.enc_out_host.data(), 0, st.enc_out_host.size() * sizeof(float));
  if (dumping) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    static const char *const kNames[] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv",
                                         "enc.block.0.ff2", "enc.block.0.out"};
    static const char *const kStages[] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv",
                                          "encoder.block0.ff2", "encoder.block0.out"};
    for (int i = 0; i < 5; ++i)
      if (g.block0[i] != nullptr) dump_tensor(kNames[i], g.block0[i], kStages[i]);
    if (g.mid_out != nullptr) {
      const std::string name = "enc.block." + std::to_string(g.mid_index) + ".out";
      dump_tensor(name.c_str(), g.mid_out, "encoder.block.mid.out");
    }
    if (g.last_out != nullptr) {
      const std::string name = "enc.block." + std::to_string(g.last_index) + ".out";
      dump_tensor(name.c_str(), g.last_out, "encoder.block.last.out");
    }
    const int64_t shape[2] = {K, width};
    dump_host_f32("enc.final", st.enc_out_host.data(), static_cast<int64_t>(K) * width, shape, 2, "encoder.final");
  }
  // Rows before this one are left context that an earlier window has already decoded. Decoding
  // them again would repeat their tokens.
  const int64_t P0 = st.left_len / W;
  if (P0 < K) {
    // A regular window stops after its chunk, since its right-context rows are decoded by a later
    // window that sees more audio after them. The final window has no successor and takes every
    // remaining row. With a left context of 10 frames, a chunk of 5 and K = 20, a regular window
    // decodes rows 10 to 14.
    const int64_t Q = final ? K - P0 : std::min<int64_t>(st.chunk_len / W, K - P0);
    if (Q >= 1) {
      const float *rows = st.enc_out_host.data() + static_cast<size_t>(P0) * width;
      if (dumping) {
        const int64_t shape[2] = {Q, width};
        dump_host_f32("enc_out", rows, Q * width, shape, 2, "buffered_streaming.enc_out");
      }
      const RowSplit split = pool_row_split(s);
      const int64_t t2 = ggml_time_us();
      // Continues from the predictor state and last token of the previous window and appends to
      // st.tokens, so windows must be decoded in order and without gaps.
      const int ds = decode_rnnt_stream(m.decoder, rows, static_cast<int>(Q), width, st.predictor, st.last_token,
                                        st.frame_offset, s.n_threads, st.tokens, &st.predictor_memo, &split);
      s.decode_us += ggml_time_us() - t2;
      if (ds != 0) return static_cast<sonaro_status>(ds);
      // Counts the encoder frames decoded so far, so that the next window's tokens are placed
      // after this one's.
      st.frame_offset += Q;
    }
  }
  // From now on a window needs only Cf new frames, because the right context of this one is
  // already held.
  st.started = true;
  st.consumed += o;
  st.chunk_index += 1;
  // Reads consumed, carry, left_len and chunk_len, so it runs only after all four describe the
  // finished window.
  trim_buffered(st);
  return SONARO_OK;
}

// ---- cache-aware chunks --------------------------------------------------------

sonaro_status feed_cache_aware(ParakeetSession &s, const ParakeetModel &m, sonaro_stream_update *u, size_t before) {
  StreamState &st = s.stream;
  const ParakeetHParams &hp = m.hparams;
  // Exact because audio is released below in whole hops, which keeps pending_base a multiple of
  // the hop length.
  const int64_t base_frame = st.pending_base / hp.hop_length;
  // Half an FFT window rounded up to whole hops: a hop of 160 and an n_fft of 512 give 415 / 160 =
  // 2 frames. Frames this close to the end of the audio would still change when more audio
  // arrives.
  const int64_t lookahead = (hp.hop_length + hp.n_fft / 2 - 1) / hp.hop_length;
  {
    // No chunk is due until the features reach its frames and the lookahead: the
    // front-end's frame count says so without computing them.
    const int32_t S = st.first_chunk ? st.geo.first_shift : st.geo.shift;
    const int64_t can = base_frame + m.frontend->frame_count(st.pending_audio.size()) - st.next_frame;
    if (can < S + lookahead) {
      fill_update(s, u, false, s.received_us, s.committed_us);
      return SONARO_OK;
    }
  }
  int32_t frames = 0;
  const int r = stream_mel(s, m, frames);
  // The front-end's answer for audio that is too short. It means no chunk is due yet, so the feed
  // succeeds without a change.
  if (r == SONARO_ERR_INVALID_ARGUMENT) {
    fill_update(s, u, false, s.received_us, s.committed_us);
    return SONARO_OK;
  }
  if (r != 0) return static_cast<sonaro_status>(r);
  std::vector<float> chunk;
  // Runs every chunk that is due, since one feed may bring audio for several. The loop ends
  // because run_stream_chunk is expected to move st.next_frame forward; nothing here does.
  for (;;) {
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    // The first chunk has its own size and drops no frames, as no audio comes before it. All three
    // values are read before first_chunk is cleared below.
    const int32_t S = st.first_chunk ? st.geo.first_shift : st.geo.shift;
    const int32_t T = st.first_chunk ? st.geo.first_total : st.geo.total;
    const int32_t D = st.first_chunk ? 0 : st.geo.drop;
    const int64_t available = base_frame + frames - st.next_frame;
    if (available < S + lookahead) break;
    build_chunk(st, hp.num_mels, frames, base_frame, T - S, S, chunk);
    st.first_chunk = false;
    if (sonaro_status cs = run_stream_chunk(s, m, chunk.data(), T, D, S, nullptr, nullptr, 0)) return cs;
  }
  commit_feed(s, m, before);
  // Keep what the next chunk's context and the front-end's window need.
  const int64_t limit = hp.hop_length * (st.next_frame - (st.geo.total - st.geo.shift)) - hp.n_fft / 2;
  if (limit > st.pending_base) {
    // Rounded down to whole hops so that the retained audio still starts on a frame boundary: from
    // a base of 0, a limit of 15104 releases 15040 samples, or 94 hops.
    const int64_t release = (limit - st.pending_base) / hp.hop_length * hp.hop_length;
    if (release > 0 && static_cast<int64_t>(st.pending_audio.size()) >= release) {
      st.pending_audio.erase(st.pending_audio.begin(), st.pending_audio.begin() + release);
      st.pending_base += release;
    }
  }
  // Time covered by the chunks run so far: 105 frames of 160 samples at 16000 Hz are 1050000
  // microseconds. Multiplying first keeps the fraction that an early division would lose.
  s.committed_us = st.next_frame * hp.hop_length * 1000000 / hp.sample_rate;
  fill_update(s, u, st.tokens.size() != before, s.received_us, s.committed_us);
  return SONARO_OK;
}

// Runs what the feeds left over as one last chunk. No lookahead is required any more, because no
// further audio can change the last frames. After a completed feed fewer than a shift plus the
// lookahead remain, so a single chunk is enough.
sonaro_status finalize_cache_aware(ParakeetSession &s, const ParakeetModel &m) {
  StreamState &st = s.stream;
  const ParakeetHParams &hp = m.hparams;
  if (st.pending_audio.empty()) return SONARO_OK;
  int32_t frames = 0;
  const int r = stream_mel(s, m, frames);
  if (r == SONARO_ERR_INVALID_ARGUMENT) return SONARO_OK;
  if (r != 0) return static_cast<sonaro_status>(r);
  const int64_t base_frame = st.pending_base / hp.hop_length;
  const int64_t remaining = base_frame + frames - st.next_frame;
  if (remaining <= 0) return SONARO_OK;
  const int32_t S = st.first_chunk ? st.geo.first_shift : st.geo.shift;
  const int32_t T = st.first_chunk ? st.geo.first_total : st.geo.total;
  const int32_t D = st.first_chunk ? 0 : st.geo.drop;
  std::vector<float> chunk;
  // The usual context, T - S frames, followed by all the remaining frames instead of a regular
  // shift.
  build_chunk(st, hp.num_mels, frames, base_frame, T - S, static_cast<int32_t>(remaining), chunk);
  st.first_chunk = false;
  const int32_t total = T - S + static_cast<int32_t>(remaining);
  // A last chunk too short to keep a frame after the drop has nothing to decode.
  if (D > 0 && causal_encoder_frames(total) <= D) return SONARO_OK;
  return run_stream_chunk(s, m, chunk.data(), total, D, static_cast<int32_t>(remaining), nullptr, nullptr, 0);
}

}  // namespace

// ---- geometry and checks -------------------------------------------------------

int32_t causal_encoder_frames(int32_t m) { return stage_lengths(m, true).l3; }

// Sizes in mel frames, except drop, which is in encoder frames. Hyperparameters that are zero or
// negative fall back to values derived from the subsampling. With a subsampling of 8, R = 3 and no
// overrides: pre 9, drop 2, shift 32 and total 41.
ChunkGeometry chunk_geometry(const ParakeetHParams &hp, int32_t R) {
  ChunkGeometry g;
  const int32_t sub = hp.subsampling_factor;
  g.pre = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sub + 1;
  g.drop = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (g.pre - 1) / std::max(sub, 1) + 1;
  const int32_t sff = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sub;
  g.shift = (R + 1) * sub;
  // The first chunk has no context in front, so its total equals its shift. With R = 3 and
  // sampling_frames_first = 1 it is 25 frames instead of the regular 32.
  g.first_shift = R * sub + sff;
  g.first_total = g.first_shift;
  g.total = g.pre + g.shift;
  return g;
}

bool streaming_style(const ParakeetHParams &hp) {
  if (hp.att_context_style == kStyleChunkedLimited) return hp.att_context_left >= 0 && hp.att_context_right >= 0;
  return hp.att_context_style == kStyleChunkedLimitedRc && !hp.att_chunk_left_choices.empty() &&
         !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty();
}

namespace {

// The attribute lets the compiler check the arguments against the format. A message longer than
// 511 characters is cut off, not overrun.
__attribute__((format(printf, 1, 2))) std::string say(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

// Returns the reason the model can't stream with this context, or an empty string if it can. The
// order matters: the range check comes before chunk_geometry, whose products are 32-bit.
std::string stream_refusal(const ParakeetHParams &hp, int32_t l, int32_t r) {
  if (hp.att_context_style != kStyleChunkedLimited && hp.att_context_style != kStyleChunkedLimitedRc)
    return "parakeet: this model's attention style (regular) does not stream";
  // The chunk and window geometry is computed for a subsampling of 8 and keys in range.
  if (hp.subsampling_factor != 8)
    return say("parakeet stream: unsupported subsampling_factor=%d (only 8 implemented)", hp.subsampling_factor);
  const bool cached = hp.att_context_style == kStyleChunkedLimited;
  if (cached && (hp.pre_encode_cache_size > 100000 || hp.sampling_frames_first > 100000 || r > 100000))
    return say("parakeet: streaming pre_encode_cache_size=%d / sampling_frames_first=%d / att_context_right=%d are out "
               "of range",
               hp.pre_encode_cache_size, hp.sampling_frames_first, r);
  // The checks that follow concern only the attention and convolution caches of an RNNT model, so
  // buffered models and other heads are done here.
  if (hp.head_kind != kHeadRnnt || !cached) return {};
  if (hp.conv_kernel < 3 || hp.conv_context_left != hp.conv_kernel - 1 || hp.conv_context_right != 0)
    return "parakeet: cache-aware streaming needs a causal convolution (conv_context_left = conv_kernel - 1, "
           "conv_context_right = 0)";
  if (hp.normalize != "none")
    return "parakeet: cache-aware streaming needs fixed features (frontend normalize \"none\"); per-feature "
           "statistics would depend on how the audio is fed";
  if (l < 0 || r < 0) return "parakeet: cache-aware streaming needs a non-negative attention context";
  // The cache holds whole chunks of keys, so that a chunk's queries share their keys.
  const int32_t cache = hp.att_context_left, h = r + 1;
  if (l % h != 0 || l > cache || cache % h != 0)
    return say("parakeet: streaming context (%d, %d) does not fit the attention cache of %d frames (the left context "
               "and the cache must be multiples of the chunk of %d frames, the left context at most the cache)",
               l, r, cache, h);
  const ChunkGeometry g = chunk_geometry(hp, r);
  const int32_t frames = causal_encoder_frames(g.total);
  // Every chunk after the first drops this many encoder frames, so at least one has to remain or
  // those chunks would produce nothing.
  if (g.drop >= frames)
    return say("parakeet: streaming drop_extra_pre_encoded=%d leaves no frame of the %d a chunk of %d mel frames makes "
               "(att_context_right=%d, pre_encode_cache_size=%d)",
               g.drop, frames, g.total, r, g.pre);
  return {};
}

// Each extension belongs to one attention style, so a model accepts at most one of the two tags.
bool accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag) {
  if (model == nullptr || context != SONARO_EXT_STREAM) return false;
  const auto *m = static_cast<const ParakeetModel *>(model);
  const int32_t style = m->hparams.att_context_style;
  return (tag == SONARO_EXT_TAG_PARAKEET_STREAM && style == kStyleChunkedLimited) ||
         (tag == SONARO_EXT_TAG_PARAKEET_BUFFERED && style == kStyleChunkedLimitedRc);
}

sonaro_status resolve_att_context(const ParakeetModel &m, const sonaro_stream_params *stream, int32_t &left,
                                  int32_t &right) {
  const ParakeetHParams &hp = m.hparams;
  // The model's own pair is set first, so the early successful returns below leave a usable
  // answer.
  left = hp.att_context_left;
  right = hp.att_context_right;
  const void *ext = ext_of(stream);
  if (sonaro_status st = sonaro_ext_check(ext, SONARO_EXT_TAG_PARAKEET_STREAM, 24)) return st;
  if (ext == nullptr) return SONARO_OK;
  sonaro_parakeet_stream_params p;
  // Copied to a local struct rather than read through a cast, so the caller's pointer needs no
  // particular alignment.
  std::memcpy(&p, ext, sizeof p);
  if (p.att_context_right == -1) return SONARO_OK;
  if (p.att_context_right < -1) {
    engine_log(3,
               "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from "
               "the model's training menu",
               p.att_context_right);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // The caller chooses only the right context, and the left one comes with it from the menu. If
  // several pairs share that right context, the first wins.
  for (const auto &[l, r] : hp.att_context_size_choices)
    if (r == p.att_context_right) {
      left = l;
      right = r;
      return SONARO_OK;
    }
  std::string avail;
  for (const auto &pair : hp.att_context_size_choices) avail += std::to_string(pair.second) + " ";
  engine_log(3, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
             p.att_context_right, avail.c_str());
  return SONARO_ERR_INVALID_ARGUMENT;
}

sonaro_status resolve_buffered_window(const ParakeetModel &m, const sonaro_stream_params *stream, int32_t &Lf,
                                      int32_t &Cf, int32_t &Rf) {
  const ParakeetHParams &hp = m.hparams;
  // The default is the largest entry of each menu, and a field of -1 keeps it.
  Lf = largest(hp.att_chunk_left_choices);
  Cf = largest(hp.att_chunk_chunk_choices);
  Rf = largest(hp.att_chunk_right_choices);
  const void *ext = ext_of(stream);
  if (sonaro_status st = sonaro_ext_check(ext, SONARO_EXT_TAG_PARAKEET_BUFFERED, 32)) return st;
  if (ext != nullptr) {
    sonaro_parakeet_buffered_params p;
    std::memcpy(&p, ext, sizeof p);
    const int32_t fm = frame_ms_of(hp);
    const int32_t ms[3] = {p.left_ms, p.chunk_ms, p.right_ms};
    int32_t *out[3] = {&Lf, &Cf, &Rf};
    for (int i = 0; i < 3; ++i) {
      if (ms[i] == -1) continue;
      // Only whole encoder frames are accepted: with frames of 80 ms, 400 becomes 5 frames, while
      // 100 is refused instead of rounded.
      if (ms[i] < -1 || ms[i] % fm != 0) {
        engine_log(3,
                   "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                   "select the model default; otherwise the value must be 0 or a positive exact multiple of the %d "
                   "ms encoder frame.",
                   p.left_ms, p.chunk_ms, p.right_ms, fm);
        return SONARO_ERR_INVALID_ARGUMENT;
      }
      *out[i] = ms[i] / fm;
    }
  }
  // Each size is checked against its own menu, so any combination of listed values passes. The
  // defaults go through the same check.
  if (!contains(hp.att_chunk_left_choices, Lf) || !contains(hp.att_chunk_chunk_choices, Cf) ||
      !contains(hp.att_chunk_right_choices, Rf)) {
    const std::string allowed = "L=" + menu_text(hp.att_chunk_left_choices, ",") + " C=" +
                                menu_text(hp.att_chunk_chunk_choices, ",") + " R=" +
                                menu_text(hp.att_chunk_right_choices, ",");
    engine_log(3, "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
               Lf, Cf, Rf, allowed.c_str());
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // With a chunk of 0, stream_feed would need no new audio after the first window and loop without
  // end, and the mask code would divide by zero.
  if (Cf <= 0) return SONARO_ERR_INVALID_ARGUMENT;
  return SONARO_OK;
}

// Answers whether a stream could start with these parameters and leaves the session's stream state
// alone, so it may be called before stream_begin, which runs it again.
sonaro_status stream_check(sonaro_session *session, const sonaro_run_params *params,
                           const sonaro_stream_params *stream) {
  const ParakeetModel *m = model_of(session);
  if (!usable(m)) return SONARO_ERR_INVALID_ARGUMENT;
  const ParakeetHParams &hp = m->hparams;
  if (hp.att_context_style != kStyleChunkedLimited && hp.att_context_style != kStyleChunkedLimitedRc)
    return SONARO_ERR_NOT_IMPLEMENTED;
  if (!m->frontend) {
    engine_log(3, "parakeet stream: model has no MelFrontend");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (hp.has_prompt) {
    const char *lang = params != nullptr ? params->language : nullptr;
    if (prompt_id(hp, lang) < 0) {
      engine_log(3, "parakeet stream: language %s%s%s not in prompt dictionary", lang ? "\"" : "",
                 lang ? lang : "<null>", lang ? "\"" : "");
      return SONARO_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  // The buffered style fills all three with window sizes, the cache-aware style only the first two
  // with its attention pair. stream_refusal uses the two numbers only for the cache-aware style.
  int32_t a = 0, b = 0, c = 0;
  const sonaro_status rs = hp.att_context_style == kStyleChunkedLimitedRc ? resolve_buffered_window(*m, stream, a, b, c)
                                                                           : resolve_att_context(*m, stream, a, b);
  if (rs != SONARO_OK) return rs;
  const std::string why = stream_refusal(hp, a, b);
  if (!why.empty()) {
    engine_log(3, "%s", why.c_str());
    return SONARO_ERR_NOT_IMPLEMENTED;
  }
  return SONARO_OK;
}

// Starts a stream on a session that may have run one before. All refusals from stream_check come
// first, so a rejected call leaves the previous state in place; after that, the counters, audio,
// tokens and decoder are reset together.
sonaro_status stream_begin(sonaro_session *session, const sonaro_run_params *params,
                           const sonaro_stream_params *stream) {
  const ParakeetModel *m = model_of(session);
  if (!usable(m)) return SONARO_ERR_INVALID_ARGUMENT;
  auto &s = *static_cast<ParakeetSession *>(session);
  StreamState &st = s.stream;
  const ParakeetHParams &hp = m->hparams;
  dump_init();
  if (hp.att_context_style != kStyleChunkedLimited && hp.att_context_style != kStyleChunkedLimitedRc)
    return SONARO_ERR_NOT_IMPLEMENTED;
  // Refused here too, so that a caller that skips the check never reaches a chunk.
  if (sonaro_status cs = stream_check(session, params, stream)) return cs;
  st.samples_fed = 0;
  st.pending_audio.clear();
  st.pending_base = 0;
  st.tokens.clear();
  st.chunk_index = 0;
  // Kept for the whole stream, because the feed and finalize calls don't receive the run
  // parameters again.
  st.run_params = params != nullptr ? *params : sonaro_run_params{};
  s.received_us = s.committed_us = 0;
  // Despite the name this is a number of samples: the length of one encoder frame, by which Lf, Cf
  // and Rf are multiplied.
  st.window_frames = frame_samples(hp);
  begin_decoder(st, *m);
  if (hp.att_context_style == kStyleChunkedLimitedRc) {
    if (sonaro_status rs = resolve_buffered_window(*m, stream, st.Lf, st.Cf, st.Rf)) return rs;
    st.buffered = true;
    st.consumed = st.left_len = st.chunk_len = st.carry = 0;
    st.started = false;
    return SONARO_OK;
  }
  st.buffered = false;
  int32_t left = 0, right = 0;
  if (sonaro_status rs = resolve_att_context(*m, stream, left, right)) return rs;
  if (params != nullptr && params->diarize == SONARO_REQUEST_ON && m->diarizer_embedded)
    engine_log(2,
               "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker "
               "(use sonaro_run for multitalker)");
  if (int cs = init_caches(s, *m)) return static_cast<sonaro_status>(cs);
  // The cache buffer can outlive a stream, so its old contents are cleared and cache_len below
  // starts at 0 again.
  if (st.cache_buf != nullptr) ggml_backend_buffer_clear(st.cache_buf, 0);
  st.cache_len = 0;
  st.next_frame = 0;
  // The chunk size depends only on the right context. The left one is kept separately in att_left.
  st.geo = chunk_geometry(hp, right);
  st.att_right = right;
  st.att_left = left;
  st.first_chunk = true;
  return SONARO_OK;
}

// Adds the samples to the retained audio and runs every window or chunk that is now complete. A
// feed too small to complete one still succeeds and reports the new received time.
sonaro_status stream_feed(sonaro_session *session, const float *pcm, int n, sonaro_stream_update *u) {
  if (session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto &s = *static_cast<ParakeetSession *>(session);
  StreamState &st = s.stream;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  if (pcm != nullptr && n > 0) st.pending_audio.insert(st.pending_audio.end(), pcm, pcm + n);
  st.samples_fed += std::max(n, 0);
  s.received_us = st.samples_fed * 1000000 / kRate;
  const ParakeetModel *m = model_of(session);
  if (!usable(m) || !m->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  const size_t before = st.tokens.size();
  if (!st.buffered) return feed_cache_aware(s, *m, u, before);
  bool ran = false;
  for (;;) {
    // The first window waits for its chunk and right context, later ones only for a chunk. With Cf
    // and Rf of 5 and 1280 samples per frame, that is 12800 samples at first and 6400 after that.
    const int64_t need = static_cast<int64_t>(st.Cf + (st.started ? 0 : st.Rf)) * st.window_frames;
    if (st.consumed + need > st.samples_fed) break;
    if (sonaro_status ws = run_buffered_window(s, *m, need, false, 0)) return ws;
    ran = true;
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
  }
  // Called once after all windows, so one feed raises the revision by at most 1, however many
  // windows it ran.
  commit_feed(s, *m, before);
  // The carry has been encoded as right context but not decoded, so it isn't committed: 12800
  // consumed with a carry of 6400 commits 400000 microseconds.
  if (ran) s.committed_us = (st.consumed - st.carry) * 1000000 / kRate;
  fill_update(s, u, st.tokens.size() != before, s.received_us, s.committed_us);
  return SONARO_OK;
}

sonaro_status stream_finalize(sonaro_session *session, sonaro_stream_update *u) {
  if (session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto &s = *static_cast<ParakeetSession *>(session);
  StreamState &st = s.stream;
  const ParakeetModel *m = model_of(session);
  if (!usable(m) || !m->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  const size_t before = st.tokens.size();
  if (st.buffered) {
    // Even when all audio has been taken in, the carry of the last window still has to be decoded.
    if (st.consumed < st.samples_fed || st.carry > 0) {
      if (s.abort_requested()) return SONARO_ERR_ABORTED;
      // Pads with a full right context of silence, so that the last real frames are encoded with
      // something after them.
      if (sonaro_status ws = run_buffered_window(s, *m, st.samples_fed - st.consumed, true,
                                                 static_cast<int64_t>(st.Rf) * st.window_frames))
        return ws;
    }
  } else if (sonaro_status fs = finalize_cache_aware(s, *m)) {
    return fs;
  }
  // Rebuilds the result if tokens were added, and also if there was none, which leaves an empty
  // but consistent result for a stream without tokens.
  if (st.tokens.size() != before || !s.has_result) emit_stream_result(s, *m);
  return commit_final(s, u);
}

void stream_reset(sonaro_session *session) {
  if (session == nullptr) return;
  auto &s = *static_cast<ParakeetSession *>(session);
  s.stream.pending_audio.clear();
  // clear alone would keep the buffer's memory. The remaining stream state is reset by the next
  // stream_begin.
  s.stream.pending_audio.shrink_to_fit();
  s.stream.samples_fed = 0;
}

// Rebuilds the whole result from all tokens of the stream instead of appending to it, so calling
// it again gives the same result.
void emit_stream_result(ParakeetSession &s, const ParakeetModel &m) {
  StreamState &st = s.stream;
  const ParakeetHParams &hp = m.hparams;
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  if (st.tokens.empty()) {
    s.has_result = false;
    s.timestamp_kind = 0;
    return;
  }
  // Kept as a double and multiplied by the frame number, so that rounding errors don't add up
  // along a long stream. A subsampling of 8 with a hop of 160 at 16000 Hz gives 80.
  const double frame_ms = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
  const bool keep = st.run_params.keep_special_tokens != 0;
  const int64_t received_ms = s.received_us / 1000;
  std::vector<int32_t> ids, all;
  for (const TdtToken &d : st.tokens) {
    all.push_back(d.token);
    // A hidden token is missing from the tokens and the text but has already been added to the ids
    // for raw_text.
    if (!keep && is_hidden_token(m.tok, d.token)) continue;
    ResultToken t;
    t.id = d.token;
    t.text = m.tok.decode(&d.token, 1);
    t.score = d.confidence;
    // With frames of 80 ms, a token at frame 12 lasting 2 frames runs from 960 to 1120 ms.
    t.t0_ms = std::llround(frame_ms * d.frame);
    t.t1_ms = std::llround(frame_ms * (d.frame + d.duration));
    // The final window also decodes rows over its zero padding, so a token could end after the
    // audio received. The end is limited first and the start then to that end, which keeps t0_ms
    // at or below t1_ms.
    if (st.buffered) {
      t.t1_ms = std::min(t.t1_ms, received_ms);
      t.t0_ms = std::min(t.t0_ms, t.t1_ms);
    }
    t.seg_index = 0;
    // No words are built while streaming, so no token belongs to one.
    t.word_index = -1;
    s.tokens.push_back(std::move(t));
    ids.push_back(d.token);
  }
  // Decodes the whole list in one call rather than joining the tokens' own texts, since a piece
  // decoded alone can differ from the same piece in context.
  s.text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  clean_text(s.text);
  s.raw_text = m.tok.decode(all.data(), static_cast<int32_t>(all.size()));
  s.has_result = true;
  s.timestamp_kind = SONARO_TIMESTAMPS_TOKEN;
}

}  // namespace sonaro::parakeet
