// The gigaam runs: one recording (long ones encoded in overlapping windows) and a
// batch in one padded encoder pass, with a per-utterance fallback.
#include <algorithm>
#include <string>

#include "arch/gigaam/decoder.h"
#include "arch/gigaam/encoder.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/parallel_for.h"
#include "run/utterance_steps.h"

namespace sonaro::gigaam {

namespace {

// Turns PCM into log-mel features, features into encoder rows and rows into decoded output, for
// one recording or a batch. run() hands a recording to run_one, which encodes it whole, or window
// by window when plan_windows returns boundaries. run_batch computes features first and shares one
// padded pass when they all succeed and the longest utterance needs no windows; otherwise it falls
// back to run_one per utterance. The session carries the features, encoder rows and timings
// between steps, so one session cannot serve two runs at once.
constexpr size_t kComputeContextBytes = 4u << 20;
// Counted in encoder frames: 50 frames of 40 ms give each window 2 s of extra audio on either
// side, cut off again after encoding.
constexpr int64_t kContextFrames = 50;

bool model_ready(const GigaamModel *m) { return m != nullptr && !m->plan.backends.empty(); }

// Encodes T encoder frames window by window into session.enc_out.
sonaro_status encode_windows(GigaamSession &s, const GigaamModel &m, int32_t n_frames, int64_t T,
                             const std::vector<int64_t> &b) {
  const int64_t mels = m.hparams.n_mels;
  const int64_t t0 = ggml_time_us();
  std::vector<float> assembled, window_out;
  int32_t d = 0;
  for (size_t w = 0; w + 1 < b.size(); ++w) {
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    // The window keeps frames b[w] to b[w + 1] but encodes s0 to e0. With bounds 500 and 1000 and
    // T = 2000, that is 450 to 1050.
    const int64_t s0 = std::max<int64_t>(0, b[w] - kContextFrames), e0 = std::min<int64_t>(T, b[w + 1] + kContextFrames);
    const int64_t first = 4 * s0;
    // A window reaching the end takes the mel frames that remain, since the last encoder frame may
    // cover fewer than four. For 4001 mel frames T is 1001; from s0 = 450 the count is 4001 - 1800
    // = 2201, where 4 * 551 = 2204 would read past each mel row.
    const int64_t count = b[w + 1] + kContextFrames < T ? 4 * (e0 - s0) : n_frames - first;
    s.window_mel.resize(static_cast<size_t>(mels * count));
    for (int64_t r = 0; r < mels; ++r)
      std::copy_n(s.mel.begin() + r * n_frames + first, count, s.window_mel.begin() + r * count);
    int32_t Tw = 0, dw = 0;
    if (sonaro_status st = encode_mel(s, m, s.window_mel.data(), static_cast<int32_t>(count), false, window_out, Tw, dw))
      return st;
    // The copy below finds rows by their distance from s0, so a differing frame count would shift
    // or overrun the result.
    if (Tw != e0 - s0) {
      engine_log(3, "gigaam: window %d produced %d frames, expected %d", static_cast<int>(w), Tw,
                 static_cast<int>(e0 - s0));
      return SONARO_ERR_GGUF_LOAD;
    }
    // The row width is known only once the first window has been encoded.
    if (w == 0) {
      d = dw;
      assembled.assign(static_cast<size_t>(T * d), 0.0f);
    }
    // Drops the context rows: for bounds 500 and 1000 with s0 = 450, window rows 50 to 549 land at
    // rows 500 to 999.
    std::copy(window_out.begin() + (b[w] - s0) * d, window_out.begin() + (b[w + 1] - s0) * d,
              assembled.begin() + b[w] * d);
  }
  s.encode_us = ggml_time_us() - t0;
  s.enc_out.swap(assembled);
  return decode_encoder_output(s, m, s.enc_out.data(), static_cast<int>(T), d, -1);
}

sonaro_status run_one(GigaamSession &s, const GigaamModel &m, const float *pcm, int n) {
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  const GigaamHParams &hp = m.hparams;
  int32_t n_frames = 0;
  const int64_t t0 = ggml_time_us();
  // Null samples or a recording shorter than win_length end here, with the front-end's code
  // returned as the status.
  if (int st = m.frontend.compute(pcm, n, s.mel, n_frames, s.n_threads)) return static_cast<sonaro_status>(st);
  s.mel_us = ggml_time_us() - t0;
  if (dump_enabled()) {
    const int64_t shape[2] = {hp.n_mels, n_frames};
    dump_host_f32("frontend.mel.out", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  if (n_frames < 1) return SONARO_ERR_GGUF_LOAD;
  const int64_t T = encoder_frames(n_frames);
  const std::vector<int64_t> windows = plan_windows(T);
  if (!windows.empty()) return encode_windows(s, m, n_frames, T, windows);
  int32_t Te = 0, d = 0;
  if (sonaro_status st = encode_mel(s, m, s.mel.data(), n_frames, true, s.enc_out, Te, d)) return st;
  if (hp.head_kind == kHeadRnnt && dump_enabled()) {
    const int64_t shape[2] = {Te, d};
    dump_host_f32("rnnt.encoded", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()), shape, 2,
                  "decoder.rnnt.encoded");
  }
  return decode_encoder_output(s, m, s.enc_out.data(), Te, d, -1);
}

// Per utterance: 1 for the first `valid` entries of each row of `width`, 0 after.
std::vector<float> prefix_mask(const std::vector<int> &valid, int64_t width) {
  // Valid counts {3, 5} at width 4 give 1 1 1 0 and 1 1 1 1; the count is capped so that a row
  // never spills into the next.
  std::vector<float> v(valid.size() * static_cast<size_t>(width), 0.0f);
  for (size_t u = 0; u < valid.size(); ++u)
    std::fill_n(v.begin() + static_cast<int64_t>(u) * width, std::min<int64_t>(width, valid[u]), 1.0f);
  return v;
}

sonaro_status run_batch_encode(GigaamSession &s, const GigaamModel &m, int count, const BatchFeatures &f,
                               int64_t feature_us) {
  const GigaamHParams &hp = m.hparams;
  const int T_mel = f.max_frames();
  const bool ragged = f.uneven();
  pack_padded_batch(s.mel, f.values, f.frames, hp.n_mels, T_mel);
  // Set again only after a successful compute, so a failed batch does not leave a pointer into the
  // context about to be prepared again.
  s.last_graph = nullptr;
  if (!enc_dec::ensure_compute_ctx(s, kComputeContextBytes)) {
    engine_log(3, "gigaam: compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  GigaamEncoderGraph g =
      build_encoder_graph(s.graph_ctx, m.tensors, hp, T_mel, count, ragged, m.backend_name.c_str());
  if (g.mel_in == nullptr || g.final_node == nullptr || g.graph == nullptr || g.encoded == nullptr)
    return SONARO_ERR_GGUF_LOAD;
  // Allocation has to come before the uploads below, because the input tensors have no memory
  // until then.
  if (sonaro_status st = alloc_encoder_graph(s, m, g.graph)) return st;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
  const int d = static_cast<int>(g.encoded->ne[0]), T = static_cast<int>(g.encoded->ne[1]);
  if (d < 1 || T < 1) return SONARO_ERR_GGUF_LOAD;
  // lens stays at T when all utterances are equally long.
  std::vector<int> lens(static_cast<size_t>(count), T), s1(lens.size()), s2(lens.size());
  for (int u = 0; u < count; ++u) {
    const int fu = f.frames[static_cast<size_t>(u)];
    if (ragged) lens[static_cast<size_t>(u)] = std::min(T, encoder_frames(fu));
    // Ceilings of fu / 2 and fu / 4, the lengths after each halving: 101 mel frames give 51 and
    // 26. Both rely on fu being at least 1, which the feature step in run_batch ensures.
    s1[static_cast<size_t>(u)] = (fu - 1) / 2 + 1;
    s2[static_cast<size_t>(u)] = (fu - 1) / 4 + 1;
  }
  if (ragged) {
    build_pad_mask(g.attn_pad_mask, lens, T, count);
    build_valid_mask(g.conv_pad_mask, lens, T, count);
    for (auto [mask, valid] : {std::pair{g.mask_s1, &s1}, std::pair{g.mask_s2, &s2}}) {
      // The row width comes from the tensor itself, so the vector holds one row per utterance at
      // exactly the width the graph expects.
      const std::vector<float> v = prefix_mask(*valid, mask->ne[0]);
      ggml_backend_tensor_set(mask, v.data(), 0, ggml_nbytes(mask));
    }
  }
  if (g.positions != nullptr) {
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  }
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  s.encode_us = ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "gigaam run_batch: graph_compute failed");
    return SONARO_ERR_BACKEND;
  }
  s.last_graph = g.graph;
  s.enc_out.resize(static_cast<size_t>(count) * T * d);
  ggml_backend_tensor_get(g.encoded, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  // Utterance u starts T * d values after the one before it, padding included; lens tells the
  // decoder how many of its rows are real.
  return run_batch_encode_driver(s, count, s.enc_out.data(), static_cast<int64_t>(T) * d, s.encode_us, feature_us,
                                 [&](int u, const float *slice) {
                                   return decode_encoder_output(s, m, slice, lens[static_cast<size_t>(u)], d, u);
                                 });
}

}  // namespace

sonaro_status run(sonaro_session *session, const float *pcm, int n, const sonaro_run_params *) {
  if (pcm == nullptr || n < 1 || session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = dynamic_cast<GigaamSession *>(session);
  // A session of another type gives a null model here, so the single model_ready test covers both
  // casts before anything is dereferenced.
  const auto *m = s != nullptr ? dynamic_cast<const GigaamModel *>(s->model) : nullptr;
  if (!model_ready(m)) return SONARO_ERR_INVALID_ARGUMENT;
  return run_one(*s, *m, pcm, n);
}

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *counts, int count,
                        const sonaro_run_params *) {
  auto *s = dynamic_cast<GigaamSession *>(session);
  if (s == nullptr || pcm == nullptr || counts == nullptr || count < 1) return SONARO_ERR_INVALID_ARGUMENT;
  const auto *mp = dynamic_cast<const GigaamModel *>(s->model);
  if (!model_ready(mp)) return SONARO_ERR_INVALID_ARGUMENT;
  const GigaamModel &m = *mp;
  dump_init();
  const int P = s->n_threads >= 1 ? s->n_threads : default_thread_count(8);
  const int W = std::min(count, P);
  // Shares the threads among the workers: 8 threads and 3 utterances give 3 workers with 2 threads
  // each, while a single utterance gets all 8.
  const int per = std::max(1, W > 1 ? P / W : P);
  BatchFeatures f;
  f.resize(count);
  int64_t feature_us = 0;
  // Each call writes only the slots of its own utterance, so workers need no lock. Missing
  // samples, a front-end error or zero frames return false.
  const bool all_ok = run_feature_steps(count, W, [&](int u) {
    if (!has_samples(pcm, counts, u)) return false;
    const size_t k = static_cast<size_t>(u);
    int32_t frames = 0;
    if (m.frontend.compute(pcm[k], counts[k], f.values[k], frames, per) != 0 || frames < 1) return false;
    f.frames[k] = frames;
    f.rows[k] = m.hparams.n_mels;
    return true;
  }, feature_us);
  if (all_ok && plan_windows(encoder_frames(f.max_frames())).empty())
    return run_batch_encode(*s, m, count, f, feature_us);
  // run_one starts again from the samples, so the features gathered above are not reused, and long
  // recordings get their windows there.
  return run_batch_serial_driver(*s, pcm, counts, count, [&](const float *p, int n) { return run_one(*s, m, p, n); });
}

}  // namespace sonaro::gigaam
