/*
 * Scores a stream of audio frames in chunks. Per chunk, frame_windows cuts the samples into
 * overlapping windows, compute_gates runs the front-end, encoder and input half of the LSTM as one
 * batched graph, and decode_frame then steps through the frames on the host, since the recurrence
 * needs them in order. The session carries the audio context and the LSTM state between chunks and
 * calls, until prepare_stream resets them. The graph is kept and rebuilt only when the batch size
 * changes.
 */
#include "arch/silero_vad/session.h"

#include <algorithm>
#include <cstdio>

#include "arch/silero_vad/decoder/decoder.h"
#include "config/switches.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::silero_vad {

namespace {

// Must not exceed the batch of 256 for which load_hparams checks the matrix sizes.
constexpr int32_t kMaxChunk = 256;
// Smaller chunks are padded to this many frames, so 1 to 4 frames share one graph size.
constexpr int32_t kMinBatch = 4;
constexpr int kGraphNodes = 64;

Model &model_of(Session &s) { return *static_cast<Model *>(s.model); }

// Writes steps[0] windows per frame to batch_windows and leaves the context ready for the next
// frame. It must see each frame once, in stream order.
void frame_windows(Session &s, const float *pcm, int32_t n) {
  const Hparams &hp = model_of(s).hp;
  const int32_t W = hp.window_samples;
  for (int32_t f = 0; f < n; ++f) {
    const float *frame = pcm + static_cast<int64_t>(f) * hp.frame_samples;
    std::copy(s.context.begin(), s.context.end(), s.window.begin());
    std::copy(frame, frame + hp.frame_samples, s.window.begin() + hp.context_samples);
    // Mirrors the tail without repeating the last sample. With W = 576, index 576 takes 574 and
    // index 639 takes 511.
    for (int32_t k = 0; k < hp.reflect_pad; ++k) s.window[W + k] = s.window[W - 2 - k];
    float *dst = s.batch_windows.data() + static_cast<int64_t>(f) * hp.steps[0] * hp.n_fft;
    // Windows overlap by n_fft - hop_length: by default they start at 0, 128, 256 and 384, and the
    // last ends at 640, the padded length.
    for (int32_t j = 0; j < hp.steps[0]; ++j)
      std::copy_n(s.window.begin() + j * hp.hop_length, hp.n_fft, dst + static_cast<int64_t>(j) * hp.n_fft);
    // The last context_samples of context plus frame, indices 512 to 575 by default, lead the next
    // window. They end before the mirrored part.
    std::copy_n(s.window.begin() + hp.frame_samples, hp.context_samples, s.context.begin());
  }
}

// Replaces the session graph with one for b frames. On failure graph is left null, so the next
// compute_gates tries again.
int build_graph(Session &s, int32_t b) {
  Model &m = model_of(s);
  const Hparams &hp = m.hp;
  if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
  s.graph_ctx = nullptr;
  // The tensor pointers belonged to the context just freed, so they are dropped before anything
  // can fail.
  s.release_scratch();
  ggml_init_params ip{ggml_graph_overhead_custom(kGraphNodes, false) + 64 * ggml_tensor_overhead(), nullptr, true};
  s.graph_ctx = ggml_init(ip);
  if (s.graph_ctx == nullptr) return 7;
  ggml_context *ctx = s.graph_ctx;
  const int64_t Fp = hp.n_freq_pad, T0 = hp.steps[0];
  s.fe_windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, T0 * b);
  ggml_set_name(s.fe_windows, "fe.windows");
  ggml_set_input(s.fe_windows);
  ggml_tensor *x = ggml_mul_mat(ctx, m.padded_basis, s.fe_windows);
  // The upper Fp values of a column are the real part and the lower Fp the imaginary part. Each
  // view skips half of every column, so ggml_cont packs it before the arithmetic.
  ggml_tensor *re = ggml_cont(ctx, ggml_view_2d(ctx, x, Fp, T0 * b, x->nb[1], 0));
  ggml_tensor *im = ggml_cont(ctx, ggml_view_2d(ctx, x, Fp, T0 * b, x->nb[1], Fp * sizeof(float)));
  s.fe_stft_mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
  ggml_set_name(s.fe_stft_mag, "fe.stft_mag");
  // Joins the T0 steps of a frame into one column, 136 * 4 = 544 values by default, to match the
  // columns of dense[0].
  x = ggml_reshape_2d(ctx, s.fe_stft_mag, Fp * T0, b);
  for (int i = 0; i < 4; ++i) {
    x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, m.dense[i], x), m.dense_bias[i]));
    ggml_format_name(x, "enc.%d.out", i);
    s.enc_out[i] = x;
  }
  if (dump_enabled()) {  // read back after the compute, so their memory must not be reused
    dump_mark_output(s.fe_stft_mag);
    for (ggml_tensor *t : s.enc_out) dump_mark_output(t);
  }
  s.gates_in = ggml_add(ctx, ggml_mul_mat(ctx, m.t.weight_ih, x), m.lstm_bias);
  ggml_set_name(s.gates_in, "dec.gates_in");
  // Marks the result as an output so its memory is not reused before compute_gates reads it.
  ggml_set_output(s.gates_in);
  s.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_build_forward_expand(s.graph, s.gates_in);

  // Created once and kept for later graphs; only the allocation below is redone per graph.
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, m.plan.backends, kGraphNodes, nullptr);
    if (s.sched == nullptr) {
      engine_log(SONARO_LOG_ERROR, "%s: scheduler allocation failed", kOwner);
      s.release_scratch();
      return 7;
    }
  }
  // Drops the assignments of the previous graph, whose tensors no longer exist, before the new one
  // is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!sched_alloc_logged(s.sched, s.graph, kOwner, __LINE__, b)) {
    engine_log(SONARO_LOG_ERROR, "%s: graph allocation failed (%d frames)", kOwner, b);
    s.release_scratch();
    return 7;
  }
  s.graph_batch = b;
  return 0;
}

void accumulate_encoder(Session &s, int32_t n);

// Runs the graph for b frames and reads back the gate inputs of the first n; the remaining b - n
// are padding.
int compute_gates(Session &s, int32_t b, int32_t n) {
  const Hparams &hp = model_of(s).hp;
  // A call with 600 frames runs chunks of 256, 256 and 88: the second reuses the graph and the
  // third rebuilds it.
  if (s.graph == nullptr || s.graph_batch != b)
    if (int st = build_graph(s, b); st != 0) return st;
  set_backend_threads(s.sched, b >= 16 ? s.n_threads : 1);
  // Copies the full vector, so batch_windows must be sized for exactly b frames, as process_frames
  // does.
  ggml_backend_tensor_set(s.fe_windows, s.batch_windows.data(), 0, s.batch_windows.size() * sizeof(float));
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, s.graph);
  if (st != GGML_STATUS_SUCCESS) {
    engine_log(SONARO_LOG_ERROR, "%s: graph compute failed (%d)", kOwner, static_cast<int>(st));
    return 8;
  }
  ggml_backend_tensor_get(s.gates_in, s.gates.data(), 0, static_cast<size_t>(n) * 4 * hp.lstm_hidden * sizeof(float));
  if (dump_enabled()) accumulate_encoder(s, n);
  return 0;
}

// The first n frames' magnitudes (the first F of every padded row) and layer outputs.
void accumulate_encoder(Session &s, int32_t n) {
  const Hparams &hp = model_of(s).hp;
  const size_t Fp = static_cast<size_t>(hp.n_freq_pad), F = static_cast<size_t>(hp.n_freq);
  const size_t rows = static_cast<size_t>(n) * static_cast<size_t>(hp.steps[0]);
  std::vector<float> mag(rows * Fp);
  ggml_backend_tensor_get(s.fe_stft_mag, mag.data(), 0, mag.size() * sizeof(float));
  // Copies F of the Fp values in each row, leaving the zero padding bins out of the dump.
  for (size_t r = 0; r < rows; ++r)
    s.dump_mag.insert(s.dump_mag.end(), mag.begin() + static_cast<std::ptrdiff_t>(r * Fp),
                      mag.begin() + static_cast<std::ptrdiff_t>(r * Fp + F));
  for (size_t i = 0; i < s.enc_out.size(); ++i) {
    const size_t per_frame = static_cast<size_t>(s.enc_out[i]->ne[0]);
    std::vector<float> &dst = s.dump_enc[i];
    const size_t at = dst.size();
    dst.resize(at + static_cast<size_t>(n) * per_frame);
    ggml_backend_tensor_get(s.enc_out[i], dst.data() + at, 0, static_cast<size_t>(n) * per_frame * sizeof(float));
  }
}

// Writes what the stream accumulated and forgets it.
void dump_stream(Session &s) {
  const Hparams &hp = model_of(s).hp;
  const int64_t n = s.dump_frames;
  if (dump_enabled() && n > 0) {
    const int64_t mag_shape[3] = {n, hp.steps[0], hp.n_freq};
    dump_host_f32("fe.stft_mag", s.dump_mag.data(), static_cast<int64_t>(s.dump_mag.size()), mag_shape, 3, "encoder");
    char name[32];
    for (size_t i = 0; i < s.dump_enc.size(); ++i) {
      const int64_t shape[3] = {n, hp.steps[i + 1], hp.encoder_channels[i + 1]};
      std::snprintf(name, sizeof name, "enc.%zu.out", i);
      dump_host_f32(name, s.dump_enc[i].data(), static_cast<int64_t>(s.dump_enc[i].size()), shape, 3, "encoder");
    }
    const int64_t state_shape[2] = {n, hp.lstm_hidden};
    dump_host_f32("dec.lstm_h", s.dump_h.data(), static_cast<int64_t>(s.dump_h.size()), state_shape, 2, "decoder");
    dump_host_f32("dec.lstm_c", s.dump_c.data(), static_cast<int64_t>(s.dump_c.size()), state_shape, 2, "decoder");
    dump_host_f32("vad.probs", s.dump_probs.data(), static_cast<int64_t>(s.dump_probs.size()), &n, 1, "decoder");
  }
  s.dump_mag.clear();
  for (std::vector<float> &v : s.dump_enc) v.clear();
  s.dump_h.clear();
  s.dump_c.clear();
  s.dump_probs.clear();
  s.dump_frames = 0;
}

}  // namespace

// Only forgets pointers into graph_ctx; build_graph frees the context itself. The scheduler and
// the stream state are untouched.
void Session::release_scratch() {
  graph = nullptr;
  fe_windows = fe_stft_mag = gates_in = nullptr;
  enc_out = {};
  graph_batch = 0;
}

int32_t frame_info(const sonaro_model *model) { return static_cast<const Model *>(model)->hp.frame_samples; }

sonaro_vad_session *new_session(sonaro_model *, int32_t) { return new Session; }

// Starts a new stream: zero LSTM state and silent context. The graph and scheduler survive, as
// they do not depend on the audio.
sonaro_status prepare_stream(sonaro_vad_session *session, int32_t) {
  auto &s = *static_cast<Session *>(session);
  const Hparams &hp = model_of(s).hp;
  // Comes first so that the previous stream's dump is written before its state is replaced.
  dump_stream(s);
  s.h.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
  s.c.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
  s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
  s.window.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
  s.gate_scratch.assign(static_cast<size_t>(4 * hp.lstm_hidden), 0.0f);
  s.prepared = true;
  return SONARO_OK;
}

// Appends one probability per frame to probs; pcm must hold n * frame_samples samples. State
// carries over, so splitting a stream across calls continues it. After an abort or error, results
// of finished chunks remain in probs.
sonaro_status process_frames(sonaro_vad_session *session, const float *pcm, int32_t n, std::vector<float> *probs) {
  if (session == nullptr || session->model == nullptr || probs == nullptr || n < 0 || (pcm == nullptr && n > 0))
    return SONARO_ERR_INVALID_ARGUMENT;
  auto &s = *static_cast<Session *>(session);
  if (!s.prepared) prepare_stream(session, 0);
  Model &m = model_of(s);
  const Hparams &hp = m.hp;
  dump_init();
  if (s.n_threads <= 0) s.n_threads = default_thread_count(8);
  s.aborted = false;  // a new call; an earlier abort does not stop this one
  const int32_t H = hp.lstm_hidden;
  for (int32_t done = 0; done < n;) {
    const int32_t chunk = std::min(kMaxChunk, n - done);
    // Checked between chunks only, so an abort takes effect after at most 256 more frames.
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    const int32_t b = std::max(chunk, kMinBatch);
    // Refilled with zeros each time, so padding frames hold silence rather than windows of an
    // earlier chunk.
    s.batch_windows.assign(static_cast<size_t>(b) * hp.steps[0] * hp.n_fft, 0.0f);
    s.gates.resize(static_cast<size_t>(b) * 4 * H);
    const int64_t t0 = ggml_time_us();
    frame_windows(s, pcm + static_cast<int64_t>(done) * hp.frame_samples, chunk);
    if (int st = compute_gates(s, b, chunk); st != 0) return static_cast<sonaro_status>(st);
    const int64_t t1 = ggml_time_us();
    const bool dumping = dump_enabled();
    // Walks the real frames only; h and c advance in place, so this loop cannot be reordered or
    // split across threads.
    for (int32_t f = 0; f < chunk; ++f) {
      const float p = decode_frame(s.gates.data() + static_cast<int64_t>(f) * 4 * H, m.whh_t.data(), m.head_w.data(),
                                   m.head_b, H, s.h.data(), s.c.data(), s.gate_scratch.data());
      probs->push_back(p);
      if (dumping) {
        s.dump_h.insert(s.dump_h.end(), s.h.begin(), s.h.end());
        s.dump_c.insert(s.dump_c.end(), s.c.begin(), s.c.end());
        s.dump_probs.push_back(p);
      }
    }
    s.encode_us += t1 - t0;
    s.decode_us += ggml_time_us() - t1;
    if (dumping) s.dump_frames += chunk;
    done += chunk;
  }
  return SONARO_OK;
}

namespace {
constexpr VadOps kVadOps{frame_info, new_session, prepare_stream, process_frames};
}  // namespace

// The entries are positional and must follow the field order of ArchOps. Besides the name, only
// the load hook and the voice-activity table are set.
const ArchOps kArchOps{kOwner, load, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, &kVadOps, nullptr};

}  // namespace sonaro::silero_vad
