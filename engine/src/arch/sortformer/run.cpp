// The diarization run: the streaming configuration (file values, latency presets,
// environment), the chunk-by-chunk pass with its speaker cache, the full-recording
// forward that only writes dumps, and the role table.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "arch/parakeet/encoder.h"
#include "arch/sortformer/model.h"
#include "blocks/enc_dec.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/stage_profile.h"
#include "ggml-alloc.h"

namespace sonaro::sortformer {

namespace {

// Encoder frames a chunk, cache, FIFO, update period or context may span (about 87
// minutes at 80 ms a frame): beyond it the mel windows overflow.
constexpr int32_t kMaxStreamFrames = 1 << 16;
constexpr size_t kChunkContextBytes = size_t{32} << 20;
constexpr size_t kOfflineContextBytes = size_t{16} << 20;
constexpr size_t kScoreBlockBytes = size_t{1} << 20;
// Nodes of a chunk's inference graph: the blocks of queries take many over a long chunk.
constexpr size_t kChunkGraphNodes = 16384;
constexpr int32_t kPreEncodeSliceFrames = 32;

struct StreamPreset {
  const char *name;
  int32_t chunk_len, right_context, fifo_len, spkcache_update_period, spkcache_len;
};

constexpr StreamPreset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// A base-10 integer with leading blanks and a sign, trailing text ignored; false when
// no digit was read. Values beyond the int32 range saturate (and are refused later).
bool parse_leading_int(const char *text, int32_t &out) {
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return false;
  out = static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  return true;
}

ggml_tensor *input(ggml_context *ctx, const char *name, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1) {
  ggml_tensor *t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// A chunk's frames [E, T], in a buffer of their own that outlives the chunk's graphs.
struct ChunkFrames {
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor *x = nullptr;

  ChunkFrames() = default;
  ChunkFrames(const ChunkFrames &) = delete;
  ChunkFrames &operator=(const ChunkFrames &) = delete;
  ~ChunkFrames() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
  }
  bool make(ggml_backend_t backend, int64_t width, int64_t frames) {
    ggml_init_params ip{ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    if (ctx == nullptr) return false;
    x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, frames);
    ggml_set_name(x, "stream.concat.in");
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    return buffer != nullptr;
  }
};

// Rows of relative positions the conformer attention reads over T frames in blocks of
// `block` queries: 2T - 1, and past them as far as the last block's product reaches
// (its rows in whole blocks of 16; what those extra rows hold is never read). With all
// of them given, the attention takes its rows in place instead of a padded copy.
int64_t position_rows(int64_t T, int64_t block) {
  int64_t need = 2 * T - 1;
  if (block < 1 || block >= T) return need;
  for (int64_t q0 = 0; q0 < T; q0 += block) {
    const int64_t n = std::min(block, T - q0);
    need = std::max(need, T - q0 - n + whole_blocks(n + T - 1));
  }
  return need;
}

// The relative positions of one pass, kept from chunk to chunk: rows of positions
// `top` - 1 down to -(rows - top), rel_pos_table's rows for any T up to `top` lying
// from row top - T on. A chunk's positions are a view of them; they are computed and
// uploaded again only when a chunk needs more.
struct PassPositions {
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor *all = nullptr;
  int64_t top = 0, rows = 0;

  PassPositions() = default;
  PassPositions(const PassPositions &) = delete;
  PassPositions &operator=(const PassPositions &) = delete;
  ~PassPositions() { release(); }
  void release() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    all = nullptr;
    top = rows = 0;
  }
  // Rows enough for T frames' positions and `count` rows from their first (count >=
  // 2T - 1): false when no buffer can be had. `frames_bound` is the most frames a chunk
  // of the pass is expected to have.
  bool hold(ggml_backend_t backend, std::vector<float> &scratch, std::vector<float> &inv_freq, int32_t E, int64_t T,
            int64_t count, int64_t frames_bound) {
    if (all == nullptr || T > top || top - T + count > rows) {
      release();
      const int64_t want_top = std::max(T, frames_bound);
      const int64_t want_rows = std::max(want_top + T - 1 + (count - (2 * T - 1)), 2 * want_top - 1 + 16);
      ggml_init_params ip{ggml_tensor_overhead(), nullptr, true};
      ctx = ggml_init(ip);
      if (ctx == nullptr) return false;
      all = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, want_rows);
      ggml_set_name(all, "stream.pos_emb.in");
      buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
      if (buffer == nullptr) {
        release();
        return false;
      }
      top = want_top;
      rows = want_rows;
      constexpr int64_t kRows = 64;
      const size_t row_bytes = static_cast<size_t>(E) * sizeof(float);
      for (int64_t r0 = 0; r0 < rows; r0 += kRows) {
        const int64_t n = std::min(kRows, rows - r0);
        enc_dec::fill_position_rows(E, top - 1 - r0, n, scratch, inv_freq);
        ggml_backend_tensor_set(all, scratch.data(), static_cast<size_t>(r0) * row_bytes,
                                static_cast<size_t>(n) * row_bytes);
      }
      std::vector<float>().swap(scratch);
    }
    return true;
  }
  // T frames' positions, `count` rows of them (after hold).
  ggml_tensor *view(ggml_context *graph_ctx, int64_t T, int64_t count) const {
    return ggml_view_2d(graph_ctx, all, all->ne[0], count, all->nb[1], static_cast<size_t>(top - T) * all->nb[1]);
  }
};

// Under SONARO_PERF_DEBUG, where a streaming pass spends its time: graph building and
// allocation, computation per stage, uploads and the host-side cache update.
struct StageProfile : StageClock<9> {
  enum Stage { kMel, kPreBuild, kPreCompute, kUpload, kLayerBuild, kLayerCompute, kHeadBuild, kHeadCompute, kCache, kCount };
  int32_t chunks = 0, frames = 0;
  bool ops = false;
  OpTimes op_times;
  int64_t product_us[GGML_TYPE_COUNT] = {};
  int32_t product_count[GGML_TYPE_COUNT] = {};
  static bool time_node(ggml_tensor *node, bool ask, void *user) {
    auto *p = static_cast<StageProfile *>(user);
    if (ask) {
      p->op_times.begin();
      return true;
    }
    const int64_t took = p->op_times.end(node);
    if (node->op == GGML_OP_MUL_MAT && node->src[0] != nullptr && node->src[0]->type < GGML_TYPE_COUNT) {
      p->product_us[node->src[0]->type] += took;
      ++p->product_count[node->src[0]->type];
    }
    return true;
  }
  void report() const {
    if (!on) return;
    if (ops) op_times.report();
    for (int t = 0; ops && t < GGML_TYPE_COUNT; ++t)
      if (product_count[t] > 0)
        engine_log(SONARO_LOG_DEBUG, "[profile]   products of %-6s %9.2f ms x%d", ggml_type_name(static_cast<ggml_type>(t)),
                   product_us[t] / 1000.0, product_count[t]);
    static const char *const kNames[kCount] = {"log-mel window",      "pre-encoder graph",   "pre-encoder compute", "frame upload",
                                               "layer graphs",        "layer compute",       "head graph",
                                               "head compute",        "cache update"};
    engine_log(SONARO_LOG_DEBUG, "[profile] sortformer stream: %d chunks, %d frames through the layers, %.2f ms", chunks,
               frames, total() / 1000.0);
    report_stages(kNames, 20);
  }
};
static_assert(StageProfile::kCount == 9);

// Queries per block of the conformer attention's position scores over T frames: over
// a full cache and FIFO all of them at once would be the largest tensor of the graph.
// Blocks of at least 16 queries whose scores over the whole table (2T - 1 rows) fill
// about 1 MB; since a block's scores span only T + n - 1 rows, blocks below 64 queries
// grow while those fill about 1 MB, up to 63. From 64 queries on, flash attention takes
// its tiled kernel instead of its row kernel (other roundings): a block never crosses
// that line. The row kernel takes 16 queries of a head at a time, so blocks below 64
// queries are whole 16s of them (fewer, smaller blocks would leave groups short) --
// except where that would make or unmake a last block of one query, whose position
// scores ggml computes with its plain dot product instead of the tiled F32 kernel.
int32_t query_block_rows(int64_t T, int32_t heads) {
  const int64_t per_row = static_cast<int64_t>(sizeof(float)) * std::max(heads, 1);
  int64_t n = std::max<int64_t>(16, static_cast<int64_t>(kScoreBlockBytes) / (per_row * (2 * T - 1)));
  if (n < 64) {
    while (n < 63 && (T + n) * (n + 1) * per_row <= static_cast<int64_t>(kScoreBlockBytes)) ++n;
    const int64_t whole = n / 16 * 16;
    if (n < T && (T % whole == 1) == (T % n == 1)) n = whole;
  }
  return static_cast<int32_t>(n);
}

sonaro_status run_graph(SessionCore &s, ggml_cgraph *graph, const char *failure) {
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "%s", failure);
    return SONARO_ERR_BACKEND;
  }
  return SONARO_OK;
}

}  // namespace

bool apply_preset(SortformerStreamConfig &cfg, const char *name) {
  for (const StreamPreset &p : kPresets) {
    if (std::strcmp(p.name, name) != 0) continue;
    cfg.chunk_len = p.chunk_len;
    cfg.right_context = p.right_context;
    cfg.fifo_len = p.fifo_len;
    cfg.spkcache_update_period = p.spkcache_update_period;
    cfg.spkcache_len = p.spkcache_len;
    return true;
  }
  return false;
}

SortformerStreamConfig resolve_stream_config(const SortformerHParams &hp, int32_t latency) {
  SortformerStreamConfig cfg;
  cfg.chunk_len = hp.chunk_len < 1 ? 188 : hp.chunk_len;
  cfg.fifo_len = hp.fifo_len;
  cfg.spkcache_len = hp.spkcache_len < 1 ? 188 : hp.spkcache_len;
  cfg.spkcache_update_period = hp.spkcache_update_period < 1 ? 188 : hp.spkcache_update_period;
  static const char *const kLatencyPresets[] = {nullptr, "very_high_latency", "high_latency", "low_latency"};
  if (latency >= 1 && latency <= 3) apply_preset(cfg, kLatencyPresets[latency]);
  if (const char *preset = env_value("SONARO_SORTFORMER_STREAM_PRESET")) apply_preset(cfg, preset);
  struct Override {
    const char *var;
    int32_t *field;
  };
  const Override overrides[] = {{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", &cfg.chunk_len},
                                {"SONARO_SORTFORMER_STREAM_FIFO_LEN", &cfg.fifo_len},
                                {"SONARO_SORTFORMER_STREAM_SPKCACHE_LEN", &cfg.spkcache_len},
                                {"SONARO_SORTFORMER_STREAM_UPDATE_PERIOD", &cfg.spkcache_update_period},
                                {"SONARO_SORTFORMER_STREAM_RC", &cfg.right_context},
                                {"SONARO_SORTFORMER_STREAM_LC", &cfg.left_context}};
  for (const Override &o : overrides)
    if (const char *v = env_value(o.var)) parse_leading_int(v, *o.field);
  return cfg;
}

bool check_stream_config(const SortformerStreamConfig &c, int32_t t) {
  if (t < 1 || c.chunk_len < 1) return false;
  if (c.first_chunk_frames >= 1 && (c.left_context != 0 || c.right_context != 0)) return false;
  const int32_t bounded[] = {c.chunk_len, c.left_context, c.right_context, c.fifo_len, c.spkcache_len,
                             c.spkcache_update_period};
  for (int32_t v : bounded) {
    if (v < 0 || v > kMaxStreamFrames) {
      engine_log(3,
                 "sortformer streaming: chunk %d, contexts %d/%d, fifo %d, cache %d and update period %d must lie "
                 "in 0..%d (chunk at least 1)",
                 c.chunk_len, c.left_context, c.right_context, c.fifo_len, c.spkcache_len, c.spkcache_update_period,
                 kMaxStreamFrames);
      return false;
    }
  }
  return true;
}

sonaro_status stream_pass(SessionCore &s, SortformerStreamState &st, const DiarizerRecord &d,
                          const std::vector<ggml_backend_t> &backends, const char *backend_name,
                          const SortformerStreamConfig &cfg, const float *mel, int32_t n_mels, int32_t D) {
  MelWindows whole;
  whole.n_mels = n_mels;
  whole.frames = D;
  whole.matrix = mel;
  return stream_pass(s, st, d, backends, backend_name, cfg, whole);
}

sonaro_status stream_pass(SessionCore &s, SortformerStreamState &st, const DiarizerRecord &d,
                          const std::vector<ggml_backend_t> &backends, const char *backend_name,
                          const SortformerStreamConfig &cfg, const MelWindows &mel) {
  const SortformerHParams &hp = d.hp;
  const int32_t t = hp.subsampling_factor, S = hp.max_speakers, E = hp.d_model;
  const int32_t n_mels = mel.n_mels, D = mel.frames;
  const bool planned = mel.frontend != nullptr && mel.plan != nullptr;
  if (!check_stream_config(cfg, t) || (mel.matrix == nullptr && !planned)) return SONARO_ERR_INVALID_ARGUMENT;
  if (!enc_dec::ensure_sched(s, backends, kOwner)) return SONARO_ERR_BACKEND;
  st.cache.reset(E);
  const bool first_mode = cfg.first_chunk_frames >= 1;
  conformer::PreEncodeConfig sw = parakeet::pre_encode_switches(d.enc, backend_name);
  // Slices of the subsampling (32 output frames: about 2 MB of second-stage
  // activations each at 256 channels, so that the subsampling's graph needs less than
  // a long chunk's layer graph): a window is long at high latency. Dumps keep the
  // whole graph.
  if (!dump_enabled()) sw.slice_frames = kPreEncodeSliceFrames;
  StageProfile prof;
  prof.read_switch(prof.ops);
  if (prof.ops) ggml_backend_sched_set_eval_callback(s.sched, StageProfile::time_node, &prof);
  struct Report {
    const StageProfile &p;
    SessionCore &s;
    ~Report() {
      if (p.ops) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
      p.report();
    }
  } report{prof, s};
  // The most frames a chunk's inference is expected to take: the cache, the FIFO and a
  // chunk with its contexts, or the whole recording when that is less.
  const int64_t frames_bound =
      std::min<int64_t>(static_cast<int64_t>(cfg.spkcache_len) + cfg.fifo_len + cfg.chunk_len + cfg.left_context +
                            cfg.right_context,
                        (static_cast<int64_t>(D) + t - 1) / t + cfg.left_context + cfg.right_context + 1);
  PassPositions positions;
  int64_t pos = 0;
  bool first = true;
  while (pos < D) {
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    int64_t w0 = 0, w1 = 0;
    int32_t lc_enc = 0, rc_enc = 0;
    if (!first_mode) {
      const int64_t lc = std::min<int64_t>(pos, static_cast<int64_t>(cfg.left_context) * t);
      const int64_t end = std::min<int64_t>(D, pos + static_cast<int64_t>(cfg.chunk_len) * t);
      const int64_t rc = std::min<int64_t>(D - end, static_cast<int64_t>(cfg.right_context) * t);
      w0 = pos - lc;
      w1 = end + rc;
      lc_enc = static_cast<int32_t>((lc + t / 2) / t);
      rc_enc = static_cast<int32_t>((rc + t - 1) / t);
      pos = end;
    } else if (first) {
      w1 = std::min<int64_t>(D, cfg.first_chunk_frames);
      pos = w1;
    } else {
      w0 = std::max<int64_t>(0, pos - cfg.history_frames);
      w1 = std::min<int64_t>(D, pos + static_cast<int64_t>(cfg.chunk_len) * t);
      pos = w1;
    }
    const bool drop = first_mode && !first;
    first = false;
    const int64_t W = w1 - w0;
    if (!enc_dec::ensure_compute_ctx(s, kChunkContextBytes)) return SONARO_ERR_OUT_OF_MEMORY;
    dump_push_stage("stream.chunk");
    struct StagePop {
      ~StagePop() { dump_pop_stage(); }
    } pop_stage;

    // Pre-encoder of the chunk's window.
    prof.start();
    ggml_context *ctx = s.graph_ctx;
    ggml_tensor *mel_in = input(ctx, "chunk.mel.in", W, n_mels);
    ggml_tensor *pre = conformer::pre_encode(ctx, d.weights.pre, mel_in, sw, "chunk.pre_encode", kOwner, nullptr);
    if (pre == nullptr) return SONARO_ERR_GGUF_LOAD;
    pre = ggml_cont(ctx, pre);
    ggml_set_output(pre);
    ggml_cgraph *g1 = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(g1, pre);
    st.mel_chunk.resize(static_cast<size_t>(W) * n_mels);
    if (mel.matrix != nullptr) {
      for (int32_t r = 0; r < n_mels; ++r)
        std::copy_n(mel.matrix + static_cast<size_t>(r) * D + w0, W, st.mel_chunk.begin() + static_cast<size_t>(r) * W);
    } else {
      mel.frontend->window(*mel.plan, w0, w1, st.mel_scratch, st.mel_chunk.data());
    }
    prof.add(StageProfile::kMel);
    if (!enc_dec::sched_alloc(s, g1, kOwner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(mel_in, st.mel_chunk.data(), 0, ggml_nbytes(mel_in));
    std::vector<float>().swap(st.mel_chunk);  // rebuilt for every window
    prof.add(StageProfile::kPreBuild);
    if (sonaro_status r = run_graph(s, g1, "sortformer streaming: pre_encode compute failed")) return r;
    prof.add(StageProfile::kPreCompute);
    int32_t n_pre = static_cast<int32_t>(pre->ne[1]);
    st.chunk_embs.resize(static_cast<size_t>(n_pre) * E);
    ggml_backend_tensor_get(pre, st.chunk_embs.data(), 0, st.chunk_embs.size() * sizeof(float));
    if (drop && cfg.drop_frames > 0) {
      if (cfg.drop_frames >= n_pre) continue;
      st.chunk_embs.erase(st.chunk_embs.begin(), st.chunk_embs.begin() + static_cast<size_t>(cfg.drop_frames) * E);
      n_pre -= cfg.drop_frames;
    }
    // Context frames beyond what the subsampling produced are not there to drop.
    lc_enc = std::min(lc_enc, n_pre);
    rc_enc = std::min(rc_enc, n_pre - lc_enc);

    // Inference over cache, FIFO and chunk, one graph per conformer layer and one for
    // the head: the frames and the positions wait between the graphs in a buffer of
    // their own, so that the graph records and the allocator's tables at any time are
    // those of one layer, not of the whole stack. Every operation is the one a single
    // graph of the chunk would run, on the same values.
    SpeakerCacheState &c = st.cache;
    const int32_t T = c.cache_len + c.fifo_count + n_pre;
    ChunkFrames io;
    if (!io.make(backends.front(), E, T)) return SONARO_ERR_OUT_OF_MEMORY;
    size_t at = 0;  // cache, FIFO and chunk rows, one after the other
    for (const std::vector<float> *rows : {&c.cache_embs, &c.fifo_embs, &st.chunk_embs}) {
      ggml_backend_tensor_set(io.x, rows->data(), at, rows->size() * sizeof(float));
      at += rows->size() * sizeof(float);
    }
    conformer::LayerConfig lcfg = parakeet::base_layer_config(d.enc, conformer::kAutoKvType, sw);
    lcfg.att_query_block = query_block_rows(T, d.enc.enc_n_heads);
    const int64_t n_positions = position_rows(T, lcfg.att_query_block);
    if (!positions.hold(backends.front(), st.pos_table, st.inv_freq, E, T, n_positions, frames_bound))
      return SONARO_ERR_OUT_OF_MEMORY;
    prof.add(StageProfile::kUpload);
    ++prof.chunks;
    prof.frames += T;
    const size_t n_layers = d.weights.blocks.size();
    ggml_tensor *probs = nullptr;
    for (size_t l = 0; l <= n_layers; ++l) {
      ggml_reset(ctx);
      ggml_tensor *x = l == 0 ? ggml_scale(ctx, io.x, std::sqrt(static_cast<float>(E))) : io.x;
      x = ggml_reshape_3d(ctx, x, E, T, 1);
      ggml_tensor *out = nullptr;
      if (l < n_layers) {
        out = conformer::build_layer(ctx, x, positions.view(ctx, T, n_positions),
                                     enc_dec::layer_weights(d.weights.blocks[l]), lcfg);
        if (out == nullptr) return SONARO_ERR_GGUF_LOAD;
        out = ggml_cpy(ctx, out, io.x);  // every read of io.x comes before
      } else {
        probs = ggml_cont(ctx, build_speaker_head(ctx, d, x).probs);
        ggml_set_output(probs);
        out = probs;
      }
      ggml_cgraph *graph = ggml_new_graph_custom(ctx, kChunkGraphNodes, false);
      ggml_build_forward_expand(graph, out);
      if (!enc_dec::sched_alloc(s, graph, kOwner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
      prof.add(l < n_layers ? StageProfile::kLayerBuild : StageProfile::kHeadBuild);
      if (sonaro_status r = run_graph(s, graph, "sortformer streaming: infer compute failed")) return r;
      prof.add(l < n_layers ? StageProfile::kLayerCompute : StageProfile::kHeadCompute);
    }
    st.chunk_preds.resize(static_cast<size_t>(T) * S);
    ggml_backend_tensor_get(probs, st.chunk_preds.data(), 0, st.chunk_preds.size() * sizeof(float));
    update_speaker_cache(c, cfg, S, E, st.chunk_embs.data(), n_pre, st.chunk_preds.data(), T, lc_enc, rc_enc);
    prof.add(StageProfile::kCache);
  }
  return SONARO_OK;
}

sonaro_status offline_forward(SortformerSession &s, const SortformerModel &m) {
  const DiarizerRecord &d = m.diar;
  if (!enc_dec::ensure_compute_ctx(s, kOfflineContextBytes)) return SONARO_ERR_OUT_OF_MEMORY;
  parakeet::EncoderGraph g = parakeet::build_encoder_graph(s.graph_ctx, d.weights, d.enc, s.mel_frames,
                                                           conformer::kAutoKvType, m.backend_name.c_str(), nullptr, 1,
                                                           false, false, 0);
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  const HeadOutputs head = build_speaker_head(s.graph_ctx, d, g.out);
  for (ggml_tensor *t : {head.proj, head.transformer, head.probs}) {
    dump_mark_output(t);
    ggml_build_forward_expand(g.graph, t);
  }
  if (!enc_dec::ensure_sched(s, m.plan.backends, kOwner)) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, kOwner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
  dump_tensor("enc.mel.in", g.mel_in, "frontend");
  if (g.pos_emb != nullptr) {
    rel_pos_table(s.stream.pos_table, s.stream.inv_freq, static_cast<int32_t>(g.pos_emb->ne[1]), d.hp.d_model);
    ggml_backend_tensor_set(g.pos_emb, s.stream.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
  }
  if (sonaro_status r = run_graph(s, g.graph, "sortformer offline forward: graph_compute failed")) return r;
  dump_tensor("enc.fastconformer.out", g.out, "encoder");
  dump_tensor("enc.encoder_proj.out", head.proj, "encoder");
  dump_tensor("enc.transformer.out", head.transformer, "encoder");
  dump_tensor("diar.preds_offline", head.probs, "encoder");
  return SONARO_OK;
}

int32_t info(const sonaro_model *model) {
  return model != nullptr && model->arch == &kSortformerOps
             ? static_cast<const SortformerModel *>(model)->diar.hp.max_speakers
             : 0;
}

sonaro_diarize_session *new_session(sonaro_model *, int32_t) { return new SortformerSession; }

SortformerSession::~SortformerSession() = default;

sonaro_status check_ext(const sonaro_diarize_params *params) {
  if (params == nullptr || params->ext == nullptr) return SONARO_OK;
  if (sonaro_status st = sonaro_ext_check(params->ext, SONARO_EXT_TAG_SORTFORMER, 24); st != SONARO_OK) return st;
  const auto *e = static_cast<const sonaro_sortformer_params *>(params->ext);
  return static_cast<uint32_t>(e->latency) > 3 ? SONARO_ERR_INVALID_ARGUMENT : SONARO_OK;
}

bool accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag) {
  return model != nullptr && context == SONARO_EXT_DIARIZE && tag == SONARO_EXT_TAG_SORTFORMER;
}

sonaro_status run(sonaro_diarize_session *session, const float *pcm, int32_t n, const sonaro_diarize_params *params,
                  SpeakerProbBlock *block) {
  if (session == nullptr || block == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto &s = *static_cast<SortformerSession *>(session);
  s.aborted = false;  // a new call; an earlier abort does not stop this one
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  const auto *m = static_cast<const SortformerModel *>(s.model);
  if (m == nullptr || m->arch != &kSortformerOps) return SONARO_ERR_INVALID_ARGUMENT;
  int32_t latency = 0;
  if (params != nullptr && params->ext != nullptr)
    latency = static_cast<const sonaro_sortformer_params *>(params->ext)->latency;
  dump_init();
  if (!m->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  if (pcm == nullptr && n > 0) return SONARO_ERR_INVALID_ARGUMENT;
  const SortformerHParams &hp = m->diar.hp;
  // The configuration is settled before any feature or chunk is computed.
  const SortformerStreamConfig cfg = resolve_stream_config(hp, latency);
  if (!check_stream_config(cfg, hp.subsampling_factor)) return SONARO_ERR_INVALID_ARGUMENT;
  int32_t n_mels = 0, frames = 0;
  const int64_t t0 = ggml_time_us();
  // The chunks read their windows of features as they go, so that no matrix of the
  // whole recording is held, unless the normalisation or the offline dumps need one.
  const bool offline_dump = dump_enabled() && env_value("SONARO_SORTFORMER_OFFLINE_DUMP") != nullptr;
  const bool windowed = !offline_dump && m->frontend->windows_supported();
  MelWindowPlan plan;
  std::vector<float>().swap(s.mel);
  if (n > 0 && windowed) {
    const int st = m->frontend->plan_windows(pcm, static_cast<uint64_t>(n), 0, plan);
    if (st != 0) return static_cast<sonaro_status>(st);
    n_mels = m->frontend->config().n_mels;
    frames = static_cast<int32_t>(plan.frames);
  } else if (n > 0) {
    const int st = m->frontend->compute(pcm, static_cast<uint64_t>(n), s.mel, n_mels, frames, 0, 0);
    if (st != 0) return static_cast<sonaro_status>(st);
  }
  s.mel_frames = frames;
  s.mel_us = ggml_time_us() - t0;
  if (offline_dump && frames > 0)
    if (sonaro_status st = offline_forward(s, *m)) return st;
  const int64_t t1 = ggml_time_us();
  if (frames > 0) {
    MelWindows source;
    source.n_mels = n_mels;
    source.frames = frames;
    if (windowed) {
      source.frontend = &*m->frontend;
      source.plan = &plan;
    } else {
      source.matrix = s.mel.data();
    }
    if (sonaro_status st = stream_pass(s, s.stream, m->diar, m->plan.backends, m->backend_name.c_str(), cfg, source))
      return st;
  } else {
    s.stream.cache.reset(hp.d_model);
  }
  s.encode_us = ggml_time_us() - t1;
  const int32_t t = hp.subsampling_factor, S = hp.max_speakers;
  const int32_t out_frames = std::min<int32_t>(s.stream.cache.out_frames, (frames + t - 1) / t);
  const std::vector<float> &preds = s.stream.cache.out_preds;
  if (dump_enabled() && out_frames > 0) {
    const int64_t shape[2] = {out_frames, S};
    dump_host_f32("diar.probs", preds.data(), static_cast<int64_t>(out_frames) * S, shape, 2, "diarize");
  }
  block->probs.assign(preds.begin(), preds.begin() + static_cast<size_t>(out_frames) * S);
  block->frames = out_frames;
  block->speakers = S;
  block->frame_seconds = static_cast<double>(hp.frame_hop) / hp.sample_rate;
  return SONARO_OK;
}

namespace {

constexpr DiarizeOps kDiarizeOps{info, new_session, check_ext, run};

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "sortformer";
  ops.load = load;
  ops.accepts_ext = accepts_ext;
  ops.diarize_ops = &kDiarizeOps;
  return ops;
}

}  // namespace

constexpr ArchOps kSortformerOps = make_ops();

}  // namespace sonaro::sortformer
