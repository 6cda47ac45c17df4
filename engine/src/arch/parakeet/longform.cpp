// The long-form run: the voice-activity scan, the pieces' offline runs and the merge
// of their results onto the recording's clock.
#include "arch/parakeet/longform.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "arch/parakeet/session.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::parakeet {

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
                         const char *backend_name) {
  VadGraph g{};
  if (ctx == nullptr || frames <= 0 || !hp.has_vad || w.vad_proj_w == nullptr) {
    engine_log(3, "parakeet vad: invalid arg (no vad head or empty mel)");
    return g;
  }
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, frames, hp.num_mels, 1, 1);
  if (g.mel_in == nullptr) return g;
  ggml_set_name(g.mel_in, "vad.mel.in");
  ggml_set_input(g.mel_in);
  const conformer::PreEncodeConfig sw = pre_encode_switches(hp, backend_name);
  ggml_tensor *x = conformer::pre_encode(ctx, w.pre, g.mel_in, sw, "vad.pre_encode", "parakeet vad",
                                         hp.length_masking ? &g.masks : nullptr);
  if (x == nullptr) return g;
  const int64_t D = hp.enc_d_model, H = hp.vad_hidden, T = x->ne[1];
  if (x->ne[0] != D || w.vad_proj_w->ne[1] != D || w.vad_proj_w->ne[2] != H) {
    engine_log(3, "parakeet vad: subsampling output width %lld does not fit vad.proj [%lld, %lld]",
               (long long)x->ne[0], (long long)w.vad_proj_w->ne[1], (long long)w.vad_proj_w->ne[2]);
    return g;
  }
  g.pre_encode = name_tensor(x, "vad.pre_encode.out");
  dump_mark_output(x);
  x = ggml_reshape_2d(ctx, x, D, T);
  ggml_tensor *proj = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.vad_proj_w, D, H), x);
  g.proj = name_tensor(ggml_silu(ctx, ggml_add(ctx, proj, w.vad_proj_b)), "vad.proj");
  dump_mark_output(g.proj);
  const int K = hp.vad_context_kernel;
  ggml_tensor *by_time = ggml_cont(ctx, ggml_transpose(ctx, g.proj));  // [T, H]
  ggml_tensor *conv = conv1d_im2col(ctx, w.vad_ctx_w, by_time, 1, K / 2, 1);
  if (conv == nullptr) return g;
  conv = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, conv, T, H)));  // [H, T]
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
  return g;
}

namespace {

// The speech probabilities of the subsampled frames of mel frames [a, b) of a block
// whose features are `mel` (mels x frames, mel-major); a is a multiple of 8, `valid`
// the block's valid frames. With dump >= 0 the stages are dumped as block `dump`.
sonaro_status vad_window(ParakeetSession &s, const ParakeetModel &m, const std::vector<float> &mel, int32_t mels,
                         int32_t frames, int32_t a, int32_t b, int32_t valid, int dump, std::vector<float> &p) {
  const ParakeetHParams &hp = m.hparams;
  const int32_t F = b - a;
  std::vector<float> slice;
  if (F != frames) {
    slice.resize(static_cast<size_t>(mels) * F);
    for (int32_t r = 0; r < mels; ++r)
      std::copy_n(mel.begin() + static_cast<size_t>(r) * frames + a, F, slice.begin() + static_cast<size_t>(r) * F);
  }
  const std::vector<float> &in = F != frames ? slice : mel;
  std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init({kScanContextBytes, nullptr, true}));
  if (ctx == nullptr) return SONARO_ERR_OUT_OF_MEMORY;
  const VadGraph g = build_vad_graph(ctx.get(), m.weights, hp, F, m.backend_name.c_str());
  if (g.graph == nullptr || g.prob == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, "parakeet")) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, "parakeet", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.mel_in, in.data(), 0, ggml_nbytes(g.mel_in));
  const StageLengths L = upload_stage_masks(g.masks, {std::clamp(valid - a, 0, F)}, F, false)[0];
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "parakeet vad: graph compute failed");
    return SONARO_ERR_BACKEND;
  }
  p.resize(static_cast<size_t>(g.prob->ne[1]));
  ggml_backend_tensor_get(g.prob, p.data(), 0, p.size() * sizeof(float));
  p.resize(std::min<size_t>(p.size(), static_cast<size_t>(std::max(L.l3, 0))));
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
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  if (const int st = model.frontend->compute(pcm + start, static_cast<uint64_t>(n), mel, mels, frames, 0, 0))
    return static_cast<sonaro_status>(st);
  const int32_t valid = hp.length_masking ? static_cast<int32_t>(n / hp.hop_length) : frames;
  // A long block goes through the head in windows of one piece's length, each with a
  // margin wider than what a probability depends on (the subsampling sees 7 features
  // either side, the context kernel its half-width in subsampled frames), so that the
  // scan needs no more memory than a piece's run and gives the same probabilities.
  const int32_t margin = hp.vad_context_kernel / 2 + 1;
  const int32_t window =
      std::max<int32_t>(static_cast<int32_t>(max_segment_samples(cfg) / std::max(hp.hop_length, 1)) / 8, 1);
  std::vector<float> p;
  if (dump_enabled() || frames <= 8 * (window + 2 * margin)) {
    if (const sonaro_status st = vad_window(s, model, mel, mels, frames, 0, frames, valid, dump_enabled() ? k : -1, p))
      return st;
  } else {
    const int32_t T = (frames - 1) / 8 + 1;
    std::vector<float> part;
    for (int32_t j0 = 0; j0 < T; j0 += window) {
      const int32_t j1 = std::min(T, j0 + window);
      const int32_t a = 8 * std::max(0, j0 - margin), b = std::min(frames, 8 * (j1 + margin));
      if (const sonaro_status st = vad_window(s, model, mel, mels, frames, a, b, valid, -1, part)) return st;
      const int32_t first = j0 - a / 8, last = std::min<int32_t>(j1 - a / 8, static_cast<int32_t>(part.size()));
      for (int32_t j = first; j < last; ++j) p.push_back(part[static_cast<size_t>(j)]);
      if (last < j1 - a / 8) break;  // past the valid frames
    }
  }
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
