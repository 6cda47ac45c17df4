/*
 * Turns recordings into rows of audio embeddings for the language model. window_features pads a
 * recording and computes its mel features once, and encode_windows then takes window jobs,
 * possibly from several recordings, and runs them in groups through graphs made by
 * build_encoder_graph. Each group goes through the same steps of build, allocate, fill, compute
 * and copy out, all on the session's shared graph context and scheduler. Results land in the
 * buffers the jobs point to, which the caller owns and must have sized beforehand.
 */
#include "arch/voxtral/encoder.h"

#include <algorithm>

#include "arch/voxtral/session.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"

namespace sonaro::voxtral {

namespace {

constexpr size_t kMiB = 1024 * 1024;

ggml_tensor *mark(ggml_tensor *t, const char *name) {
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp, int F,
                                 bool use_flash, int n_windows) {
  EncoderGraph g;
  const bool batched = n_windows > 1;
  if (ctx == nullptr || F <= 0 || F % 2 != 0 || n_windows < 1) {
    if (batched || n_windows < 1)
      engine_log(3, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", F, n_windows,
                 use_flash ? 1 : 0);
    else
      engine_log(3, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", F);
    return g;
  }
  // The encoder yields one position for two mel frames and its position table has a fixed length,
  // so a short window is refused and not shortened: 1500 positions need exactly 3000 frames.
  if (F / 2 != hp.max_source_positions) {
    if (batched)
      engine_log(3, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", F / 2, hp.max_source_positions);
    else
      engine_log(3, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)", F / 2,
                 hp.max_source_positions, 2 * hp.max_source_positions);
    return g;
  }
  audio_encoder::EncoderNames names;
  names.owner = batched ? "voxtral encoder(batched)" : "voxtral encoder";
  names.mel_in = batched ? "enc.mel.in.batched" : "enc.mel.in";
  names.final_out = "enc.out";
  audio_encoder::EncoderGraph e = audio_encoder::build_encoder_graph(ctx, w.encoder, names, F, use_flash, n_windows);
  if (e.graph == nullptr || e.out == nullptr) return g;
  dump_mark_output(e.out);
  // downsample consecutive frames (each d_model values, in time order) form one column.
  const int64_t t = hp.max_source_positions / hp.downsample_factor;
  // With d_model 1280, 1500 positions and a factor of 4, each window goes from 1280 x 1500 to 5120
  // x 375. The element counts match because load_hparams checks both the input width and the
  // divisibility. ggml_cont gives the reshape contiguous memory.
  ggml_tensor *x = ggml_reshape_3d(ctx, ggml_cont(ctx, e.out), hp.prj_input_dim, t, n_windows);
  x = ggml_gelu_erf(ctx, graph_detail::matmul(ctx, w.proj1, x));
  ggml_tensor *proj = mark(graph_detail::matmul(ctx, w.proj2, x), batched ? "proj.out.batched" : "proj.out");
  // Marking the tensor as an output keeps the allocator from reusing its memory before
  // encode_windows has read it back.
  ggml_set_output(proj);
  ggml_build_forward_expand(e.graph, proj);
  g.input = e.mel_in;
  g.output = proj;
  g.enc_out = e.out;
  g.block_outputs = std::move(e.block_outs);
  g.graph = e.graph;
  return g;
}

// Runs the front end once over the whole padded recording, not window by window, so frames near a
// window border see the audio on both sides. A null owner silences this function's own log lines.
sonaro_status window_features(const VoxtralModel &m, const float *pcm, int64_t n, int64_t windows, int threads,
                              std::vector<float> &features, int64_t *frames, const char *owner) {
  const VoxtralHParams &hp = m.hparams;
  const WindowGeometry w = window_geometry(hp);
  std::vector<float> padded(static_cast<size_t>(windows * w.samples), 0.0f);
  // The copy stops at the padded size, so a recording longer than the requested windows is cut and
  // cannot overrun the buffer.
  std::copy(pcm, pcm + std::min<int64_t>(n, static_cast<int64_t>(padded.size())), padded.begin());
  int32_t mels = 0, got = 0;
  const int st = m.frontend->compute(padded.data(), static_cast<uint64_t>(padded.size()), features, mels, got, threads,
                                     0);
  if (st != 0) {
    if (owner != nullptr)
      engine_log(3, "%s: MelFrontend::compute failed (%s)", owner, sonaro_status_string(static_cast<sonaro_status>(st)));
    return static_cast<sonaro_status>(st);
  }
  if (mels != hp.num_mel_bins) {
    if (owner != nullptr) engine_log(3, "%s: mel bins %d != %d", owner, mels, hp.num_mel_bins);
    return SONARO_ERR_GGUF_LOAD;
  }
  // Extra frames are accepted. The count stored in *frames is the real one, because it is the row
  // stride of the bin-major matrix and encode_windows indexes with it.
  if (got < windows * w.frames) {
    if (owner != nullptr)
      engine_log(3, "%s: mel frames %d < %lld*%lld", owner, got, static_cast<long long>(windows),
                 static_cast<long long>(w.frames));
    return SONARO_ERR_GGUF_LOAD;
  }
  *frames = got;
  return SONARO_OK;
}

// Jobs are independent, so one group may mix windows of different recordings. The scheduler has to
// be set up first, as run_batch does with ensure_sched. After an error, the outputs of earlier
// groups are already written and the rest are untouched.
sonaro_status encode_windows(VoxtralSession &s, const VoxtralModel &m, const std::vector<WindowJob> &jobs, int group,
                             bool use_flash, bool poll_abort, bool dump, int64_t *encode_us, const char *owner) {
  const VoxtralHParams &hp = m.hparams;
  const WindowGeometry w = window_geometry(hp);
  const int64_t F = w.frames, Mb = hp.num_mel_bins, out_floats = w.tokens * hp.hidden_size;
  std::vector<float> input;
  // group must be positive or the loop would not advance. Ten jobs in groups of 4 make graphs of
  // 4, 4 and 2 windows.
  for (size_t first = 0; first < jobs.size(); first += static_cast<size_t>(group)) {
    if (poll_abort && s.abort_requested()) return SONARO_ERR_ABORTED;
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(group), jobs.size() - first));
    if (!enc_dec::ensure_compute_ctx(s, 32 * kMiB)) {
      engine_log(3, "%s: ggml_init (encoder) failed — out of memory.", owner);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    // The graph is rebuilt for each group since its window count is fixed in the tensor shapes and
    // the last group may be smaller.
    const EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, static_cast<int>(F), use_flash, n);
    if (g.graph == nullptr || g.output == nullptr) return SONARO_ERR_GGUF_LOAD;
    if (!enc_dec::sched_alloc(s, g.graph, "voxtral", __LINE__)) {
      engine_log(3, "%s: encoder graph allocation failed — out of memory.", owner);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    // The front-end writes band by band; the encoder reads frame by frame.
    input.resize(static_cast<size_t>(n * F * Mb));
    for (int j = 0; j < n; ++j) {
      const WindowJob &job = jobs[first + static_cast<size_t>(j)];
      const int64_t from = job.window * F;
      // Transposes while copying. With F = 3000, frame 5 and bin 2 of window 1 are read from
      // features[2 * frames + 3005] and, as the first job of the group, written to input[5 * Mb +
      // 2].
      for (int64_t t = 0; t < F; ++t)
        for (int64_t b = 0; b < Mb; ++b)
          input[static_cast<size_t>((j * F + t) * Mb + b)] = job.features[b * job.frames + from + t];
    }
    // This must follow sched_alloc, since the input tensor has no memory to write to before it.
    ggml_backend_tensor_set(g.input, input.data(), 0, input.size() * sizeof(float));
    set_backend_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    *encode_us += ggml_time_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
      engine_log(3, "%s: encoder compute failed (%d)", owner, static_cast<int>(cs));
      return SONARO_ERR_BACKEND;
    }
    // Dumps are taken only from the first graph and only if it holds a single window, so a dumped
    // tensor never mixes windows.
    if (dump && first == 0 && n == 1) {
      for (size_t i = 0; i < g.block_outputs.size(); ++i) {
        const std::string name = "enc.block." + std::to_string(i) + ".out";
        dump_tensor(name.c_str(), g.block_outputs[i], "enc.block");
      }
      dump_tensor("enc.out", g.enc_out, "enc");
      dump_tensor("proj.out", g.output, "proj");
    }
    // Windows lie back to back in the output, so window j starts j * out_floats floats in. The
    // rows are copied out now because the next group reuses the scheduler's memory.
    for (int j = 0; j < n; ++j)
      ggml_backend_tensor_get(g.output, jobs[first + static_cast<size_t>(j)].out,
                              static_cast<size_t>(j * out_floats) * sizeof(float),
                              static_cast<size_t>(out_floats) * sizeof(float));
  }
  return SONARO_OK;
}

}  // namespace sonaro::voxtral
