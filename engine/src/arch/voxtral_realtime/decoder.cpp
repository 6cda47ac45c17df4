/*
 * Turns a delay count into per-layer norm scales and builds the graphs that decode text from token
 * ids and audio rows. compute_ada_scale caches its result in an AdaScale, and the builders hand
 * out views of that tensor as feed-forward norms. It borrows the session's compute context, so it
 * has to run before a decoder graph is built there. The builders compute nothing: the caller
 * allocates the graph, fills the inputs named in DecGraph, runs it and reads the arg-max. A null
 * graph means the build was refused.
 */
#include "arch/voxtral_realtime/decoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/voxtral_realtime/encoder.h"
#include "blocks/graph_ops.h"
#include "core/log.h"
#include "run/enc_dec_run.h"
#include "weights/weights.h"

namespace sonaro::voxtral_realtime {

using graph_detail::linear;
using graph_detail::matmul;

namespace {

// All graph forms take their parameters from here. They have to agree, because a step attends to
// keys that an earlier prefill rotated and stored in the cache.
causal_lm::LayerParams layer_params(const HParams &hp) {
  causal_lm::LayerParams p;
  p.n_head = hp.n_heads;
  p.n_head_kv = hp.n_kv_heads;
  p.head_dim = hp.head_dim;
  p.n_ctx_orig = hp.dec_max_position;
  p.rms_norm_eps = hp.rms_norm_eps;
  p.rope_theta = hp.rope_theta;
  return p;
}

// Layer i with its row of the time conditioning as the feed-forward norm.
causal_lm::LayerWeights layer_weights(ggml_context *ctx, const Weights &w, ggml_tensor *ada_scale, int32_t i,
                                      int64_t D) {
  causal_lm::LayerWeights lw = causal_lm::as_layer_weights(w.dec[size_t(i)]);
  // The scale already contains norm_ffn, so it replaces that weight instead of multiplying it. Row
  // i starts i * D floats in: with D = 4, layer 2 begins at byte 32. The view shares the scale's
  // memory, so the AdaScale must outlive the graph. With a null scale the layer keeps its own
  // norm.
  if (ada_scale != nullptr) lw.ffn_norm = ggml_view_1d(ctx, ada_scale, D, size_t(i) * size_t(D) * sizeof(float));
  return lw;
}

// The product with the head has to stay the last operation: build_decoder_graph takes the normed
// input back out of it as src[1].
ggml_tensor *head(ggml_context *ctx, const Model &m, ggml_tensor *x) {
  ggml_tensor *h = ggml_mul(ctx, ggml_rms_norm(ctx, x, m.hparams.rms_norm_eps), m.weights.output_norm);
  return ggml_mul_mat(ctx, m.weights.head, h);
}

}  // namespace

// Resets delay as well as the pointers, so the next compute_ada_scale cannot take the empty object
// for a valid one. On an already released object this does nothing.
void AdaScale::release() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
  scale = nullptr;
  delay = -1;
}

// Embeds the delay as cosines and sines, runs it through each layer's two ada matrices in one
// graph, then folds in the feed-forward norms on the host. A failure after the old scale is
// released leaves ada empty, so the next call starts over.
sonaro_status compute_ada_scale(SessionCore &s, const Model &m, AdaScale &ada, int32_t delay) {
  if (ada.scale != nullptr && ada.delay == delay) return SONARO_OK;
  const HParams &hp = m.hparams;
  const Weights &w = m.weights;
  const int64_t D = hp.hidden_size, L = hp.n_layers, half = hp.time_embed_dim / 2;
  std::vector<float> inv(static_cast<size_t>(half));
  ggml_backend_tensor_get(w.time_inv_freq, inv.data(), 0, inv.size() * sizeof(float));
  std::vector<float> t(static_cast<size_t>(D), 0.0f);
  // Cosines fill the first half of the embedding and sines the second; entries past 2 * half stay
  // zero. A frequency of 0.5 at delay 8 gives the angle 4, so about -0.654 and -0.757. At delay 0
  // the cosines are all 1 and the sines 0.
  for (int64_t j = 0; j < half; ++j) {
    const double a = static_cast<double>(inv[size_t(j)]) * delay;
    t[size_t(j)] = static_cast<float>(std::cos(a));
    t[size_t(half + j)] = static_cast<float>(std::sin(a));
  }
  ada.release();
  // The context holds tensor descriptions only (no_alloc is true). The data goes into a buffer of
  // its own, so it survives the compute context being set up anew for later graphs.
  ggml_init_params tp{4 * ggml_tensor_overhead(), nullptr, true};
  ada.ctx = ggml_init(tp);
  if (ada.ctx == nullptr) {
    engine_log(3, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_tensor *all = ggml_new_tensor_2d(ada.ctx, GGML_TYPE_F32, D, L);
  ggml_set_name(all, "ada.scale_all");
  ada.buffer = ggml_backend_alloc_ctx_tensors(ada.ctx, m.plan.primary);
  if (ada.buffer == nullptr) {
    ada.release();
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // From here on, any graph built earlier in the session's compute context must be considered
  // gone.
  if (!enc_dec::ensure_compute_ctx(s, 16 * 1024 * 1024)) {
    ada.release();
    engine_log(3, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_context *ctx = s.graph_ctx;
  ggml_tensor *in = graph_input(ctx, GGML_TYPE_F32, "ada.time_embed", D);
  ggml_tensor *u = nullptr;
  for (int64_t i = 0; i < L; ++i) {
    const DecoderLayer &l = w.dec[size_t(i)];
    // Each layer's result becomes a [D, 1] column, so joining along dimension 1 ends in [D, L],
    // the layout of scale_all.
    ggml_tensor *ui = ggml_reshape_2d(ctx, matmul(ctx, l.ada_2, ggml_gelu_erf(ctx, matmul(ctx, l.ada_1, in))), D, 1);
    u = u == nullptr ? ui : ggml_concat(ctx, u, ui, 1);
  }
  // Marked as output so that the scheduler does not reuse its memory before it is read back below.
  ggml_set_output(u);
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, u);
  auto set = [&] { ggml_backend_tensor_set(in, t.data(), 0, t.size() * sizeof(float)); };
  if (sonaro_status st = compute_graph(s, m, graph, set)) {
    ada.release();
    return st;
  }
  std::vector<float> out(static_cast<size_t>(D * L)), norm(static_cast<size_t>(D));
  ggml_backend_tensor_get(u, out.data(), 0, out.size() * sizeof(float));
  for (int64_t i = 0; i < L; ++i) {
    ggml_backend_tensor_get(w.dec[size_t(i)].norm_ffn, norm.data(), 0, norm.size() * sizeof(float));
    // Adds 1 to the modulation and multiplies by the norm weight: 0.25 with a weight of 2 gives
    // 2.5, and a modulation of 0 leaves the plain norm.
    for (int64_t k = 0; k < D; ++k) out[size_t(i * D + k)] = (1.0f + out[size_t(i * D + k)]) * norm[size_t(k)];
  }
  ggml_backend_tensor_set(all, out.data(), 0, out.size() * sizeof(float));
  // Set last, after all the steps that can fail: the early return at the top trusts scale and
  // delay together.
  ada.scale = all;
  ada.delay = delay;
  return SONARO_OK;
}

// Assembles the graph for one sequence; the form decides which cache block is used and which
// inputs exist. T is forced to 1 for a step and max_n_kv to T for a prefill, so callers' values
// for those are ignored. g.graph is assigned at the very end, so it stays null after any early
// return even though some inputs are set.
DecGraph build_decoder_graph(ggml_context *ctx, const Model &m, const causal_lm::KvCache &cache,
                             ggml_tensor *ada_scale, DecForm form, int32_t T, int32_t max_n_kv, bool flash,
                             bool all_logits) {
  DecGraph g;
  const HParams &hp = m.hparams;
  const Weights &w = m.weights;
  const bool prefill = form == DecForm::prefill;
  const bool step = form == DecForm::step;
  if (step) T = 1;
  if (prefill) max_n_kv = T;
  if (ctx == nullptr || T <= 0 || max_n_kv <= 0 || cache.k == nullptr || cache.n_ctx < max_n_kv ||
      cache.n_ctx < T) {
    engine_log(3, "voxtral_realtime %s: invalid arg (T=%d max_n_kv=%d)",
               prefill ? "prefill" : step ? "step" : "verify", T, max_n_kv);
    return g;
  }
  const int64_t D = hp.hidden_size;
  const char *n_ids = prefill ? "dec.input_ids" : step ? "step.input_id" : "verify.input_ids";
  const char *n_audio = prefill ? "dec.audio_in" : step ? "step.audio_in" : "verify.audio";
  const char *n_pos = prefill ? "dec.positions" : step ? "step.position" : "verify.positions";
  const char *n_mask = prefill ? "dec.attn_mask" : step ? "step.mask" : "verify.mask";
  g.input_ids = graph_input(ctx, GGML_TYPE_I32, n_ids, T);
  g.audio_in = graph_input(ctx, GGML_TYPE_F32, n_audio, D, T);
  g.positions = graph_input(ctx, GGML_TYPE_I32, n_pos, T);
  // A prefill writes from cache row 0 and needs no row indices, so kv_idx stays null and must not
  // be filled by the caller.
  if (!prefill) g.kv_idx = graph_input(ctx, GGML_TYPE_I64, step ? "step.kv_idx" : "verify.kv_idx", T);
  g.mask = graph_input(ctx, GGML_TYPE_F16, n_mask, max_n_kv, T);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, prefill ? 16384 : 8192, false);
  if (graph == nullptr) {
    engine_log(3, "voxtral_realtime %s: graph alloc failed", prefill ? "prefill" : step ? "step" : "verify");
    return g;
  }
  g.token_emb = ggml_get_rows(ctx, w.token_embd, g.input_ids);
  ggml_set_name(g.token_emb, "dec.token_emb");
  // Token and audio are summed row by row, so audio_in must have a row for each position, zeros
  // where there is no audio.
  g.audio_injected = ggml_add(ctx, g.token_emb, g.audio_in);
  ggml_set_name(g.audio_injected, "dec.audio_injected");
  const causal_lm::LayerParams p = layer_params(hp);
  const int32_t L = hp.n_layers;
  // For small models these layers coincide. With L = 2 they are 0, 1, 1 and the test below fills
  // blocks[0] and blocks[1]; with L = 1 it fills blocks[0] alone. Readers must expect null
  // entries.
  const int32_t taps[3] = {0, L / 2, L - 1};
  ggml_tensor *x = g.audio_injected;
  for (int32_t i = 0; i < L; ++i) {
    const causal_lm::LayerWeights lw = layer_weights(ctx, w, ada_scale, i, D);
    causal_lm::PrefillOptions o;
    o.flash = flash;
    // Dropping rows is possible in the last layer only, since each earlier layer has to pass all
    // its rows on for the next one to attend over.
    o.last_row_only = !all_logits && i == L - 1;
    x = prefill ? causal_lm::block_prefill(ctx, graph, x, lw, p, cache, i, T, g.mask, g.positions, o)
        : step  ? causal_lm::block_step(ctx, graph, x, lw, p, cache, i, max_n_kv, g.mask, g.positions, g.kv_idx, flash)
                : causal_lm::block_chunk(ctx, graph, x, lw, p, cache, i, T, max_n_kv, g.mask, g.positions, g.kv_idx,
                                         flash);
    if (x == nullptr) return g;
    for (int k = 0; k < 3; ++k)
      if (taps[k] == i && (k == 0 || taps[k] != taps[k - 1]) && !(k == 2 && taps[1] == i)) {
        g.blocks[k] = x;
        ggml_format_name(x, "dec.block.%d.out", i);
      }
  }
  g.logits = head(ctx, m, x);
  // The second source of the head's matrix product is the normed hidden state.
  g.before_head = g.logits->src[1];
  ggml_set_name(g.before_head, "dec.out_before_head");
  ggml_set_name(g.logits, prefill ? (all_logits ? "dec.logits_all" : "dec.logits_raw")
                                  : step ? "step.logits" : "verify.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, step ? "step.argmax" : prefill ? "dec.argmax" : "verify.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  g.T = T;
  g.max_n_kv = max_n_kv;
  return g;
}

// Builds the same decoder for n_seq sequences at once. The cache must have been made for exactly
// n_seq sequences, and flash must be true or the build is refused. As in the single form, a null
// graph marks failure.
DecGraph build_batched_decoder_graph(ggml_context *ctx, const Model &m, const causal_lm::KvCache &cache,
                                     ggml_tensor *ada_scale, bool prefill, int32_t T, int32_t n_seq, int32_t max_n_kv,
                                     bool flash) {
  DecGraph g;
  const HParams &hp = m.hparams;
  if (!prefill) T = 1;
  if (ctx == nullptr || T <= 0 || n_seq <= 0 || max_n_kv <= 0 || !flash || cache.k == nullptr ||
      cache.n_seq != n_seq || cache.n_ctx < std::max(T, max_n_kv)) {
    engine_log(3, "voxtral_realtime %s(batched): invalid arg (T=%d, max_n_kv=%d, n_batch=%d)",
               prefill ? "prefill" : "step", T, max_n_kv, n_seq);
    return g;
  }
  const int64_t D = hp.hidden_size;
  if (prefill) {
    g.input_ids = graph_input(ctx, GGML_TYPE_I32, "dec.batched.input_ids", T, n_seq);
    // The audio rows are flat, in the order of the ids: row r of sequence i lies at i * T + r.
    g.audio_in = graph_input(ctx, GGML_TYPE_F32, "dec.batched.audio_dense", D, int64_t(T) * n_seq);
    g.positions = graph_input(ctx, GGML_TYPE_I32, "dec.batched.positions", T);
    g.mask = graph_input(ctx, GGML_TYPE_F16, "dec.batched.mask", T, T);
    g.kv_idx = graph_input(ctx, GGML_TYPE_I64, "dec.batched.kv_idx", T, n_seq);
  } else {
    g.input_ids = graph_input(ctx, GGML_TYPE_I32, "step.batched.input_ids", n_seq);
    g.audio_in = graph_input(ctx, GGML_TYPE_F32, "step.batched.audio_in", D, n_seq);
    g.positions = graph_input(ctx, GGML_TYPE_I32, "step.batched.position", n_seq);
    g.kv_idx = graph_input(ctx, GGML_TYPE_I64, "step.batched.kv_idx", 1, n_seq);
    // The step mask has a slice per sequence because sequences may stand at different positions,
    // whereas a prefill puts them all on the same rows.
    g.mask = graph_input(ctx, GGML_TYPE_F16, "step.batched.mask", max_n_kv, 1, 1, n_seq);
  }
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, prefill ? 16384 : 8192, false);
  if (graph == nullptr) {
    engine_log(3, "voxtral_realtime %s(batched): graph alloc failed", prefill ? "prefill" : "step");
    return g;
  }
  const int64_t rows = int64_t(T) * n_seq;
  // The ids are flattened so that their embeddings line up with the flat audio rows; a prefill
  // then regains its sequence dimension.
  ggml_tensor *x = ggml_add(ctx, ggml_get_rows(ctx, m.weights.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows)),
                            g.audio_in);
  if (prefill) x = ggml_reshape_3d(ctx, x, D, T, n_seq);
  const causal_lm::LayerParams p = layer_params(hp);
  // A block that cannot be built yields null, which ends the loop and makes the function return
  // without a graph.
  for (int32_t i = 0; i < hp.n_layers && x != nullptr; ++i) {
    const causal_lm::LayerWeights lw = layer_weights(ctx, m.weights, ada_scale, i, D);
    x = prefill ? causal_lm::block_prefill_batched(ctx, graph, x, lw, p, cache, i, T, n_seq, g.mask, g.positions,
                                                   g.kv_idx, true)
                : causal_lm::block_step_batched(ctx, graph, x, lw, p, cache, i, max_n_kv, n_seq, g.mask, g.positions,
                                                g.kv_idx, true);
  }
  if (x == nullptr) return g;
  // Every prompt has T rows: the last row of each sequence.
  if (prefill) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, n_seq, x->nb[2], size_t(T - 1) * x->nb[1]));
  g.logits = head(ctx, m, x);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, prefill ? "dec.batched.argmax" : "step.batched.argmax");
  // Only the arg-max is kept for reading; the logits' memory may be reused during the compute.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  g.T = T;
  g.max_n_kv = max_n_kv;
  return g;
}

}  // namespace sonaro::voxtral_realtime
