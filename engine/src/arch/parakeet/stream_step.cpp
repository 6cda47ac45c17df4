// One cache-aware encoder step: the per-layer caches, the chunk graph (kept while
// the chunk's shape repeats), its host inputs, the carry of the caches and the
// decoding of the chunk's new frames.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "arch/parakeet/session.h"
#include "arch/parakeet/stream.h"
#include "blocks/enc_dec.h"
#include "config/switches.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "core/step_governor.h"
#include "dump/dump.h"

namespace sonaro::parakeet {

namespace {

// The contexts this file opens itself set no_alloc, so their sizes bound only tensor and graph
// metadata; the data lives in backend buffers.
constexpr size_t kChunkContextBytes = 16u << 20;
constexpr size_t kPosContextBytes = 4u << 20;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// For chunk 3, "cache_lc_in_" and layer 0 this gives stream.chunk.3.cache_lc_in_0; the default
// layer of -1 adds no suffix.
std::string chunk_name(int32_t chunk, const char *what, int layer = -1) {
  std::string n = "stream.chunk." + std::to_string(chunk) + "." + what;
  if (layer >= 0) n += std::to_string(layer);
  return n;
}

// A tensor that is null or has no buffer is skipped, which covers the channel cache entries left
// null when the attention context is 0. The bytes are read as 32-bit floats, so t must be F32, and
// the shape is written rows first.
void dump_backend(const std::string &name, const ggml_tensor *t, const char *stage) {
  if (t == nullptr || t->buffer == nullptr) return;
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  const int64_t shape[2] = {t->ne[1], t->ne[0]};
  dump_host_f32(name.c_str(), v.data(), static_cast<int64_t>(v.size()), shape, 2, stage);
}

// Layers 0, n/2 and n-1 (each once, in order).
std::vector<int> dumped_layers(int n) {
  std::vector<int> l;
  // The candidates never decrease, so comparing with the last kept one is enough to drop repeats:
  // n = 1 gives only 0, and n = 2 gives 0 and 1.
  for (int i : {0, n / 2, n - 1})
    if (i >= 0 && i < n && (l.empty() || l.back() < i)) l.push_back(i);
  return l;
}

// Returns the memo to its unfilled state. The tensors in pos_proj belong to pos_ctx, so the list
// is cleared along with it, and a position count of -1 matches no real table.
void free_pos_memo(StreamState &st) {
  if (st.pos_buf != nullptr) ggml_backend_buffer_free(st.pos_buf);
  if (st.pos_ctx != nullptr) ggml_free(st.pos_ctx);
  st.pos_buf = nullptr;
  st.pos_ctx = nullptr;
  st.pos_proj.clear();
  st.pos_proj_positions = -1;
}

// The per-layer projection of the session's position table (P rows), kept for the
// next chunks of the same shape. The session's scheduler runs it.
sonaro_status fill_pos_memo(ParakeetSession &s, StreamState &st, const ParakeetModel &m, int32_t P) {
  const ParakeetHParams &hp = m.hparams;
  const int32_t d = hp.enc_d_model, H = hp.enc_n_heads, n = static_cast<int32_t>(m.weights.blocks.size());
  // The upload below reads P * d floats from pos_table, which run_stream_chunk has to have filled
  // for this P beforehand.
  if (st.pos_table.size() < static_cast<size_t>(P) * d) {
    engine_log(3, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)", st.pos_table.size(), P, d);
    return SONARO_ERR_BACKEND;
  }
  // The kept chunk graph refers to the projection tensors about to be freed, and its allocation
  // may sit in the session's scheduler, which this fill takes over. It therefore has to be dropped
  // first.
  st.drop_memo();
  free_pos_memo(st);
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(n + 2), nullptr, true};
  st.pos_ctx = ggml_init(ip);
  if (st.pos_ctx == nullptr) return SONARO_ERR_OUT_OF_MEMORY;
  for (int32_t l = 0; l < n; ++l) {
    // One matrix of P rows per head, so d must divide evenly by H.
    ggml_tensor *t = ggml_new_tensor_3d(st.pos_ctx, GGML_TYPE_F32, d / H, P, H);
    ggml_set_name(t, ("stream.pos_proj." + std::to_string(l)).c_str());
    st.pos_proj.push_back(t);
  }
  st.pos_buf = ggml_backend_alloc_ctx_tensors(st.pos_ctx, m.plan.primary);
  if (st.pos_buf == nullptr) {
    free_pos_memo(st);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_init_params gp{kPosContextBytes, nullptr, true};
  ggml_context *ctx = ggml_init(gp);
  if (ctx == nullptr) {
    free_pos_memo(st);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 512, false);
  ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, P);
  ggml_set_name(in, "pos_proj.pos_emb.in");
  ggml_set_input(in);
  for (int32_t l = 0; l < n; ++l) {
    ggml_tensor *r = ggml_mul_mat(ctx, m.weights.blocks[static_cast<size_t>(l)].linear_pos_w, in);  // [d, P]
    // Splits each row into heads and moves the head axis outward: with d = 1024, H = 8 and P =
    // 100, [1024, 100] becomes [128, 8, 100] and then [128, 100, 8]. The permute only changes
    // strides, so ggml_cont lays the result out in memory order.
    r = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, r, d / H, H, P), 0, 2, 1, 3));
    // The copy's target is in pos_buf, not in the scheduler's memory, so the result outlives the
    // reset below.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, r, st.pos_proj[static_cast<size_t>(l)]));
  }
  sonaro_status status = SONARO_OK;
  if (!enc_dec::sched_alloc(s, graph, "parakeet", __LINE__)) {
    status = SONARO_ERR_OUT_OF_MEMORY;
  } else {
    // The input has no memory until the scheduler has allocated the graph, so the upload cannot
    // come earlier.
    ggml_backend_tensor_set(in, st.pos_table.data(), 0, ggml_nbytes(in));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) status = SONARO_ERR_BACKEND;
  }
  // Reached on success and on failure alike. The scheduler lets go of the graph before the context
  // holding its tensors is freed.
  ggml_backend_sched_reset(s.sched);
  ggml_free(ctx);
  if (status != SONARO_OK) {
    free_pos_memo(st);
    return status;
  }
  // Set last, so a count other than -1 means that the projections were computed in full for P
  // rows.
  st.pos_proj_positions = P;
  return SONARO_OK;
}

// 1 selects F32 and 2 selects F16; every other value leaves the choice to the automatic kind.
int32_t kv_kind_of(int32_t kv_type) {
  return kv_type == 1 ? GGML_TYPE_F32 : kv_type == 2 ? GGML_TYPE_F16 : conformer::kAutoKvType;
}

}  // namespace

// Only what the state owns is freed here; a graph built in the session's context and scheduler is
// left to the session. Each buffer goes before the context that describes its tensors.
StreamState::~StreamState() {
  if (own_sched != nullptr) ggml_backend_sched_free(own_sched);
  if (own_ctx != nullptr) ggml_free(own_ctx);
  free_pos_memo(*this);
  if (cache_buf != nullptr) ggml_backend_buffer_free(cache_buf);
  if (cache_ctx != nullptr) ggml_free(cache_ctx);
}

// A negative left context means the model gives none, and the causal value is used: a kernel of 9
// keeps 8 frames.
int32_t conv_cache_frames(const ParakeetHParams &hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

int init_caches(ParakeetSession &s, const ParakeetModel &m) { return init_caches(s.stream, m); }

// A call on a state that is already set up returns at once and leaves the running caches alone.
// caches_ready is set only at the end, so a failed call can be repeated.
int init_caches(StreamState &st, const ParakeetModel &m) {
  if (st.caches_ready) return SONARO_OK;
  const ParakeetHParams &hp = m.hparams;
  const int32_t n = static_cast<int32_t>(m.weights.blocks.size()), d = hp.enc_d_model;
  const int32_t Tc = hp.att_context_left, k1 = conv_cache_frames(hp);
  // An attention context of 0 keeps no keys: the chunk attends to itself only.
  if (n < 1 || d < 1 || Tc < 0 || k1 < 1) {
    engine_log(3, "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n, d,
               Tc, k1);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // Each layer needs at most six tensors: the time cache, the channel cache, and a whole tensor
  // plus a view for both keys and values. Eight per layer covers that.
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(8 * n + 8), nullptr, true};
  st.cache_ctx = ggml_init(ip);
  if (st.cache_ctx == nullptr) {
    engine_log(3, "parakeet stream init_caches: ggml_init failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  auto make = [&](const char *name, int32_t l, int64_t ne0, int64_t ne1) {
    ggml_tensor *t = ggml_new_tensor_2d(st.cache_ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, (std::string(name) + std::to_string(l)).c_str());
    return t;
  };
  // The key and value caches are the first T_cache rows of a tensor with room for the
  // new frames of a chunk after them: a step writes its keys and values there and
  // reads all of them in place, then moves the last T_cache rows to the front.
  int32_t right = std::max<int32_t>(0, hp.att_context_right);
  // The room follows the largest right context the model offers, so one allocation serves
  // whichever is chosen. With a default of 3 and a choice of 13, room is 16, and a T_cache of 70
  // gives tensors of 86 rows.
  for (const auto &pair : hp.att_context_size_choices) right = std::max(right, pair.second);
  const int64_t room = static_cast<int64_t>(right) + 3;
  auto make_with_room = [&](const char *name, int32_t l) {
    ggml_tensor *whole = make((std::string(name) + "room.").c_str(), l, d, Tc + room);
    // The view starts at offset 0 and shares the whole tensor's memory, so it takes no storage of
    // its own.
    ggml_tensor *t = ggml_view_2d(st.cache_ctx, whole, d, Tc, whole->nb[1], 0);
    ggml_set_name(t, (std::string(name) + std::to_string(l)).c_str());
    return t;
  };
  st.last_channel.assign(static_cast<size_t>(n), nullptr);
  st.last_time.assign(static_cast<size_t>(n), nullptr);
  st.last_k.assign(static_cast<size_t>(n), nullptr);
  st.last_v.assign(static_cast<size_t>(n), nullptr);
  for (int32_t l = 0; l < n; ++l) {
    const size_t i = static_cast<size_t>(l);
    // The axes are swapped compared with the other caches: here frames run along the first
    // dimension and channels along the second.
    st.last_time[i] = make("stream.cache.last_time.", l, k1, d);
    // With no attention context these entries stay null, and the carry and dump steps pass over
    // null caches.
    if (Tc > 0) {
      st.last_channel[i] = make("stream.cache.last_channel.", l, d, Tc);
      st.last_k[i] = make_with_room("stream.cache.last_k.", l);
      st.last_v[i] = make_with_room("stream.cache.last_v.", l);
    }
  }
  st.cache_buf = ggml_backend_alloc_ctx_tensors(st.cache_ctx, m.plan.primary);
  if (st.cache_buf == nullptr) {
    engine_log(3, "parakeet stream init_caches: backend buffer alloc failed");
    ggml_free(st.cache_ctx);
    st.cache_ctx = nullptr;
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  st.cache_frames = Tc;
  // cache_len counts the cached rows that hold real frames. At 0, the first chunk's mask hides all
  // the T_cache rows.
  st.cache_len = 0;
  st.next_frame = 0;
  st.caches_ready = true;
  return SONARO_OK;
}

sonaro_status run_stream_chunk(ParakeetSession &s, const ParakeetModel &m, const float *chunk, int T, int D, int S,
                               const float *spk, const float *bg, int count) {
  return run_stream_chunk(s, s.stream, m, chunk, T, D, S, spk, bg, count);
}

// Runs one chunk of T mel frames: picks or builds the graph, uploads the inputs, computes, carries
// the caches and decodes the new frames into st.tokens. init_caches must have succeeded before.
// count is the number of entries in spk and bg, and S is how far next_frame moves. cache_len and
// chunk_index advance before decoding, while frame_offset and next_frame advance only if decoding
// succeeds.
sonaro_status run_stream_chunk(ParakeetSession &s, StreamState &st, const ParakeetModel &m, const float *chunk, int T,
                               int D, int S, const float *spk, const float *bg, int count) {
  const ParakeetHParams &hp = m.hparams;
  const int n_layer = static_cast<int>(m.weights.blocks.size());
  const int32_t Tc = st.cache_frames, d = hp.enc_d_model;
  const int32_t kv = kv_kind_of(s.kv_type);
  const bool masks = spk != nullptr || bg != nullptr;
  const bool dumping = dump_enabled();
  if (!st.caches_ready || chunk == nullptr || T < 1) return SONARO_ERR_INVALID_ARGUMENT;
  if (dumping) {
    const int64_t shape[2] = {hp.num_mels, T};
    dump_host_f32(chunk_name(st.chunk_index, "mel_in").c_str(), chunk, static_cast<int64_t>(T) * hp.num_mels, shape, 2,
                  "streaming.mel_in");
    for (int l : dumped_layers(n_layer)) {
      dump_backend(chunk_name(st.chunk_index, "cache_lc_in_", l), st.last_channel[static_cast<size_t>(l)],
                   "streaming.cache_in");
      dump_backend(chunk_name(st.chunk_index, "cache_lt_in_", l), st.last_time[static_cast<size_t>(l)],
                   "streaming.cache_in");
    }
  }
  // Where the chunk graph lives: the session's per-run context and scheduler, or the
  // state's own.
  ggml_backend_sched_t &sched = st.own_graph ? st.own_sched : s.sched;
  ggml_context *&graph_ctx = st.own_graph ? st.own_ctx : s.graph_ctx;
  // The kept graph fits only if everything that shaped it is unchanged. The position count is part
  // of the key because the graph is tied to the projection tensors of one fill. Dumping always
  // rebuilds.
  const bool reuse = !dumping && st.memo_valid && sched != nullptr && graph_ctx != nullptr &&
                     st.memo_frames == T && st.memo_drop == D && st.memo_positions == st.pos_proj_positions &&
                     st.memo_kv == kv && st.memo_masks == masks;
  if (!reuse) {
    st.drop_memo();
    if (st.own_graph) {
      // The old graph's metadata lives in this context, which is why the memo was dropped before
      // it is freed.
      if (graph_ctx != nullptr) ggml_free(graph_ctx);
      ggml_init_params ip{kChunkContextBytes, nullptr, true};
      graph_ctx = ggml_init(ip);
    } else if (enc_dec::ensure_compute_ctx(s, kChunkContextBytes)) {
      s.last_out = nullptr;
    }
    if (graph_ctx == nullptr) {
      engine_log(3, "parakeet stream: ggml_init compute_ctx failed");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    st.memo_io = StreamCacheIo{};
    st.memo_io.channel_in = st.last_channel;
    st.memo_io.time_in = st.last_time;
    if (Tc > 0) {
      st.memo_io.k_in = st.last_k;
      st.memo_io.v_in = st.last_v;
    }
    // The graph writes its cache outputs over its inputs: every layer reads a cache
    // once, into the joined frames, before the tail of those is stored back.
    st.memo_io.channel_out = st.last_channel;
    st.memo_io.time_out = st.last_time;
    st.memo_io.k_out = st.last_k;
    st.memo_io.v_out = st.last_v;
    st.memo_io.pos_proj = st.pos_proj;
    st.memo_io.pos_proj_positions = st.pos_proj_positions;
    st.memo_graph = build_stream_encoder_graph(graph_ctx, m.weights, hp, T, D, st.memo_io, kv,
                                               m.backend_name.c_str(), masks);
    if (st.memo_graph.graph == nullptr || st.memo_graph.out == nullptr) return SONARO_ERR_GGUF_LOAD;
    st.graph_builds += 1;
    engine_log(4, "parakeet stream: chunk graph built (%lld in this session)", static_cast<long long>(st.graph_builds));
    if (sched == nullptr) sched = new_session_sched(s, m.plan.backends, 16384, nullptr);
    if (sched == nullptr) {
      engine_log(3, "parakeet stream: sched_new failed");
      return SONARO_ERR_BACKEND;
    }
    // Releases the previous graph's allocation before the new one is placed. A reused graph skips
    // this block and keeps its allocation, so it only needs fresh inputs.
    ggml_backend_sched_reset(sched);
    if (!sched_alloc_logged(sched, st.memo_graph.graph, "parakeet", __LINE__, -1)) {
      engine_log(3, "parakeet stream: alloc_graph failed");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    // A graph that still takes position rows as input is not kept, since fill_pos_memo may replace
    // the projections after this chunk. In a steady stream the first chunk fills them, the second
    // can build against them, and later ones reuse that graph.
    if (!dumping && st.memo_graph.pos_emb == nullptr) {
      st.memo_valid = true;
      st.memo_frames = T;
      st.memo_drop = D;
      st.memo_positions = st.pos_proj_positions;
      st.memo_kv = kv;
      st.memo_masks = masks;
    }
  }
  const StreamEncoderGraph &g = st.memo_graph;
  const StreamCacheIo &io = st.memo_io;
  const int32_t f = g.frames;
  // Keys cover the cached rows followed by the f new frames; queries are the new frames only.
  const int32_t e = Tc + f;
  ggml_backend_tensor_set(g.mel_in, chunk, 0, ggml_nbytes(g.mel_in));
  if (masks && g.spk_mask != nullptr && g.bg_mask != nullptr) {
    // Frames beyond count, or a mask that was not given, fall back to 1 for the speaker and 0 for
    // the background. With f = 4, count = 2 and spk = {0.2, 0.3}, the speaker mask is 0.2, 0.3, 1,
    // 1.
    std::vector<float> sm(static_cast<size_t>(f), 1.0f), bm(static_cast<size_t>(f), 0.0f);
    const int k = std::min(count, f);
    if (spk != nullptr) std::copy_n(spk, std::max(k, 0), sm.begin());
    if (bg != nullptr) std::copy_n(bg, std::max(k, 0), bm.begin());
    ggml_backend_tensor_set(g.spk_mask, sm.data(), 0, ggml_nbytes(g.spk_mask));
    ggml_backend_tensor_set(g.bg_mask, bm.data(), 0, ggml_nbytes(g.bg_mask));
  }
  int32_t P = 0;
  if (g.pos_emb != nullptr) {
    P = static_cast<int32_t>(g.pos_emb->ne[1]);
    // The rows stay in st.pos_table after the upload because fill_pos_memo projects the same table
    // below.
    enc_dec::fill_position_rows(d, e - 1, P, st.pos_table, st.inv_freq);
    ggml_backend_tensor_set(g.pos_emb, st.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
  }
  {
    // Attention is limited to blocks of h frames. With att_right = 1, att_left = 4, T_cache = 4,
    // cache_len = 2 and f = 2, h is 2, left_chunks is 2, invalid is 2 and e is 6. Both new frames
    // fall in block 2 and see keys 2 to 5; once the cache is full they see 0 to 5.
    const int32_t h = st.att_right + 1, left_chunks = st.att_left / h, invalid = Tc - st.cache_len;
    st.mask.assign(static_cast<size_t>(e) * f, kNegInf);
    for (int32_t q = 0; q < f; ++q) {
      const int32_t i = e - f + q, c = i / h;
      // The lower bound also skips cache rows not yet filled, which sit at the front; the upper
      // bound is the end of the query's own block.
      const int32_t lo = std::max({0, h * (c - left_chunks), invalid}), hi = std::min(e, h * (c + 1));
      for (int32_t k = lo; k < hi; ++k) st.mask[static_cast<size_t>(q) * e + k] = 0.0f;
    }
    ggml_backend_tensor_set(g.att_mask, st.mask.data(), 0, ggml_nbytes(g.att_mask));
  }
  // A failed upload returns before the graph runs, so the caches and counters stay as they were.
  if (g.prompt_one_hot != nullptr)
    if (int ps = upload_prompt(g.prompt_one_hot, hp, st.run_params.language, "parakeet stream"))
      return static_cast<sonaro_status>(ps);
  set_backend_threads(sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  // A chunk is a small graph computed again and again, like a decoding step: the
  // session's governor picks its worker count.
  const ggml_status cs = compute_decode_step(s, sched, g.graph);
  s.encode_us += ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    st.drop_memo();
    engine_log(3, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  const int32_t width = static_cast<int32_t>(g.out->ne[0]);
  st.enc_out_host.resize(static_cast<size_t>(f) * width);
  ggml_backend_tensor_get(g.out, st.enc_out_host.data(), 0, st.enc_out_host.size() * sizeof(float));
  if (dumping) {
    // A single frame is dumped as a one-dimensional array of width values, hence the shape pointer
    // moved by one.
    const int64_t shape[2] = {f, width};
    dump_host_f32(chunk_name(st.chunk_index, "enc_out").c_str(), st.enc_out_host.data(),
                  static_cast<int64_t>(f) * width, f == 1 ? shape + 1 : shape, f == 1 ? 1 : 2, "streaming.enc_out");
    for (int l : dumped_layers(n_layer)) {
      dump_backend(chunk_name(st.chunk_index, "cache_lc_out_", l), io.channel_out[static_cast<size_t>(l)],
                   "streaming.cache_out");
      dump_backend(chunk_name(st.chunk_index, "cache_lt_out_", l), io.time_out[static_cast<size_t>(l)],
                   "streaming.cache_out");
    }
  }
  // Carry the caches forward (nothing to copy where the graph wrote them in place).
  for (int l = 0; l < n_layer; ++l) {
    const size_t i = static_cast<size_t>(l);
    // A null target means the layer keeps no such cache, and an identical tensor means the graph
    // already stored it; both count as success.
    auto carry = [&](ggml_tensor *from, ggml_tensor *to) {
      if (to == nullptr || from == to) return true;
      if (from == nullptr || from->buffer == nullptr) return false;
      ggml_backend_tensor_copy(from, to);
      return true;
    };
    // The graph maintains either the key and value caches or the channel cache, as kv_form tells,
    // so only that form is carried.
    const bool ok = carry(io.time_out[i], st.last_time[i]) &&
                    (g.kv_form ? carry(io.k_out[i], st.last_k[i]) && carry(io.v_out[i], st.last_v[i])
                               : carry(io.channel_out[i], st.last_channel[i]));
    if (!ok) {
      engine_log(3, "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug", l,
                 st.att_right);
      return SONARO_ERR_BACKEND;
    }
  }
  // Grows until the cache is full: with T_cache = 70, a length of 68 and 4 new frames gives 70.
  // The next chunk's mask is built from it.
  st.cache_len = std::min(Tc, st.cache_len + f);
  // This has to follow the readback and the carry, because the fill drops the chunk graph and may
  // reset the scheduler that holds its output. Past this point only the local f and width are
  // used.
  if (g.pos_emb != nullptr && st.pos_proj_positions != P) {
    const sonaro_status ps = fill_pos_memo(s, st, m, P);
    if (ps != SONARO_OK)
      engine_log(3, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                 sonaro_status_string(ps));
  }
  if (dumping) {
    const float len = static_cast<float>(st.cache_len);
    const int64_t shape[1] = {1};
    dump_host_f32(chunk_name(st.chunk_index, "channel_len").c_str(), &len, 1, shape, 1, "streaming.channel_len");
  }
  // Advanced after the last dump, so all dumps of one chunk carry the same number.
  st.chunk_index += 1;
  const RowSplit split = pool_row_split(s);
  const int64_t t1 = ggml_time_us();
  // The predictor state, the last token and the token list live in st, so decoding continues where
  // the previous chunk stopped. frame_offset is the number of encoder frames decoded before this
  // chunk.
  const int ds = decode_rnnt_stream(m.decoder, st.enc_out_host.data(), f, width, st.predictor, st.last_token,
                                    st.frame_offset, s.n_threads, st.tokens, &st.predictor_memo, &split);
  s.decode_us += ggml_time_us() - t1;
  if (ds != 0) return static_cast<sonaro_status>(ds);
  st.frame_offset += f;
  st.next_frame += S;
  return SONARO_OK;
}

}  // namespace sonaro::parakeet
