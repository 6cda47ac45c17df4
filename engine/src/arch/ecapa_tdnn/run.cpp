// The language-identification run of ecapa_tdnn: log-mel features, the host-side
// im2col of the first convolution, reflect-padding indices, and the network graph.

#include <cfloat>
#include <cstring>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "config/switches.h"
#include "core/log.h"

namespace sonaro::ecapa_tdnn {

namespace {

constexpr size_t kGraphContextBytes = 4u << 20;
constexpr size_t kGraphNodes = 2048;

ggml_tensor *matmul(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
  ggml_tensor *y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
  return ggml_add(ctx, matmul(ctx, w, x), b);
}

// relu(W x + b) * scale + shift: the batch norm follows the rectifier.
ggml_tensor *norm_after_relu(ggml_context *ctx, ggml_tensor *y, const Unit &u) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, y), u.scale), u.shift);
}

ggml_tensor *unit(ggml_context *ctx, const Unit &u, ggml_tensor *x) {
  return norm_after_relu(ctx, linear(ctx, u.weight, u.bias, x), u);
}

// Mean over time of x {C, T}: {C}.
ggml_tensor *time_mean(ggml_context *ctx, ggml_tensor *x) {
  ggml_tensor *m = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));  // {1, C}
  return ggml_reshape_1d(ctx, m, x->ne[0]);
}

ggml_tensor *block(ggml_context *ctx, const Block &blk, const Hparams &h, int b, ggml_tensor *x,
                   ggml_tensor *reflect, int32_t T) {
  const int64_t ch = h.channels[0], w = ch / kScale;
  const int32_t k = h.kernel_sizes[b], d = h.dilations[b];
  ggml_tensor *hcur = unit(ctx, blk.tdnn1, x);  // {Ch, T}
  // Res2Net: sub-band 0 passes; sub-band c convolves its input (plus the previous
  // sub-band's output from c = 2 on) over reflect-padded frames.
  ggml_tensor *joined = ggml_cont(ctx, ggml_view_2d(ctx, hcur, w, T, hcur->nb[1], 0));
  ggml_tensor *prev = nullptr;
  for (int c = 1; c < kScale; ++c) {
    ggml_tensor *band = ggml_view_2d(ctx, hcur, w, T, hcur->nb[1], static_cast<size_t>(c * w) * sizeof(float));
    ggml_tensor *in = prev == nullptr ? ggml_cont(ctx, band) : ggml_add(ctx, ggml_cont(ctx, band), prev);
    ggml_tensor *padded = ggml_get_rows(ctx, in, reflect);  // {w, T + 2p}
    const Unit &u = blk.res2[c - 1];
    ggml_tensor *acc = nullptr;
    for (int i = 0; i < k; ++i) {
      ggml_tensor *tap = ggml_view_2d(ctx, u.weight, w, w, u.weight->nb[1], static_cast<size_t>(i) * u.weight->nb[2]);
      ggml_tensor *frames =
          ggml_view_2d(ctx, padded, w, T, padded->nb[1], static_cast<size_t>(i) * d * padded->nb[1]);
      ggml_tensor *p = matmul(ctx, tap, frames);
      acc = acc == nullptr ? p : ggml_add(ctx, acc, p);
    }
    prev = norm_after_relu(ctx, ggml_add(ctx, acc, u.bias), u);  // {w, T}
    joined = ggml_concat(ctx, joined, prev, 0);
  }
  ggml_tensor *r = unit(ctx, blk.tdnn2, joined);
  // Squeeze-excitation.
  ggml_tensor *m = time_mean(ctx, r);
  ggml_tensor *s = ggml_relu(ctx, linear(ctx, blk.se_c1_w, blk.se_c1_b, m));
  s = ggml_sigmoid(ctx, linear(ctx, blk.se_c2_w, blk.se_c2_b, s));
  r = ggml_mul(ctx, r, s);
  return ggml_add(ctx, r, x);
}

}  // namespace

Session::~Session() = default;

void im2col_features(const Hparams &h, const float *features, int32_t T, std::vector<float> &out) {
  const int32_t M = h.num_mels, k = h.kernel_sizes[0], d = h.dilations[0], p = h.padding(0), kpad = h.kpad();
  out.assign(static_cast<size_t>(T) * static_cast<size_t>(kpad), 0.0f);
  for (int32_t t = 0; t < T; ++t) {
    float *row = &out[static_cast<size_t>(t) * kpad];
    for (int32_t i = 0; i < k; ++i) {
      int32_t g = t - p + i * d;
      if (g < 0) g = -g;
      if (g >= T) g = 2 * T - 2 - g;
      std::memcpy(row + static_cast<size_t>(i) * M, features + static_cast<size_t>(g) * M, sizeof(float) * M);
    }
  }
}

void reflect_index(int32_t T, int32_t p, std::vector<int32_t> &out) {
  out.resize(static_cast<size_t>(T) + 2 * static_cast<size_t>(p));
  size_t n = 0;
  for (int32_t j = p; j >= 1; --j) out[n++] = j;
  for (int32_t t = 0; t < T; ++t) out[n++] = t;
  for (int32_t j = 1; j <= p; ++j) out[n++] = T - 1 - j;
}

bool build_graph(GraphTensors &g, ggml_context *ctx, const Model &model, int32_t T) {
  const Hparams &h = model.hp;
  const Tensors &w = model.t;
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.kpad(), T);
  ggml_set_name(g.input, "fe.mel.im2col");
  ggml_set_input(g.input);
  for (int b = 0; b < 3; ++b) {
    g.reflect[b] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * h.padding(b + 1));
    ggml_format_name(g.reflect[b], "reflect.idx.%d", b);
    ggml_set_input(g.reflect[b]);
  }
  const Unit conv0{w.conv0_im2col, w.conv0.bias, w.conv0.scale, w.conv0.shift};
  ggml_tensor *x = unit(ctx, conv0, g.input);
  g.blk0_out = ggml_set_name(x, "enc.blk.0.out");
  for (int b = 0; b < 3; ++b) {
    x = block(ctx, w.blk[b], h, b + 1, x, g.reflect[b], T);
    g.blk_out[b] = x;
    ggml_format_name(x, "enc.blk.%d.out", b + 1);
  }
  // Multi-layer feature aggregation.
  ggml_tensor *o = ggml_add(ctx, matmul(ctx, w.mfa_w[2], g.blk_out[2]), matmul(ctx, w.mfa_w[0], g.blk_out[0]));
  o = ggml_add(ctx, ggml_add(ctx, o, matmul(ctx, w.mfa_w[1], g.blk_out[1])), w.mfa_bias);
  o = ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, o), w.mfa_scale), w.mfa_shift);  // {3Ch, T}
  g.mfa_out = ggml_set_name(o, "enc.mfa.out");

  // Attentive statistics pooling.
  const float eps = h.asp_eps;
  const int64_t c3 = o->ne[0];
  ggml_tensor *u = ggml_cont(ctx, ggml_transpose(ctx, o));  // {T, 3Ch}
  ggml_tensor *mu = ggml_mean(ctx, u);                      // {1, 3Ch}
  u = ggml_sub(ctx, u, mu);
  ggml_tensor *q = ggml_sqr(ctx, u);
  ggml_tensor *sigma = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_mean(ctx, q), eps, FLT_MAX));
  ggml_tensor *mu1 = ggml_reshape_1d(ctx, mu, c3), *sigma1 = ggml_reshape_1d(ctx, sigma, c3);
  ggml_tensor *gl = ggml_add(ctx, ggml_add(ctx, matmul(ctx, w.asp_mean, mu1), matmul(ctx, w.asp_std, sigma1)),
                             w.asp_bias);  // {A}
  ggml_tensor *a = ggml_add(ctx, matmul(ctx, w.asp_x, o), gl);
  a = ggml_tanh(ctx, ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, a), w.asp_scale), w.asp_shift));  // {A, T}
  // The attention bias is left out: a per-channel constant does not change the softmax over time.
  ggml_tensor *e = matmul(ctx, w.asp_attn_w, a);                                // {3Ch, T}
  ggml_tensor *alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, e)));  // {T, 3Ch}
  ggml_tensor *K = ggml_reshape_1d(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, alpha, u)), c3);
  ggml_tensor *Q = ggml_reshape_1d(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, alpha, q)), c3);
  ggml_tensor *wmean = ggml_add(ctx, mu1, K);
  ggml_tensor *wstd = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_sub(ctx, Q, ggml_sqr(ctx, K)), eps, FLT_MAX));
  ggml_tensor *pooled = ggml_concat(ctx, wmean, wstd, 0);  // {6Ch}
  g.asp_out = ggml_set_name(pooled, "enc.asp.out");

  ggml_tensor *emb = linear(ctx, w.fc_w, w.fc_b, pooled);
  g.emb = ggml_set_name(emb, "enc.emb");
  const float slope = h.classifier_leaky_slope;
  ggml_tensor *z = ggml_leaky_relu(ctx, emb, slope, false);
  z = ggml_leaky_relu(ctx, linear(ctx, w.l1_w, w.l1_b, z), slope, false);
  g.hidden = ggml_set_name(z, "cls.hidden");
  g.logits = ggml_set_name(linear(ctx, w.out_w, w.out_b, z), "cls.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return true;
}

sonaro_langid_session *new_session(sonaro_model *, int32_t) { return new Session; }

sonaro_status run(sonaro_langid_session *base, const float *pcm, int32_t n, std::vector<float> *logits) {
  auto *s = static_cast<Session *>(base);
  const Model &m = *static_cast<const Model *>(s->model);
  const Hparams &h = m.hp;
  if (s->abort_requested()) return SONARO_ERR_ABORTED;
  const int threads = s->n_threads < 1 ? default_thread_count(8) : s->n_threads;

  const int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, T = 0;
  if (int st = m.frontend->compute(pcm, static_cast<uint64_t>(n), s->mel, n_mels, T, threads, 0); st != 0)
    return static_cast<sonaro_status>(st);
  s->features.resize(static_cast<size_t>(n_mels) * static_cast<size_t>(T));
  for (int32_t mi = 0; mi < n_mels; ++mi)
    for (int32_t t = 0; t < T; ++t)
      s->features[static_cast<size_t>(t) * n_mels + mi] = s->mel[static_cast<size_t>(mi) * T + t];
  s->mel_us = ggml_time_us() - t0;
  if (s->abort_requested()) return SONARO_ERR_ABORTED;

  for (int st = 0; st < 4; ++st) {
    if (h.padding(st) >= T) {
      engine_log(SONARO_LOG_ERROR, "%s run: T=%d is too short for reflect padding %d", kOwner, T, h.padding(st));
      return SONARO_ERR_AUDIO_TOO_SHORT;
    }
  }
  im2col_features(h, s->features.data(), T, s->im2col);
  for (int b = 0; b < 3; ++b) reflect_index(T, h.padding(b + 1), s->reflect[b]);

  if (s->graph_ctx != nullptr) {
    ggml_free(s->graph_ctx);
    s->graph_ctx = nullptr;
  }
  ggml_init_params ip{kGraphContextBytes, nullptr, true};
  s->graph_ctx = ggml_init(ip);
  if (s->graph_ctx == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s run: compute context allocation failed", kOwner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  GraphTensors g;
  build_graph(g, s->graph_ctx, m, T);

  if (s->sched == nullptr) {
    std::vector<ggml_backend_t> backends = m.plan.backends;
    s->sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kGraphNodes, false,
                                      true);
    if (s->sched == nullptr) {
      engine_log(SONARO_LOG_ERROR, "%s run: scheduler allocation failed", kOwner);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  set_backend_threads(s->sched, threads);
  ggml_backend_sched_reset(s->sched);
  if (!sched_alloc_logged(s->sched, g.graph, kOwner, __LINE__, -1)) {
    engine_log(SONARO_LOG_ERROR, "%s run: graph allocation failed", kOwner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.input, s->im2col.data(), 0, s->im2col.size() * sizeof(float));
  for (int b = 0; b < 3; ++b)
    ggml_backend_tensor_set(g.reflect[b], s->reflect[b].data(), 0, s->reflect[b].size() * sizeof(int32_t));

  const int64_t t1 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(SONARO_LOG_ERROR, "%s run: graph compute failed (%d)", kOwner, static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  s->encode_us = ggml_time_us() - t1;
  logits->resize(static_cast<size_t>(h.n_labels), 0.0f);
  ggml_backend_tensor_get(g.logits, logits->data(), 0, logits->size() * sizeof(float));
  return SONARO_OK;
}

namespace {

const LangidOps kLangidOps = {info, new_session, run, nullptr};

}  // namespace

const ArchOps kArchOps = [] {
  ArchOps ops{};
  ops.name = "ecapa_tdnn";
  ops.load = load;
  ops.langid_ops = &kLangidOps;
  return ops;
}();

}  // namespace sonaro::ecapa_tdnn
