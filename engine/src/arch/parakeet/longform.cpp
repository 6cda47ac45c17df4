// The long-form run: the voice-activity scan, the pieces' offline runs and the merge
// of their results onto the recording's clock.
#include "arch/parakeet/longform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "arch/parakeet/session.h"
#include "blocks/enc_dec_load.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/stage_profile.h"

namespace sonaro::parakeet {

using enc_dec::load_fail;

namespace {

constexpr size_t kScanContextBytes = 1u << 20;

struct ContextFree {
  void operator()(ggml_context *c) const { ggml_free(c); }
};

// Where the merged lists of the pieces so far stand.
struct Merged {
  std::vector<ResultToken> tokens;
  std::vector<ResultWord> words;
  std::vector<ResultSegment> segments;
  std::string text, raw_text;
  int64_t mel_us = 0, encode_us = 0, decode_us = 0;
};

void join_text(std::string &into, const std::string &piece) {
  if (piece.empty()) return;
  if (!into.empty()) into += ' ';
  into += piece;
}

// Appends the session's piece result, its times moved by the piece's start and kept
// within its end.
void merge_piece(Merged &m, const sonaro_session &s, int64_t start, int64_t count, int32_t rate) {
  const double t_start = static_cast<double>(start) * 1000.0 / rate;
  const double t_end = static_cast<double>(start + count) * 1000.0 / rate;
  auto shift = [&](int64_t t) { return std::llround(std::min(t_end, static_cast<double>(t) + t_start)); };
  const int32_t segs = static_cast<int32_t>(m.segments.size()), words = static_cast<int32_t>(m.words.size()),
                toks = static_cast<int32_t>(m.tokens.size());
  for (ResultToken t : s.tokens) {
    t.t0_ms = shift(t.t0_ms);
    t.t1_ms = shift(t.t1_ms);
    t.seg_index = segs;
    t.word_index += words;
    m.tokens.push_back(std::move(t));
  }
  for (ResultWord w : s.words) {
    w.t0_ms = shift(w.t0_ms);
    w.t1_ms = shift(w.t1_ms);
    w.seg_index = segs;
    w.first_token += toks;
    m.words.push_back(std::move(w));
  }
  for (ResultSegment g : s.segments) {
    g.t0_ms = shift(g.t0_ms);
    g.t1_ms = shift(g.t1_ms);
    g.first_word += words;
    g.first_token += toks;
    m.segments.push_back(std::move(g));
  }
  join_text(m.text, s.text);
  join_text(m.raw_text, s.raw_text);
  m.mel_us += s.mel_us;
  m.encode_us += s.encode_us;
  m.decode_us += s.decode_us;
}

void install(sonaro_session &s, const ParakeetModel &model, Merged &m, const sonaro_run_params *params) {
  reset_result(s);
  s.tokens = std::move(m.tokens);
  s.words = std::move(m.words);
  s.segments = std::move(m.segments);
  s.text = std::move(m.text);
  s.raw_text = std::move(m.raw_text);
  s.mel_us = m.mel_us;
  s.encode_us = m.encode_us;
  s.decode_us = m.decode_us;
  if (s.segments.empty()) return;
  int32_t kind = params != nullptr ? params->timestamps : SONARO_TIMESTAMPS_AUTO;
  if (kind == SONARO_TIMESTAMPS_AUTO) kind = model.caps.timestamps;
  thin_result(s, kind);
  s.has_result = true;
}

}  // namespace

VadGraph build_vad_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp, int frames,
                         const char *backend_name, bool stages) {
  VadGraph g{};
  if (ctx == nullptr || frames <= 0 || !hp.has_vad || w.vad_proj_w == nullptr || w.vad_pre.out_w == nullptr) {
    engine_log(3, "parakeet vad: invalid arg (no vad head or empty mel)");
    return g;
  }
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, frames, hp.num_mels, 1, 1);
  if (g.mel_in == nullptr) return g;
  ggml_set_name(g.mel_in, "vad.mel.in");
  ggml_set_input(g.mel_in);
  const conformer::PreEncodeConfig sw = pre_encode_switches(hp, backend_name);
  const int64_t D = hp.enc_d_model, H = hp.vad_hidden;
  if (stages) {
    ggml_tensor *x = conformer::pre_encode(ctx, w.pre, g.mel_in, sw, "vad.pre_encode", "parakeet vad",
                                           hp.length_masking ? &g.stage_masks : nullptr);
    if (x == nullptr) return g;
    if (x->ne[0] != D) {
      engine_log(3, "parakeet vad: subsampling output width %lld, the encoder's is %lld", (long long)x->ne[0],
                 (long long)D);
      return g;
    }
    g.pre_encode = name_tensor(x, "vad.pre_encode.out");
    dump_mark_output(x);
  }
  // The scan's subsampling ends in vad.proj's product: [H, T'].
  ggml_tensor *proj = conformer::pre_encode(ctx, w.vad_pre, g.mel_in, sw, "vad.scan", "parakeet vad",
                                            hp.length_masking ? &g.masks : nullptr);
  if (proj == nullptr) return g;
  if (proj->ne[0] != H) {
    engine_log(3, "parakeet vad: scan projection width %lld does not fit the head's %lld", (long long)proj->ne[0],
               (long long)H);
    return g;
  }
  const int64_t T = proj->ne[1];
  g.proj = name_tensor(ggml_silu(ctx, ggml_reshape_2d(ctx, proj, H, T)), "vad.proj");
  dump_mark_output(g.proj);
  // The context convolution with the channels as the product's rows: [H, T'].
  const int K = hp.vad_context_kernel;
  ggml_tensor *by_time = ggml_cont(ctx, ggml_transpose(ctx, g.proj));  // [T, H]
  ggml_tensor *conv = conv1d_channels_first(ctx, w.vad_ctx_w, by_time, 1, K / 2, 1);
  if (conv == nullptr) return g;
  g.ctx = name_tensor(ggml_silu(ctx, ggml_add(ctx, conv, w.vad_ctx_b)), "vad.ctx");
  dump_mark_output(g.ctx);
  ggml_tensor *logit = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.vad_out_w, H, 1), g.ctx);
  g.prob = name_tensor(ggml_sigmoid(ctx, ggml_add(ctx, logit, w.vad_out_b)), "vad.prob");
  ggml_set_output(g.prob);
  g.graph = ggml_new_graph_custom(ctx, 1024, false);
  if (g.graph == nullptr) {
    engine_log(3, "parakeet vad: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.prob);
  if (g.pre_encode != nullptr) ggml_build_forward_expand(g.graph, g.pre_encode);
  return g;
}

namespace {

// out (rows x n) = a (rows x inner) times b (inner x n), all row-major, on a few
// threads, each taking blocks of output rows (every sum runs over inner in order).
void host_product(const float *a, const float *b, int64_t rows, int64_t inner, int64_t n, float *out) {
  constexpr int64_t kRows = 16;
  const int64_t blocks = (rows + kRows - 1) / kRows;
  const int workers = static_cast<int>(std::min<int64_t>(blocks, std::max(1, default_thread_count(8))));
  std::atomic<int64_t> next{0};
  auto body = [&] {
    for (int64_t blk; (blk = next.fetch_add(1)) < blocks;) {
      const int64_t r0 = blk * kRows, r1 = std::min(rows, r0 + kRows);
      std::fill(out + r0 * n, out + r1 * n, 0.0f);
      for (int64_t k = 0; k < inner; ++k) {
        const float *__restrict brow = b + k * n;
        for (int64_t r = r0; r < r1; ++r) {
          const float av = a[r * inner + k];
          float *__restrict orow = out + r * n;
          for (int64_t j = 0; j < n; ++j) orow[j] += av * brow[j];
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < workers; ++t) threads.emplace_back(body);
  body();
  for (std::thread &t : threads) t.join();
}

}  // namespace

int build_vad_scan_weights(ParakeetModel &m) {
  ParakeetWeights &w = m.weights;
  const conformer::PreEncodeWeights &pre = w.pre;
  if (pre.out_w == nullptr || w.vad_proj_w == nullptr || w.vad_proj_b == nullptr || m.plan.primary == nullptr)
    return load_fail("parakeet vad: the head's weights are missing");
  const int64_t In = pre.out_w->ne[0], D = pre.out_w->ne[1], H = w.vad_proj_w->ne[2];
  std::vector<float> wo, bo, wv, bv;
  if (!read_tensor_to_f32(pre.out_w, wo) || !read_tensor_to_f32(w.vad_proj_w, wv) ||
      !read_tensor_to_f32(w.vad_proj_b, bv) || (pre.out_b != nullptr && !read_tensor_to_f32(pre.out_b, bo)))
    return SONARO_ERR_GGUF_LOAD;
  if (wo.size() != static_cast<size_t>(In * D) || wv.size() != static_cast<size_t>(D * H) ||
      bv.size() != static_cast<size_t>(H) || (!bo.empty() && bo.size() != static_cast<size_t>(D)))
    return load_fail("parakeet vad: vad.proj [%lld, %lld] does not follow the subsampling's projection [%lld, %lld]",
                     (long long)D, (long long)H, (long long)In, (long long)D);
  // vad.proj (W_v x + b_v) of the projection x = W_o f + b_o is (W_v W_o) f + (W_v b_o + b_v).
  std::vector<float> fold(static_cast<size_t>(H * In)), fold_b(static_cast<size_t>(H));
  host_product(wv.data(), wo.data(), H, D, In, fold.data());
  for (int64_t h = 0; h < H; ++h) {
    double sum = bv[static_cast<size_t>(h)];
    if (!bo.empty())
      for (int64_t d = 0; d < D; ++d) sum += static_cast<double>(wv[static_cast<size_t>(h * D + d)]) * bo[static_cast<size_t>(d)];
    fold_b[static_cast<size_t>(h)] = static_cast<float>(sum);
  }
  wo = {};
  // The pointwise kernels in F32: the scan's products then take the activations as
  // they are, with no conversion to halves.
  struct Made {
    ggml_tensor **slot;
    ggml_tensor *t;
    std::vector<float> values;
  };
  std::vector<Made> made;
  ggml_context *ctx = ggml_init({ggml_tensor_overhead() * 8 + 256, nullptr, true});
  if (ctx == nullptr) return SONARO_ERR_OUT_OF_MEMORY;
  m.vad_ctx = ctx;
  w.vad_pre = pre;
  auto add = [&](ggml_tensor **slot, const char *name, std::vector<int64_t> ne, std::vector<float> values) {
    ggml_tensor *t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name);
    made.push_back({slot, t, std::move(values)});
  };
  add(&w.vad_pre.out_w, "vad.scan.out.weight", {In, H}, std::move(fold));
  add(&w.vad_pre.out_b, "vad.scan.out.bias", {H}, std::move(fold_b));
  for (ggml_tensor **slot : {&w.vad_pre.conv3_w, &w.vad_pre.conv6_w}) {
    if ((*slot)->type == GGML_TYPE_F32) continue;
    std::vector<float> v;
    if (!read_tensor_to_f32(*slot, v)) return SONARO_ERR_GGUF_LOAD;
    const std::string name = std::string("vad.scan.") + (*slot)->name;
    add(slot, name.c_str(), {(*slot)->ne[0], (*slot)->ne[1], (*slot)->ne[2], (*slot)->ne[3]}, std::move(v));
  }
  m.vad_buffer = ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary);
  if (m.vad_buffer == nullptr) {
    engine_log(3, "parakeet vad: scan weight buffer alloc failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(m.vad_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  for (Made &k : made) {
    ggml_backend_tensor_set(k.t, k.values.data(), 0, k.values.size() * sizeof(float));
    *k.slot = k.t;
  }
  return 0;
}

namespace {

// Under SONARO_PERF_DEBUG, where a scan block spends its time: the log-mel, the
// graphs' building, allocation and computation. With "ops" in the switch's value every
// node is timed one by one (computed node by node, which slows them: only the shares
// hold).
struct ScanProfile : StageClock<6> {
  enum Stage { kMel, kBuild, kAlloc, kUpload, kCompute, kRead, kCount };
  bool ops = false;
  int windows = 0, nodes = 0;
  OpTimes op_times;
  // The head's stages by the nodes that end them: the subsampling up to vad.proj's
  // activation, then vad.proj, vad.ctx and vad.prob.
  enum Head { kPreEncode, kProj, kCtx, kProb, kHeads };
  int64_t head_us[kHeads] = {};
  int head = kPreEncode;
  static bool time_node(ggml_tensor *node, bool ask, void *user) {
    auto *p = static_cast<ScanProfile *>(user);
    if (ask) {
      p->op_times.begin();
      return true;
    }
    const int64_t took = p->op_times.end(node);
    int stage = p->head;
    if (std::strcmp(node->name, "vad.proj") == 0) stage = kProj, p->head = kCtx;
    else if (std::strcmp(node->name, "vad.ctx") == 0) stage = kCtx, p->head = kProb;
    else if (std::strcmp(node->name, "vad.prob") == 0) stage = kProb, p->head = kPreEncode;
    p->head_us[stage] += took;
    return true;
  }
  void report(int block, int32_t frames) const {
    if (!on) return;
    static const char *const kNames[kCount] = {"log-mel", "graph build", "alloc", "upload", "compute", "read"};
    engine_log(SONARO_LOG_DEBUG, "[profile] parakeet vad block %d: %d frames, %d windows, %d nodes, %.2f ms", block,
               frames, windows, nodes, total() / 1000.0);
    report_stages(kNames, 12);
    if (!ops) return;
    static const char *const kHeadNames[kHeads] = {"pre-encode", "vad.proj", "vad.ctx", "vad.prob"};
    for (int i = 0; i < kHeads; ++i)
      engine_log(SONARO_LOG_DEBUG, "[profile]   stage %-10s %9.2f ms", kHeadNames[i], head_us[i] / 1000.0);
    op_times.report();
  }
};
static_assert(ScanProfile::kCount == 6);

// The speech probabilities of the subsampled frames of mel frames [a, b) of a block
// whose features are `mel` (mels x frames, mel-major); a is a multiple of 8, `valid`
// the block's valid frames. With dump >= 0 the stages are dumped as block `dump`.
// `slice` holds the window's features when it is not the whole block.
sonaro_status vad_window(ParakeetSession &s, const ParakeetModel &m, const std::vector<float> &mel, int32_t mels,
                         int32_t frames, int32_t a, int32_t b, int32_t valid, int dump, std::vector<float> &slice,
                         std::vector<float> &p, ScanProfile &prof) {
  const ParakeetHParams &hp = m.hparams;
  prof.start();
  const int32_t F = b - a;
  if (F != frames) {
    slice.resize(static_cast<size_t>(mels) * F);
    for (int32_t r = 0; r < mels; ++r)
      std::copy_n(mel.begin() + static_cast<size_t>(r) * frames + a, F, slice.begin() + static_cast<size_t>(r) * F);
  }
  const std::vector<float> &in = F != frames ? slice : mel;
  std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init({kScanContextBytes, nullptr, true}));
  if (ctx == nullptr) return SONARO_ERR_OUT_OF_MEMORY;
  const VadGraph g = build_vad_graph(ctx.get(), m.weights, hp, F, m.backend_name.c_str(), dump >= 0);
  if (g.graph == nullptr || g.prob == nullptr) return SONARO_ERR_GGUF_LOAD;
  prof.add(ScanProfile::kBuild);
  ++prof.windows;
  prof.nodes += ggml_graph_n_nodes(g.graph);
  if (!enc_dec::ensure_sched(s, m.plan.backends, "parakeet")) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, "parakeet", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  prof.add(ScanProfile::kAlloc);
  ggml_backend_tensor_set(g.mel_in, in.data(), 0, ggml_nbytes(g.mel_in));
  const StageLengths L = upload_stage_masks(g.masks, {std::clamp(valid - a, 0, F)}, F, false)[0];
  if (g.pre_encode != nullptr) upload_stage_masks(g.stage_masks, {std::clamp(valid - a, 0, F)}, F, false);
  set_backend_threads(s.sched, s.n_threads);
  prof.add(ScanProfile::kUpload);
  if (prof.ops) ggml_backend_sched_set_eval_callback(s.sched, ScanProfile::time_node, &prof);
  const ggml_status computed = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (prof.ops) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
  if (computed != GGML_STATUS_SUCCESS) {
    engine_log(3, "parakeet vad: graph compute failed");
    return SONARO_ERR_BACKEND;
  }
  prof.add(ScanProfile::kCompute);
  p.resize(static_cast<size_t>(g.prob->ne[1]));
  ggml_backend_tensor_get(g.prob, p.data(), 0, p.size() * sizeof(float));
  p.resize(std::min<size_t>(p.size(), static_cast<size_t>(std::max(L.l3, 0))));
  prof.add(ScanProfile::kRead);
  if (dump >= 0) {
    const std::string pre = "vad.b" + std::to_string(dump) + ".";
    const int64_t mshape[2] = {mels, F};
    dump_host_f32((pre + "mel").c_str(), in.data(), static_cast<int64_t>(in.size()), mshape, 2, "vad.mel");
    dump_tensor((pre + "pre_encode").c_str(), g.pre_encode, "vad.pre_encode");
    dump_tensor((pre + "proj").c_str(), g.proj, "vad.proj");
    dump_tensor((pre + "ctx").c_str(), g.ctx, "vad.ctx");
    if (!p.empty()) {
      const int64_t pshape[1] = {static_cast<int64_t>(p.size())};
      dump_host_f32((pre + "prob").c_str(), p.data(), pshape[0], pshape, 1, "vad.prob");
    }
  }
  return SONARO_OK;
}

}  // namespace

sonaro_status ScanBlock::operator()(int64_t start, int64_t n, std::vector<SpeechSpan> &spans) const {
  spans.clear();
  const double rate = static_cast<double>(cfg.sample_rate);
  if (n < cfg.min_scan_samples) {
    spans.push_back({0.0, static_cast<double>(n) / rate});
    return SONARO_OK;
  }
  ParakeetSession &s = session;
  const ParakeetHParams &hp = model.hparams;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  const int k = blocks++;
  ScanProfile prof;
  prof.read_switch(prof.ops);
  prof.start();
  int32_t mels = 0, frames = 0;
  if (const int st =
          model.frontend->compute(pcm + start, static_cast<uint64_t>(n), mel, mels, frames, 0, 0, mel_workspace))
    return static_cast<sonaro_status>(st);
  prof.add(ScanProfile::kMel);
  const int32_t valid = hp.length_masking ? static_cast<int32_t>(n / hp.hop_length) : frames;
  // A long block goes through the head in windows of four pieces' length, each with a
  // margin wider than what a probability depends on (the subsampling sees 7 features
  // either side, the context kernel its half-width in subsampled frames), so that the
  // scan's memory stays bounded whatever the block's length and the probabilities stay
  // those of one graph. The subsampling runs in slices of a fixed size, so such a
  // window needs no more memory than a piece's run of the whole encoder: the usual
  // block of four pieces takes one graph, with half the nodes of one graph per piece.
  constexpr int32_t kWindowPieces = 4;
  const int32_t margin = hp.vad_context_kernel / 2 + 1;
  const int32_t window =
      std::max<int32_t>(static_cast<int32_t>(max_segment_samples(cfg) / std::max(hp.hop_length, 1)) / 8, 1) *
      kWindowPieces;
  std::vector<float> p;
  if (dump_enabled() || frames <= 8 * (window + 2 * margin)) {
    if (const sonaro_status st =
            vad_window(s, model, mel, mels, frames, 0, frames, valid, dump_enabled() ? k : -1, slice, p, prof))
      return st;
  } else {
    const int32_t T = (frames - 1) / 8 + 1;
    std::vector<float> part;
    for (int32_t j0 = 0; j0 < T; j0 += window) {
      const int32_t j1 = std::min(T, j0 + window);
      const int32_t a = 8 * std::max(0, j0 - margin), b = std::min(frames, 8 * (j1 + margin));
      if (const sonaro_status st = vad_window(s, model, mel, mels, frames, a, b, valid, -1, slice, part, prof))
        return st;
      const int32_t first = j0 - a / 8, last = std::min<int32_t>(j1 - a / 8, static_cast<int32_t>(part.size()));
      for (int32_t j = first; j < last; ++j) p.push_back(part[static_cast<size_t>(j)]);
      if (last < j1 - a / 8) break;  // past the valid frames
    }
  }
  prof.report(k, frames);
  probs.insert(probs.end(), p.begin(), p.end());
  spans = speech_spans_from_probs(p.data(), static_cast<int64_t>(p.size()), cfg);
  const double limit = static_cast<double>(n) / rate;
  for (SpeechSpan &sp : spans) sp.end = std::min(sp.end, limit);
  return SONARO_OK;
}

sonaro_status run_longform(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                           const sonaro_run_params *params) {
  dump_init();
  const LongformConfig cfg = longform_config(m.hparams);
  const int64_t t0 = ggml_time_us();
  int blocks = 0;
  std::vector<float> probs;
  std::vector<LongformSegment> segments;
  const ScanBlock scan{s, m, pcm, cfg, blocks, probs};
  if (const sonaro_status st = longform_segment(n, cfg, scan, segments); st != SONARO_OK) return st;
  if (dump_enabled()) {
    if (!probs.empty()) {
      const int64_t shape[1] = {static_cast<int64_t>(probs.size())};
      dump_host_f32("vad.prob", probs.data(), shape[0], shape, 1, "vad.prob");
    }
    std::vector<float> flat;
    for (const LongformSegment &g : segments) {
      flat.push_back(static_cast<float>(g.start));
      flat.push_back(static_cast<float>(g.count));
    }
    const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
    if (!segments.empty())
      dump_host_f32("longform.segments", flat.data(), static_cast<int64_t>(flat.size()), shape, 2,
                    "longform.segments");
  }
  engine_log(4, "parakeet long-form: %d scan blocks, %zu segments", blocks, segments.size());
  Merged merged;
  merged.encode_us = ggml_time_us() - t0;
  sonaro_run_params piece{};
  if (params != nullptr) piece = *params;
  piece.timestamps = SONARO_TIMESTAMPS_TOKEN;
  for (size_t i = 0; i < segments.size(); ++i) {
    const LongformSegment &g = segments[i];
    sonaro_status st = s.abort_requested() ? SONARO_ERR_ABORTED : SONARO_OK;
    if (st == SONARO_OK) {
      reset_result(s);
      const std::string stage = "seg." + std::to_string(i) + ".";
      dump_push_stage(stage.c_str());
      st = run_offline(s, m, pcm + g.start, static_cast<int>(g.count), &piece, nullptr);
      dump_pop_stage();
    }
    if (st == SONARO_ERR_ABORTED) {
      // An abort keeps what was transcribed before it.
      install(s, m, merged, params);
      return st;
    }
    if (st != SONARO_OK) {
      reset_result(s);
      return st;
    }
    merge_piece(merged, s, g.start, g.count, cfg.sample_rate);
  }
  install(s, m, merged, params);
  return SONARO_OK;
}

}  // namespace sonaro::parakeet
