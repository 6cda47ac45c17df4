/*
 * Turns raw samples into audio rows for the language model. The encode function walks the
 * recording chunk by chunk, running the mel front-end and one encoder graph for each, and gathers
 * the kept frames in host memory; a single adaptor graph then folds the joined frames into rows.
 * Both kinds of graph follow the same order: compute context, build, scheduler allocation, input
 * upload, compute, read back. The passes share the session's scheduler, graph context and feature
 * buffer.
 */
#include "arch/moss/encoder.h"

#include <algorithm>

#include "arch/moss/prompt.h"
#include "arch/moss/session.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"

namespace sonaro::moss {

namespace {

constexpr size_t kMiB = 1024 * 1024;

using graph_detail::linear;

// Expects a graph that is already allocated and has its inputs set. The elapsed time is added
// before the status is looked at, so a failed pass counts too.
sonaro_status compute(MossSession &s, ggml_cgraph *graph, const char *what, int64_t *encode_us) {
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, graph);
  *encode_us += ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "moss encode: %s graph compute failed", what);
    return SONARO_ERR_BACKEND;
  }
  return SONARO_OK;
}

}  // namespace

audio_encoder::EncoderGraph build_encoder_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                                int n_frames, bool flash) {
  (void)hp;
  audio_encoder::EncoderNames names;
  names.owner = "moss encoder";
  names.embed = "enc.pos_add.out";
  names.final_out = "enc.ln_post.out";
  return audio_encoder::build_encoder_graph(ctx, w.encoder, names, n_frames, flash);
}

AdaptorGraph build_adaptor_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, int N) {
  AdaptorGraph g;
  const int m = hp.merge_size;
  // The modulo keeps the reshape below exact, and testing m < 1 first keeps it from dividing by
  // zero. A rejected call returns a record whose graph is null, which is what encode tests.
  if (ctx == nullptr || N < 1 || m < 1 || N % m != 0) {
    engine_log(3, "moss adaptor: invalid T_trim=%d (merge=%d)", N, m);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  // With D = 1024, m = 4 and N = 1500, for example, the 1024 x 1500 input becomes 4096 x 375,
  // giving 375 tokens.
  ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, N);
  ggml_set_name(in, "enc.merge.in");
  ggml_set_input(in);
  // Token t holds frames t*m ... t*m + m - 1 one after another.
  ggml_tensor *x = name_tensor(ggml_cont(ctx, ggml_reshape_2d(ctx, in, D * m, N / m)), "enc.merge.out");
  dump_mark_output(x);
  ggml_tensor *y = linear(ctx, ggml_silu(ctx, linear(ctx, x, w.fc1_w, w.fc1_b)), w.fc2_w, w.fc2_b);
  // Layer norm over each row: ggml_norm only centres and scales to unit variance, so the learned
  // weight and bias are applied here.
  y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, hp.rms_norm_eps), w.norm_out_w), w.norm_out_b);
  y = name_tensor(y, "enc.adaptor.out");
  dump_mark_output(y);
  // Marked as an output so that the graph allocator does not reuse its memory before the rows are
  // read back.
  ggml_set_output(y);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 2048, false);
  if (graph == nullptr) {
    engine_log(3, "moss adaptor: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(graph, y);
  ggml_build_forward_expand(graph, x);
  g.in = in;
  g.out = y;
  g.merge_out = x;
  g.adaptor_out = y;
  g.graph = graph;
  g.n_tokens = N / m;
  return g;
}

sonaro_status encode(MossSession &s, const MossModel &m, const float *samples, int n, bool dump,
                     std::vector<float> &rows, int32_t *n_tokens, int64_t *mel_us, int64_t *encode_us) {
  const MossHParams &hp = m.hparams;
  if (!enc_dec::ensure_sched(s, m.plan.backends, "moss")) return SONARO_ERR_BACKEND;
  if (n < 1 || samples == nullptr) {
    engine_log(3, "moss encode: bad T_trim_total=%d", 0);
    return SONARO_ERR_GGUF_LOAD;
  }
  const int64_t chunk = chunk_samples(hp);
  const int64_t D = hp.enc_d_model;
  std::vector<float> joined, padded(static_cast<size_t>(chunk)), frame_major, out;
  bool first = true;
  // For n = 1000000 and chunk = 480000 the starts are 0, 480000 and 960000, with 480000, 480000
  // and 40000 real samples; only the last chunk can be short.
  for (int64_t start = 0; start < n; start += chunk) {
    const int64_t r = std::min<int64_t>(chunk, n - start);
    const int32_t tokens = audio_token_count(r, hp);
    if (tokens < 1) {
      engine_log(3, "moss encode: degenerate token_len for chunk (real_len=%d)", static_cast<int>(r));
      return SONARO_ERR_GGUF_LOAD;
    }
    // Without the clearing, a short last chunk would be followed by the previous chunk's samples
    // instead of silence.
    std::fill(padded.begin(), padded.end(), 0.0f);
    std::copy(samples + start, samples + start + r, padded.begin());
    int32_t mels = 0, frames = 0;
    const int64_t t_mel = ggml_time_us();
    const int st = m.frontend->compute(padded.data(), static_cast<uint64_t>(chunk), s.features, mels, frames,
                                       s.n_threads, 0);
    *mel_us += ggml_time_us() - t_mel;
    if (st != 0) {
      engine_log(3, "moss encode: mel compute failed (%s)", sonaro_status_string(static_cast<sonaro_status>(st)));
      return static_cast<sonaro_status>(st);
    }
    if (first && dump && dump_enabled()) {
      const int64_t shape[2] = {mels, frames};
      dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                    "frontend.mel.norm");
    }
    if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
    audio_encoder::EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, frames, s.encoder_use_flash);
    if (g.graph == nullptr || g.out == nullptr) return SONARO_ERR_GGUF_LOAD;
    if (!enc_dec::sched_alloc(s, g.graph, "moss", 540)) return SONARO_ERR_OUT_OF_MEMORY;
    // The front-end writes band by band; the encoder reads frame by frame.
    frame_major.resize(static_cast<size_t>(mels) * frames);
    // With 80 bands and 3000 frames, band 2 of frame 5 moves from index 2 * 3000 + 5 = 6005 to 5 *
    // 80 + 2 = 402.
    for (int32_t b = 0; b < mels; ++b)
      for (int32_t t = 0; t < frames; ++t)
        frame_major[static_cast<size_t>(t) * mels + b] = s.features[static_cast<size_t>(b) * frames + t];
    ggml_backend_tensor_set(g.mel_in, frame_major.data(), 0, frame_major.size() * sizeof(float));
    if (sonaro_status cs = compute(s, g.graph, "encoder", encode_us)) return cs;
    if (first && dump) {
      dump_tensor("enc.pos_add.out", g.embed_out, "enc.pos_add");
      dump_tensor("enc.block.0.out", g.first_block, "enc.block.0");
      if (g.last_block != nullptr && g.last_block != g.first_block)
        dump_tensor(g.last_block->name, g.last_block, "enc.block.last");
      dump_tensor("enc.ln_post.out", g.out, "enc.ln_post");
    }
    // The token count comes from the real length r, so frames beyond it, made from the zero
    // padding, are cut. If 40000 samples count as 32 tokens and the merge size is 4, the first 128
    // frames stay.
    const int64_t T = g.out->ne[1], kept = int64_t(tokens) * hp.merge_size;
    if (T < kept) {
      engine_log(3, "moss encode: keep_cols=%d > T_whisper=%d", static_cast<int>(kept), static_cast<int>(T));
      return SONARO_ERR_GGUF_LOAD;
    }
    out.resize(static_cast<size_t>(D * T));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    joined.insert(joined.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(D * kept));
    first = false;
  }
  // Each chunk adds a whole number of merge groups, so no group spans two chunks. The upper bound
  // is there because the adaptor takes its frame count as an int.
  const int64_t total = static_cast<int64_t>(joined.size()) / D;
  if (total < 1 || total % hp.merge_size != 0 || total > INT32_MAX) {
    engine_log(3, "moss encode: bad T_trim_total=%d", static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
    return SONARO_ERR_GGUF_LOAD;
  }
  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  AdaptorGraph a = build_adaptor_graph(s.graph_ctx, m.weights, hp, static_cast<int>(total));
  if (a.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, a.graph, "moss", 600)) return SONARO_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(a.in, joined.data(), 0, joined.size() * sizeof(float));
  if (sonaro_status cs = compute(s, a.graph, "adaptor", encode_us)) return cs;
  if (dump) {
    dump_tensor("enc.merge.out", a.merge_out, "enc.merge");
    dump_tensor("enc.adaptor.out", a.adaptor_out, "enc.adaptor");
  }
  *n_tokens = a.n_tokens;
  // The adaptor's last projection gives the hidden width, so this size matches the output tensor.
  rows.resize(static_cast<size_t>(a.n_tokens) * hp.hidden_size);
  ggml_backend_tensor_get(a.out, rows.data(), 0, rows.size() * sizeof(float));
  return SONARO_OK;
}

}  // namespace sonaro::moss
