/*
 * Turns mel frames into audio-token embeddings piece by piece, so that a recording can arrive in
 * parts. encode_mel sends each piece through a convolution stem that halves the frame count, then
 * through attention blocks over a sliding window, and appends the projected tokens. EncoderState
 * carries what links the pieces: the last inputs of both convolutions, the key and value cache,
 * and the frame counters. encoder_begin must prepare that state first. All graphs share the
 * session's compute context, so each one is run and read back before the next is built.
 */
#include "arch/voxtral_realtime/encoder.h"

#include <algorithm>
#include <cmath>

#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "run/enc_dec_run.h"

namespace sonaro::voxtral_realtime {

using graph_detail::linear;
using graph_detail::matmul;

namespace {

constexpr const char *kOwner = "voxtral_realtime";
// Mel frames per stem graph: its im2col buffers stay small however long the recording.
constexpr int32_t kStemChunkFrames = 4096;

ggml_tensor *rms(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

struct StemGraph {
  ggml_tensor *mel = nullptr, *conv0_cache = nullptr, *conv1_cache = nullptr;
  ggml_tensor *out = nullptr, *conv1_next = nullptr;
  ggml_cgraph *graph = nullptr;
};

// n_new mel frames (even, at least 2) after the two cached ones -> n_new / 2 frames.
StemGraph build_stem_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int32_t n_new) {
  StemGraph g;
  // The second convolution has stride 2, so an odd count would leave a frame without its partner
  // and shift all later pieces.
  if (ctx == nullptr || n_new < 2 || n_new % 2 != 0) {
    engine_log(3, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new);
    return g;
  }
  const int64_t M = hp.num_mel_bins, d = hp.enc_d_model;
  g.mel = graph_input(ctx, GGML_TYPE_F32, "enc.mel.chunk.in", M, n_new);
  g.conv0_cache = graph_input(ctx, GGML_TYPE_F32, "enc.conv0.cache", M, 2);
  g.conv1_cache = graph_input(ctx, GGML_TYPE_F32, "enc.conv1.cache", d, 1);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 2048, false);
  if (graph == nullptr) {
    engine_log(3, "voxtral_realtime embedder chunk: graph alloc failed");
    return g;
  }
  // Time-contiguous rows for the convolutions: [frames, channels].
  ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_cache, g.mel, 1)));
  // Each output frame spans three inputs, so the two cached frames in front give exactly one
  // output per new frame: 8 new frames make 10 inputs and 8 outputs. Nothing is padded here.
  ggml_tensor *y = conv1d_im2col(ctx, w.conv0_w, x, 1, 0, 1);  // [n_new, d]
  if (y == nullptr) return g;
  y = ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, w.conv0_b, 1, d)));
  ggml_tensor *y_fm = ggml_cont(ctx, ggml_transpose(ctx, y));  // [d, n_new]
  // The last frame after the activation becomes the next piece's conv1 cache. One frame is enough:
  // at stride 2 the next window starts on exactly that frame.
  g.conv1_next = ggml_cont(ctx, ggml_view_2d(ctx, y_fm, d, 1, y_fm->nb[1], size_t(n_new - 1) * y_fm->nb[1]));
  ggml_tensor *x1 = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv1_cache, y_fm, 1)));  // [n_new + 1, d]
  // With 8 new frames the input has 9 rows and the windows start at 0, 2, 4 and 6, which gives 4
  // outputs.
  ggml_tensor *z = conv1d_im2col(ctx, w.conv1_w, x1, 2, 0, 1);                                      // [n_new / 2, d]
  if (z == nullptr) return g;
  z = ggml_gelu_erf(ctx, ggml_add(ctx, z, ggml_reshape_2d(ctx, w.conv1_b, 1, d)));
  g.out = ggml_cont(ctx, ggml_transpose(ctx, z));
  ggml_set_name(g.out, "enc.embedder.chunk.out");
  ggml_set_output(g.out);
  ggml_set_name(g.conv1_next, "enc.conv1.cache.next");
  ggml_set_output(g.conv1_next);
  ggml_build_forward_expand(graph, g.out);
  // The cache frame is a copy that the stem's output does not depend on, so it has to be added to
  // the graph separately or it would not be computed.
  ggml_build_forward_expand(graph, g.conv1_next);
  g.graph = graph;
  return g;
}

struct ChunkGraph {
  ggml_tensor *embed = nullptr, *positions = nullptr, *mask = nullptr, *proj_out = nullptr, *enc_out = nullptr;
  std::vector<ggml_tensor *> blocks;  // kept only when the middle outputs are asked for
  ggml_cgraph *graph = nullptr;
};

// Appends a whole tensor of floats, so repeated calls join the pieces of a recording in order.
void append_rows(std::vector<float> &to, ggml_tensor *t) {
  const size_t old = to.size(), n = static_cast<size_t>(ggml_nelements(t));
  to.resize(old + n);
  ggml_backend_tensor_get(t, to.data() + old, 0, n * sizeof(float));
}

// n new stem frames through the blocks (keys and values written at rows write_slot ..,
// attention over rows read_start .. read_start + read_len - 1), the final norm and the
// projector; with `keep_middle`, every block's output and the final norm's stay readable.
ChunkGraph build_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const causal_lm::KvCache &kv,
                             int32_t n, int32_t write_slot, int32_t read_start, int32_t read_len, bool flash,
                             bool keep_middle) {
  ChunkGraph g;
  // The frame count must be whole audio tokens because the projector joins downsample_factor
  // frames into one. The other tests keep the cache views inside a layer's n_ctx rows.
  if (ctx == nullptr || kv.k == nullptr || n <= 0 || n % hp.downsample_factor != 0 || write_slot < 0 ||
      read_start < 0 || read_len <= 0 || int64_t(read_start) + read_len > kv.n_ctx ||
      int64_t(write_slot) + n > kv.n_ctx) {
    engine_log(3, "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
               n, write_slot, read_start, read_len, kv.n_ctx);
    return g;
  }
  const int64_t d = hp.enc_d_model, hd = hp.enc_head_dim, nh = hp.enc_n_heads, width = hd * nh;
  g.embed = graph_input(ctx, GGML_TYPE_F32, "enc.chunk.embed_in", d, n);
  g.positions = graph_input(ctx, GGML_TYPE_I32, "enc.chunk.positions", n);
  g.mask = graph_input(ctx, GGML_TYPE_F16, "enc.chunk.mask", read_len, n);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "voxtral_realtime enc-chunk: graph alloc failed");
    return g;
  }
  const float eps = hp.enc_rms_norm_eps, scale = 1.0f / std::sqrt(float(hd));
  const size_t row = size_t(width) * ggml_element_size(kv.k);
  ggml_tensor *x = g.embed;
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    const EncoderLayer &L = w.enc[static_cast<size_t>(l)];
    ggml_tensor *h = rms(ctx, x, L.norm_attn, eps);
    ggml_tensor *q = ggml_reshape_3d(ctx, linear(ctx, h, L.q_w, L.q_b), hd, nh, n);
    // Keys are projected without a bias, unlike queries and values.
    ggml_tensor *k = ggml_reshape_3d(ctx, matmul(ctx, L.k_w, h), hd, nh, n);
    ggml_tensor *v = linear(ctx, h, L.v_w, L.v_b);
    q = ggml_rope_ext(ctx, q, g.positions, nullptr, int(hd), GGML_ROPE_TYPE_NEOX, hp.enc_max_position,
                      hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    // Keys are rotated by their absolute position before they are stored. Cached rows can
    // therefore be moved by compact without being computed again.
    k = ggml_rope_ext(ctx, k, g.positions, nullptr, int(hd), GGML_ROPE_TYPE_NEOX, hp.enc_max_position,
                      hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    // Layers lie one after another in the cache, each n_ctx rows long, so this is the byte offset
    // of layer l.
    const size_t base = size_t(l) * size_t(kv.n_ctx) * row;
    // The copies are put into the graph before the attention is built. The views read below do not
    // depend on them as far as the graph knows, so this order alone makes the new rows visible to
    // their own queries.
    ggml_build_forward_expand(
        graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k, width * n, base + size_t(write_slot) * row)));
    ggml_build_forward_expand(
        graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v, width * n, base + size_t(write_slot) * row)));
    // Keys and values [hd, read_len, nh]; queries [hd, n, nh].
    const size_t es = ggml_element_size(kv.k);
    // A cache row holds all heads of one frame side by side. Stepping by a row moves along time
    // and stepping by hd elements moves to the next head, so the heads are separated without a
    // copy.
    ggml_tensor *kc = ggml_view_3d(ctx, kv.k, hd, read_len, nh, row, hd * es, base + size_t(read_start) * row);
    ggml_tensor *vc = ggml_view_3d(ctx, kv.v, hd, read_len, nh, row, hd * es, base + size_t(read_start) * row);
    ggml_tensor *qp = ggml_permute(ctx, q, 0, 2, 1, 3);
    ggml_tensor *att;
    // Both branches compute the same masked, scaled attention and end in [width, n]. The explicit
    // one needs contiguous copies of the strided keys and values for its matrix products.
    if (flash) {
      att = ggml_flash_attn_ext(ctx, ggml_cont(ctx, qp), kc, vc, g.mask, scale, 0.0f, 0.0f);  // [hd, nh, n]
      att = ggml_reshape_2d(ctx, att, width, n);
    } else {
      ggml_tensor *scores = ggml_mul_mat(ctx, ggml_cont(ctx, kc), qp);  // [read_len, n, nh]
      scores = ggml_soft_max_ext(ctx, scores, g.mask, scale, 0.0f);
      ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, vc, 1, 0, 2, 3));  // [read_len, hd, nh]
      att = ggml_mul_mat(ctx, vt, scores);                                  // [hd, n, nh]
      att = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3)), width, n);
    }
    x = ggml_add(ctx, x, linear(ctx, att, L.out_w, L.out_b));
    h = rms(ctx, x, L.norm_ffn, eps);
    ggml_tensor *f = ggml_mul(ctx, ggml_silu(ctx, matmul(ctx, L.gate, h)), matmul(ctx, L.up, h));
    x = ggml_add(ctx, x, linear(ctx, f, L.down_w, L.down_b));
    if (keep_middle) {
      ggml_format_name(x, "enc.block.%d.out", l);
      ggml_set_output(x);
      g.blocks.push_back(x);
    }
  }
  g.enc_out = rms(ctx, x, w.enc_final_norm, eps);
  ggml_set_name(g.enc_out, "enc.chunk.enc_out");
  if (keep_middle) ggml_set_output(g.enc_out);
  // Lays consecutive frames end to end to form one token: with a factor of 4, 8 frames become 2
  // columns of 4 * d values.
  ggml_tensor *stacked = ggml_reshape_2d(ctx, g.enc_out, d * hp.downsample_factor, n / hp.downsample_factor);
  g.proj_out = matmul(ctx, w.proj_2, ggml_gelu_erf(ctx, matmul(ctx, w.proj_1, stacked)));
  ggml_set_name(g.proj_out, "enc.chunk.proj_out");
  ggml_set_output(g.proj_out);
  ggml_build_forward_expand(graph, g.proj_out);
  g.graph = graph;
  return g;
}

// Moves rows from - keep .. from - 1 of every layer's keys and values to rows 0 ..
// keep - 1.
void compact(EncoderState &st, const HParams &hp, int32_t keep, int32_t from) {
  const size_t row = size_t(hp.enc_head_dim) * hp.enc_n_heads * ggml_element_size(st.kv.k);
  // The rows go through host memory because source and target may overlap: with keep = 750 and
  // from = 1000, rows 250 to 999 move to rows 0 to 749.
  std::vector<uint8_t> buf(size_t(keep) * row);
  for (int32_t l = 0; l < hp.enc_n_layers && keep > 0; ++l)
    for (ggml_tensor *t : {st.kv.k, st.kv.v}) {
      const size_t base = size_t(l) * size_t(st.kv.n_ctx) * row;
      ggml_backend_tensor_get(t, buf.data(), base + size_t(from - keep) * row, buf.size());
      ggml_backend_tensor_set(t, buf.data(), base, buf.size());
    }
}

}  // namespace

// Masks are added to the attention scores: 0 leaves a score as it is, and minus infinity brings
// its weight to 0 after the softmax.
ggml_fp16_t mask_open() { return ggml_fp32_to_fp16(0.0f); }
ggml_fp16_t mask_closed() { return ggml_fp32_to_fp16(-INFINITY); }

sonaro_status new_compute_ctx(SessionCore &s, size_t mib) {
  if (!enc_dec::ensure_compute_ctx(s, mib * 1024 * 1024)) {
    engine_log(3, "voxtral_realtime: compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  return SONARO_OK;
}

// Runs one graph in a fixed order: allocate, let the callback fill the inputs, compute. The inputs
// have no memory before the allocation, so they cannot be set earlier. The time is added to
// compute_us, not stored, so a caller can sum over many graphs; filling the inputs is not counted.
sonaro_status compute_graph_with(SessionCore &s, const Model &m, ggml_cgraph *graph, void (*set)(void *), void *user,
                                 int64_t *compute_us) {
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, graph, kOwner, __LINE__)) {
    engine_log(3, "voxtral_realtime: stream graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  set(user);
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, graph);
  if (compute_us != nullptr) *compute_us += ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "voxtral_realtime: stream graph compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  return SONARO_OK;
}

// Starts a new recording. The zeroed convolution caches act as silence before the first frame, and
// the counters return to zero together because encode_mel relies on write_slot + dropped ==
// frames_done. The cache is allocated on first use and afterwards just cleared.
sonaro_status encoder_begin(EncoderState &st, const Model &m) {
  const HParams &hp = m.hparams;
  st.conv0.assign(size_t(2) * hp.num_mel_bins, 0.0f);
  st.conv1.assign(size_t(hp.enc_d_model), 0.0f);
  st.write_slot = st.dropped = st.frames_done = st.mel_done = 0;
  if (st.kv.k == nullptr && !causal_lm::kv_init(st.kv, m.plan.primary, encoder_cache_rows(hp), hp.enc_head_dim,
                                                 hp.enc_n_heads, hp.enc_n_layers, 0)) {
    engine_log(3, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Rows become resident only as frames are written: a short recording holds few.
  causal_lm::kv_clear(st.kv.buffer);
  return SONARO_OK;
}

// The counters are left as they are, so encoder_begin has to run before the state is used again.
void encoder_free(EncoderState &st) {
  causal_lm::kv_free(st.kv);
  st.conv0.clear();
  st.conv1.clear();
}

// Encodes n_new frames beginning at column first of a mel laid out bin by bin, stride values per
// bin, and appends the tokens. n_new should be a multiple of 2 * downsample_factor, since a
// remainder is refused by the graph builders. Zero frames return OK with nothing done. An error or
// abort can leave st part way through a piece, so a new recording must start with encoder_begin.
sonaro_status encode_mel(SessionCore &s, const Model &m, bool flash, EncoderState &st, const float *mel,
                         int64_t stride, int64_t first, int32_t n_new, std::vector<float> &tokens,
                         EncoderTimes *times, EncoderDumps *dumps) {
  const HParams &hp = m.hparams;
  const int64_t M = hp.num_mel_bins, d = hp.enc_d_model, D = hp.hidden_size;
  const int32_t ds = hp.downsample_factor;
  for (int32_t done = 0; done < n_new;) {
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    // The stem over a piece of the new frames.
    const int64_t t_conv = ggml_time_us();
    const int32_t piece = std::min(n_new - done, kStemChunkFrames);
    if (sonaro_status e = new_compute_ctx(s, 64)) return e;
    const StemGraph sg = build_stem_graph(s.graph_ctx, m.weights, hp, piece);
    if (sg.graph == nullptr || sg.out == nullptr) return SONARO_ERR_GGUF_LOAD;
    std::vector<float> chunk(size_t(M) * piece);
    // Turns the bin-by-bin layout into frame-by-frame, as the stem's input expects: bin b of frame
    // t goes to t * M + b.
    for (int32_t t = 0; t < piece; ++t)
      for (int64_t b = 0; b < M; ++b) chunk[size_t(t) * M + b] = mel[b * stride + first + done + t];
    auto set = [&] {
      ggml_backend_tensor_set(sg.mel, chunk.data(), 0, chunk.size() * sizeof(float));
      ggml_backend_tensor_set(sg.conv0_cache, st.conv0.data(), 0, st.conv0.size() * sizeof(float));
      ggml_backend_tensor_set(sg.conv1_cache, st.conv1.data(), 0, st.conv1.size() * sizeof(float));
    };
    if (sonaro_status e = compute_graph(s, m, sg.graph, set)) return e;
    const int32_t n_enc = piece / 2;
    std::vector<float> stem(size_t(d) * n_enc);
    ggml_backend_tensor_get(sg.out, stem.data(), 0, stem.size() * sizeof(float));
    if (dumps != nullptr) dumps->embedder.insert(dumps->embedder.end(), stem.begin(), stem.end());
    ggml_backend_tensor_get(sg.conv1_next, st.conv1.data(), 0, st.conv1.size() * sizeof(float));
    // The piece's last two mel frames become the history of the next one. This must follow the
    // compute, which still reads the old cache; a piece has at least two frames, so the range
    // exists.
    std::copy(chunk.end() - 2 * M, chunk.end(), st.conv0.begin());
    st.mel_done += piece;
    done += piece;
    const int64_t t_enc = ggml_time_us();
    if (times != nullptr) times->conv_us += t_enc - t_conv;

    // The blocks, at most kEncoderChunkFrames frames a graph.
    for (int32_t at = 0; at < n_enc;) {
      if (s.abort_requested()) return SONARO_ERR_ABORTED;
      // Whole audio tokens only.
      const int32_t n = std::min(n_enc - at, kEncoderChunkFrames / ds * ds);
      int32_t slot = st.write_slot;
      // When the cache is full, the latest window of rows moves to the front. With n_ctx 1000, a
      // window of 750, slot 980 and n = 40, rows 230 to 979 move to 0 to 749, dropped grows by 230
      // and writing goes on at 750.
      if (slot + n > st.kv.n_ctx) {
        const int32_t keep = std::min(slot, hp.enc_window);
        compact(st, hp, keep, slot);
        st.dropped += slot - keep;
        st.write_slot = slot = keep;
      }
      // The first new frame may look back window - 1 rows, and later ones need no older row. In
      // that example reading starts at row 1 and covers 789 rows.
      const int32_t read_start = std::max(slot - (hp.enc_window - 1), 0);
      const int32_t read_len = slot + n - read_start;
      if (sonaro_status e = new_compute_ctx(s, 256)) return e;
      const ChunkGraph cg =
          build_chunk_graph(s.graph_ctx, m.weights, hp, st.kv, n, slot, read_start, read_len, flash, dumps != nullptr);
      if (cg.graph == nullptr || cg.proj_out == nullptr) return SONARO_ERR_GGUF_LOAD;
      std::vector<int32_t> pos(static_cast<size_t>(n));
      // Positions count from the start of the recording, not from the cache slot, so that they
      // match the rotation of keys stored before a compact.
      for (int32_t i = 0; i < n; ++i) pos[size_t(i)] = st.frames_done + i;
      std::vector<ggml_fp16_t> mask(size_t(read_len) * n, mask_closed());
      for (int32_t i = 0; i < n; ++i) {
        const int64_t q = int64_t(st.frames_done) + i;
        for (int32_t j = 0; j < read_len; ++j) {
          // Adding dropped turns a cache row into its absolute frame number. A frame sees itself
          // and the window - 1 frames before it: with a window of 750, frame 800 sees frames 51 to
          // 800.
          const int64_t k = int64_t(read_start) + j + st.dropped;
          if (k <= q && q - k < hp.enc_window) mask[size_t(i) * read_len + j] = mask_open();
        }
      }
      auto set_chunk = [&] {
        ggml_backend_tensor_set(cg.embed, stem.data() + size_t(at) * d, 0, size_t(n) * d * sizeof(float));
        ggml_backend_tensor_set(cg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      };
      if (sonaro_status e = compute_graph(s, m, cg.graph, set_chunk, times ? &times->enc_compute_us : nullptr))
        return e;
      const size_t old = tokens.size(), add = size_t(D) * (n / ds);
      tokens.resize(old + add);
      ggml_backend_tensor_get(cg.proj_out, tokens.data() + old, 0, add * sizeof(float));
      if (dumps != nullptr) {
        dumps->blocks.resize(cg.blocks.size());
        for (size_t l = 0; l < cg.blocks.size(); ++l) append_rows(dumps->blocks[l], cg.blocks[l]);
        append_rows(dumps->out, cg.enc_out);
      }
      // Slot and frame count advance together, and only once the graph has succeeded and its
      // tokens are read; this keeps the row-to-frame relation used by the mask.
      st.write_slot += n;
      st.frames_done += n;
      at += n;
    }
    if (times != nullptr) times->enc_us += ggml_time_us() - t_enc;
  }
  return SONARO_OK;
}

}  // namespace sonaro::voxtral_realtime
