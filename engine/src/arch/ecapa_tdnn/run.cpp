// The language-identification run of ecapa_tdnn: log-mel features, the host-side
// im2col of the first convolution, and the network graph.

#include <cfloat>
#include <cstring>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "config/switches.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "core/teardown.h"
#include "dump/dump.h"

namespace sonaro::ecapa_tdnn {

namespace {

// Turns PCM audio into raw language logits. run computes mel features, reorders them into frame
// rows, unfolds them for the first convolution, builds a graph for the current frame count, then
// allocates it, fills its input, computes it and reads the logits back. The input can be written
// only after allocation, because the graph context holds no tensor data. The session keeps the
// scheduler and the host buffers between runs, while the graph context is replaced each time. When
// dumping is on, the graph also keeps intermediate tensors so they can be read after the compute.
constexpr size_t kGraphContextBytes = 4u << 20;
// Sizes both the graph and the scheduler, so a graph that outgrows it needs this one value raised
// for both.
constexpr size_t kGraphNodes = 2048;

ggml_tensor *matmul(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
  ggml_tensor *y = ggml_mul_mat(ctx, w, x);
  // Asks ggml to carry out the product in 32-bit precision when the weights are stored as F16.
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
  return ggml_add(ctx, matmul(ctx, w, x), b);
}

// relu(W x + b) * scale + shift: the batch norm follows the rectifier.
ggml_tensor *unit(ggml_context *ctx, const Unit &u, ggml_tensor *x) {
  return op_unit(ctx, matmul(ctx, u.weight, x), u.bias, u.scale, u.shift);
}

// Keeps a tensor (and what it views) alive to the end of the graph.
void keep(ggml_cgraph *graph, ggml_tensor *t) {
  // A view has no memory of its own, so marking it alone would not stop the allocator from reusing
  // its owner's buffer. The in-place Res2Net result is such a view, hence the walk up the chain.
  for (ggml_tensor *v = t; v != nullptr; v = v->view_src) ggml_set_output(v);
  // Some kept tensors, such as the squeeze-excitation tap, are not inputs of the logits and would
  // otherwise not be computed at all.
  ggml_build_forward_expand(graph, t);
}

// Chains tdnn1, the Res2Net bands, tdnn2 and squeeze-excitation, then adds x back, so x must have
// the shape of the tdnn2 output. A non-null taps adds named tensors for dumping; the names are
// fixed to block 1, so only the first block may be given one.
ggml_tensor *block(ggml_context *ctx, const Model &m, int b, ggml_tensor *x, GraphTensors *taps) {
  const Block &blk = m.t.blk[b];
  ggml_tensor *bands = unit(ctx, blk.tdnn1, x);  // {Ch, T}
  if (taps != nullptr) {
    // The Res2Net step writes its bands in place: keep the tdnn1 output apart.
    taps->tdnn1_out = ggml_set_name(bands, "enc.blk.1.tdnn1.out");
    // From here on the stores write into the copy. Without it, the kept tdnn1 output would end up
    // holding the Res2Net result.
    bands = ggml_cont(ctx, bands);
  }
  // Res2Net: band 0 passes; band c convolves its input (plus band c - 1's output from
  // c = 2 on) over reflect-padded frames, as one product over the gathered taps.
  ggml_tensor *weights = m.t.res2_im2col[b];
  for (int c = 1; c < kScale; ++c) {
    // The nodes hold this address until the graph is computed, so the step has to live in the
    // model and not in a local variable.
    const Res2Step *step = &m.res2_steps[b][c];
    const Unit &u = blk.res2[c - 1];
    ggml_tensor *cols = op_res2_gather(ctx, bands, step);
    ggml_tensor *wc = ggml_view_2d(ctx, weights, weights->ne[0], weights->ne[1], weights->nb[1],
                                   static_cast<size_t>(c - 1) * weights->nb[2]);
    // Reassigning bands links the steps: the gather for band c + 1 depends on this store and
    // therefore sees band c's output.
    bands = op_res2_store(ctx, bands, matmul(ctx, wc, cols), u.bias, u.scale, u.shift, step);
  }
  if (taps != nullptr) taps->res2_out = ggml_set_name(bands, "enc.blk.1.res2.out");
  ggml_tensor *r = unit(ctx, blk.tdnn2, bands);
  // Squeeze-excitation, then the residual.
  ggml_tensor *squeezed = op_unit(ctx, matmul(ctx, blk.se_c1_w, op_time_mean(ctx, r)), blk.se_c1_b, nullptr, nullptr);
  // The bias is not added here because op_se_residual adds it before the sigmoid.
  ggml_tensor *z = matmul(ctx, blk.se_c2_w, squeezed);
  if (taps != nullptr) {
    // The fused node does not expose its gate, so the tap rebuilds it from plain nodes. The main
    // path does not use this result.
    ggml_tensor *gate = ggml_sigmoid(ctx, ggml_add(ctx, z, blk.se_c2_b));
    taps->se_out = ggml_set_name(ggml_mul(ctx, r, gate), "enc.blk.1.se.out");
  }
  return op_se_residual(ctx, r, z, blk.se_c2_b, x);
}

}  // namespace

Session::~Session() { free_sched_contained(kept_sched); }

// Frees the scheduler only when its compute buffers, summed over its backends, exceed
// kKeptComputeBytes; a smaller one is kept for the next run. The pointer is cleared after freeing,
// which makes run create a new scheduler.
void Session::release_scratch() {
  if (kept_sched == nullptr) return;
  size_t bytes = 0;
  // The scheduler's own backends: its CPU backend is the session's, not the model's.
  for (int i = 0; i < ggml_backend_sched_get_n_backends(kept_sched); ++i)
    bytes += ggml_backend_sched_get_buffer_size(kept_sched, ggml_backend_sched_get_backend(kept_sched, i));
  if (bytes > kKeptComputeBytes) {
    free_sched_contained(kept_sched);
    kept_sched = nullptr;
  }
}

// Builds one row of kpad values per frame, with the k taps of M mel values side by side. With k =
// 5, d = 1 and p = 2, row 0 holds frames 2, 1, 0, 1, 2. The caller must make sure that p < T,
// since an index is reflected only once at each edge. kpad must be at least k * M.
void im2col_features(const Hparams &h, const float *features, int32_t T, std::vector<float> &out) {
  const int32_t M = h.num_mels, k = h.kernel_sizes[0], d = h.dilations[0], p = h.padding(0), kpad = h.kpad();
  // The buffer is reused between runs, so it is zeroed again; columns past k * M are not written
  // below and must be zero.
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

// Only describes the computation: nothing is calculated here, and the tensors have no data until
// the scheduler allocates the graph. The nodes keep pointers into the model's steps and
// hyperparameters, so the model must outlive the compute.
void build_graph(GraphTensors &g, ggml_context *ctx, const Model &model, int32_t T, bool taps) {
  const Hparams &h = model.hp;
  const Tensors &w = model.t;
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.kpad(), T);
  ggml_set_name(g.input, "fe.mel.im2col");
  ggml_set_input(g.input);
  // Pairs the unfolded form of the first convolution's weights with its usual bias, scale and
  // shift, so the layer runs as a plain matrix product over the input rows.
  const Unit conv0{w.conv0_im2col, w.conv0.bias, w.conv0.scale, w.conv0.shift};
  ggml_tensor *x = unit(ctx, conv0, g.input);
  g.blk0_out = ggml_set_name(x, "enc.blk.0.out");
  for (int b = 0; b < 3; ++b) {
    x = block(ctx, model, b, x, taps && b == 0 ? &g : nullptr);
    g.blk_out[b] = x;
    ggml_format_name(x, "enc.blk.%d.out", b + 1);
  }
  // Multi-layer feature aggregation.
  ggml_tensor *o = op_unit3(ctx, matmul(ctx, w.mfa_w[2], g.blk_out[2]), matmul(ctx, w.mfa_w[0], g.blk_out[0]),
                            matmul(ctx, w.mfa_w[1], g.blk_out[1]), w.mfa_bias, w.mfa_scale, w.mfa_shift);
  g.mfa_out = ggml_set_name(o, "enc.mfa.out");  // {3Ch, T}

  // Attentive statistics pooling.
  const int64_t c3 = o->ne[0];
  ggml_tensor *stats = op_time_stats(ctx, o, &h.asp_eps);  // mean, standard deviation
  // Both are views into stats: the means in row 0 and the deviations one row stride further on.
  ggml_tensor *mu = ggml_view_1d(ctx, stats, c3, 0), *sigma = ggml_view_1d(ctx, stats, c3, stats->nb[1]);
  ggml_tensor *a = op_attention_input(ctx, matmul(ctx, w.asp_x, o), matmul(ctx, w.asp_mean, mu),
                                      matmul(ctx, w.asp_std, sigma), w.asp_bias, w.asp_scale, w.asp_shift);  // {A, T}
  // The attention bias is left out: a per-channel constant does not change the softmax over time.
  ggml_tensor *e = matmul(ctx, w.asp_attn_w, a);  // {3Ch, T}
  // The dumped logits do include the bias, while pooling goes on using e without it.
  if (taps) g.attn_logits = ggml_set_name(ggml_add(ctx, e, w.asp_attn_b), "enc.asp.attn_logits");
  ggml_tensor *pooled = op_attentive_pool(ctx, e, o, stats, &h.asp_eps);  // {6Ch}
  g.asp_out = ggml_set_name(pooled, "enc.asp.out");

  ggml_tensor *emb = linear(ctx, w.fc_w, w.fc_b, pooled);
  g.emb = ggml_set_name(emb, "enc.emb");
  const float slope = h.classifier_leaky_slope;
  // The false argument asks for a new tensor instead of an in-place result, so emb keeps its
  // values for the dump.
  ggml_tensor *z = ggml_leaky_relu(ctx, emb, slope, false);
  z = ggml_leaky_relu(ctx, linear(ctx, w.l1_w, w.l1_b, z), slope, false);
  g.hidden = ggml_set_name(z, "cls.hidden");
  g.logits = ggml_set_name(linear(ctx, w.out_w, w.out_b, z), "cls.logits_raw");
  // Marked as an output so that its memory is not reused before run reads it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  if (taps) {
    // Has to happen before allocation, because the output flags steer how the allocator reuses
    // memory.
    for (ggml_tensor *t : {g.blk0_out, g.tdnn1_out, g.res2_out, g.se_out, g.blk_out[0], g.blk_out[1], g.blk_out[2],
                           g.mfa_out, g.attn_logits, g.asp_out, g.emb, g.hidden})
      keep(g.graph, t);
  }
}

sonaro_langid_session *new_session(sonaro_model *, int32_t) { return new Session; }

sonaro_status run(sonaro_langid_session *base, const float *pcm, int32_t n, std::vector<float> *logits) {
  auto *s = static_cast<Session *>(base);
  const Model &m = *static_cast<const Model *>(s->model);
  const Hparams &h = m.hp;
  // An abort is honoured here and once more after the features; past that point the run goes on to
  // its end.
  if (s->abort_requested()) return SONARO_ERR_ABORTED;
  const bool dumps = dump_init();
  const int threads = session_thread_count(s->n_threads);

  const int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, T = 0;
  if (int st = m.frontend->compute(pcm, static_cast<uint64_t>(n), s->mel, n_mels, T, threads, 0); st != 0)
    return static_cast<sonaro_status>(st);
  s->features.resize(static_cast<size_t>(n_mels) * static_cast<size_t>(T));
  // The frontend's buffer holds all frames of mel 0, then of mel 1, and so on; this transposes it
  // to one frame per row, as im2col_features expects.
  for (int32_t mi = 0; mi < n_mels; ++mi)
    for (int32_t t = 0; t < T; ++t)
      s->features[static_cast<size_t>(t) * n_mels + mi] = s->mel[static_cast<size_t>(mi) * T + t];
  s->mel_us = ggml_time_us() - t0;
  if (s->abort_requested()) return SONARO_ERR_ABORTED;
  if (dumps) {
    const int64_t shape[2] = {T, n_mels};
    dump_host_f32("fe.mel", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2, "frontend");
  }

  for (int st = 0; st < 4; ++st) {
    // Reflection by p frames reads frame p, which exists only if p < T: with T = 4, a padding of 3
    // reaches the last frame and 4 runs past it. The check must precede both the unfolding and the
    // graph, as neither tests the range.
    if (h.padding(st) >= T) {
      engine_log(SONARO_LOG_ERROR, "%s run: T=%d is too short for reflect padding %d", kOwner, T, h.padding(st));
      return SONARO_ERR_AUDIO_TOO_SHORT;
    }
  }
  im2col_features(h, s->features.data(), T, s->im2col);

  // The graph's shapes depend on T, so the previous run's context cannot be reused.
  if (s->graph_ctx != nullptr) {
    ggml_free(s->graph_ctx);
    s->graph_ctx = nullptr;
  }
  // The last field turns data allocation off: the context stores tensor and graph descriptions,
  // while the data lives in the scheduler's buffers.
  ggml_init_params ip{kGraphContextBytes, nullptr, true};
  s->graph_ctx = ggml_init(ip);
  if (s->graph_ctx == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s run: compute context allocation failed", kOwner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  GraphTensors g;
  build_graph(g, s->graph_ctx, m, T, dumps);

  if (s->kept_sched == nullptr) {
    s->kept_sched = new_session_sched(*s, m.plan.backends, kGraphNodes, nullptr);
    if (s->kept_sched == nullptr) {
      engine_log(SONARO_LOG_ERROR, "%s run: scheduler allocation failed", kOwner);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  set_backend_threads(s->kept_sched, threads);
  // Drops the assignments left from the previous graph, whose tensors went away with the old
  // context.
  ggml_backend_sched_reset(s->kept_sched);
  if (!sched_alloc_logged(s->kept_sched, g.graph, kOwner, __LINE__, -1)) {
    engine_log(SONARO_LOG_ERROR, "%s run: graph allocation failed", kOwner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.input, s->im2col.data(), 0, s->im2col.size() * sizeof(float));

  // Starts after allocation and upload, so encode_us covers the graph compute alone.
  const int64_t t1 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s->kept_sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(SONARO_LOG_ERROR, "%s run: graph compute failed (%d)", kOwner, static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  s->encode_us = ggml_time_us() - t1;
  // Resized only after a successful compute, so a failed run leaves the caller's vector as it was.
  logits->resize(static_cast<size_t>(h.n_labels), 0.0f);
  ggml_backend_tensor_get(g.logits, logits->data(), 0, logits->size() * sizeof(float));
  // Uses the same flag that was passed to build_graph as taps; without it, several of these
  // pointers would not have been set.
  if (dumps) {
    const std::pair<const char *, ggml_tensor *> encoder[] = {
        {"enc.blk.0.out", g.blk0_out},   {"enc.blk.1.tdnn1.out", g.tdnn1_out}, {"enc.blk.1.res2.out", g.res2_out},
        {"enc.blk.1.se.out", g.se_out},  {"enc.blk.1.out", g.blk_out[0]},      {"enc.blk.2.out", g.blk_out[1]},
        {"enc.blk.3.out", g.blk_out[2]}, {"enc.mfa.out", g.mfa_out},           {"enc.asp.attn_logits", g.attn_logits},
        {"enc.asp.out", g.asp_out},      {"enc.emb", g.emb}};
    for (const auto &[name, t] : encoder) dump_tensor(name, t, "encoder");
    dump_tensor("cls.hidden", g.hidden, "classifier");
    dump_tensor("cls.logits_raw", g.logits, "classifier");
  }
  return SONARO_OK;
}

namespace {

const LangidOps kLangidOps = {info, new_session, run, nullptr};

}  // namespace

// The lambda fills the named fields and leaves the others value-initialised. It stores the address
// of kLangidOps, which has static storage and so stays valid for the whole program.
const ArchOps kArchOps = [] {
  ArchOps ops{};
  ops.name = "ecapa_tdnn";
  ops.load = load;
  ops.langid_ops = &kLangidOps;
  return ops;
}();

}  // namespace sonaro::ecapa_tdnn
