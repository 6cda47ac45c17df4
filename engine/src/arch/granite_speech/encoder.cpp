// The audio half: stacked log-mel frames, the conformer encoder graph (block
// attention, the CTC-shaped bypass after the middle block, the concatenation of the
// chosen intermediate states) and the query-transformer projector graph that turns
// each window of encoder frames into audio tokens; and running both for one
// utterance on the session's scheduler.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "arch/granite_speech/model.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"

namespace sonaro::granite {

namespace {

// Fixed node capacities of the two graphs. ggml aborts when a graph outgrows its capacity, which
// is why the layer counts are capped when the model is loaded.
constexpr int kEncoderNodes = 16384;
constexpr int kProjectorNodes = 4096;
constexpr size_t kEncoderBytes = 32u * 1024u * 1024u;
constexpr size_t kProjectorBytes = 16u * 1024u * 1024u;

using graph_detail::linear;

// Layer norm over the feature dimension followed by a learned scale and shift. The epsilon is a
// parameter because the projector takes its value from the model file.
ggml_tensor *norm_eps(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

struct ContextFree {
  void operator()(ggml_context *c) const { ggml_free(c); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextFree>;

// A tensor without a buffer was not given memory by the scheduler, and writing to it would make
// ggml abort, so it is passed over.
void upload(ggml_tensor *t, const void *data, size_t bytes) {
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

// Accepts null because the projector has no padding input when the frames fill their windows
// exactly.
void upload_zeros(ggml_tensor *t) {
  if (t == nullptr) return;
  const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  upload(t, zeros.data(), zeros.size() * sizeof(float));
}

// The thread count is set before each run, so the session's current value applies. The call waits
// for the graph to finish, so outputs can be read and the clock stopped right after it.
bool compute(GraniteSession &s, ggml_cgraph *graph) {
  set_backend_threads(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

}  // namespace

// Joins neighbouring mel frames into one encoder frame, so a row is twice num_mels wide; loading
// refuses a file whose encoder input width differs from that.
int compute_stacked_mel(const MelFrontend &frontend, int32_t num_mels, const float *samples, int64_t count,
                        int n_threads, std::vector<float> &out, int32_t &out_frames) {
  return granite_conformer::stack_frame_pairs(frontend, num_mels, samples, count, n_threads, out, out_frames,
                                              "granite");
}

std::vector<int32_t> make_pos_rows(int32_t context, int32_t max_pos_emb) {
  return granite_conformer::relative_position_rows(context, max_pos_emb);
}

std::vector<float> make_last_block_mask(int32_t context, int32_t L) {
  return granite_conformer::block_key_mask(context, L);
}

// Describes the encoder for exactly T stacked frames; nothing is computed here. On failure the
// returned graph pointer is null, even where some tensors are already set, so callers must test it
// before using the rest.
GraniteEncoderGraph build_encoder_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                        int32_t T) {
  GraniteEncoderGraph eg;
  const int32_t c = hp.context_size, n_layers = hp.enc_n_layers;
  if (ctx == nullptr || T < 1 || c < 1 || n_layers < 1 || static_cast<int32_t>(w.enc_blocks.size()) != n_layers) {
    engine_log(3, "granite encoder: invalid (T=%d, context=%d, %d blocks)", T, c, n_layers);
    return eg;
  }
  // The number of blocks that run before the bypass: with 16 blocks it is 8, so the bypass follows
  // index 7. A single block gives 0, which i + 1 never equals, and the bypass is left out.
  const int32_t mid = n_layers / 2;
  eg.inputs = granite_conformer::utterance_inputs(ctx, hp.enc_input_dim, hp.enc_hidden, c, T);

  // Names a tensor and lists it once. Marking it as an output happens only while dumping, because
  // an output's memory cannot be reused by later nodes.
  auto dump = [&](ggml_tensor *t, const std::string &name) {
    if (t == nullptr) return;
    ggml_set_name(t, name.c_str());
    if (dump_enabled()) dump_mark_output(t);
    if (std::find(eg.dumps.begin(), eg.dumps.end(), t) == eg.dumps.end()) eg.dumps.push_back(t);
  };
  ggml_tensor *x = linear(ctx, eg.inputs.mel_in, w.input_linear_w, w.input_linear_b);
  dump(x, "enc.input_linear.out");

  std::vector<ggml_tensor *> saved;
  for (int32_t i = 0; i < n_layers; ++i) {
    x = granite_conformer::build_utterance_block(ctx, x, w.enc_blocks[static_cast<size_t>(i)], eg.inputs,
                                                 hp.enc_n_heads, hp.enc_head_dim);
    if (x == nullptr) return eg;
    // The state kept for the concatenation is the one before the bypass.
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), i + 1) != hp.cat_hidden_layers.end())
      saved.push_back(x);
    // The class scores become probabilities over the feature dimension, are projected back to the
    // hidden width and added to the state, so later blocks see the intermediate prediction.
    if (i + 1 == mid) {
      ggml_tensor *p = ggml_soft_max(ctx, linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b));
      x = ggml_add(ctx, x, linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
    }
    // Index mid is the first block that runs on the bypassed state. With 16 blocks the dumps are
    // 0, 8 and 15.
    if (i == 0 || i == mid || i == n_layers - 1) dump(x, "enc.block." + std::to_string(i) + ".out");
  }
  // States are joined along the feature dimension in block order, not in the order of the file's
  // list, with the final state last. Hidden 1024 and one kept state give a width of 2048.
  ggml_tensor *out = x;
  if (!saved.empty()) {
    out = saved[0];
    for (size_t k = 1; k < saved.size(); ++k) out = ggml_concat(ctx, out, saved[k], 0);
    out = ggml_concat(ctx, out, x, 0);
  }
  // Caught here because the projector's weights are shaped for this width, and ggml would abort on
  // a mismatch.
  if (out->ne[0] != hp.prj_encoder_hidden) {
    engine_log(3, "granite encoder: output width %lld differs from the projector's %d", (long long)out->ne[0],
               hp.prj_encoder_hidden);
    return eg;
  }
  // A concatenation's name must not rename the last block's dump.
  if (out == x) out = ggml_cont(ctx, x);
  eg.out = name_tensor(out, "enc.out");
  // Keeps the scheduler from reusing this memory within the graph, so the values are still there
  // when encode_audio copies them out.
  ggml_set_output(eg.out);
  eg.dumps.push_back(eg.out);
  eg.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (eg.graph == nullptr) {
    engine_log(3, "granite encoder: ggml_new_graph_custom failed");
    return eg;
  }
  ggml_build_forward_expand(eg.graph, eg.out);
  // Adds tensors the output does not depend on; those already in the graph are not added twice.
  for (ggml_tensor *t : eg.dumps) ggml_build_forward_expand(eg.graph, t);
  return eg;
}

// Multi-head attention inside each window. Inputs are [dq * H, n, nw]; the window index stays in
// the last dimension, which ggml treats as a batch, so no window sees another's frames.
ggml_tensor *qformer_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int n_heads,
                               int head_dim) {
  const int64_t dq = head_dim, H = n_heads, nq = q->ne[1], nk = k->ne[1], nw = q->ne[2];
  ggml_tensor *q4 = ggml_permute(ctx, ggml_reshape_4d(ctx, q, dq, H, nq, nw), 0, 2, 1, 3);  // [dq, nq, H, nw]
  ggml_tensor *k4 = ggml_permute(ctx, ggml_reshape_4d(ctx, k, dq, H, nk, nw), 0, 2, 1, 3);  // [dq, nk, H, nw]
  // Swapped so that the key index comes first, as the product with the weights needs. The copy is
  // required because ggml_mul_mat refuses a transposed first operand.
  ggml_tensor *v4 = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, dq, H, nk, nw), 1, 2, 0, 3));  // [nk, dq, H, nw]
  ggml_tensor *scores = ggml_mul_mat(ctx, k4, q4);  // [nk, nq, H, nw]
  // Softmax runs over the keys. With a head width of 64 the scores are scaled by 1 / 8. There is
  // no mask, so the zero frames that fill the last window take part as well.
  ggml_tensor *p = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(dq)), 0.0f);
  ggml_tensor *o = ggml_mul_mat(ctx, v4, p);  // [dq, nq, H, nw]
  // The permuted view is not contiguous, and ggml can only reshape contiguous data, hence the copy
  // before the heads are merged.
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [dq, H, nq, nw]
  return ggml_reshape_3d(ctx, o, dq * H, nq, nw);
}

// Maps T encoder frames to n_q tokens per window, with a partly filled last window still giving
// its full n_q. As with the encoder, a null graph pointer marks failure.
GraniteProjectorGraph build_projector_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                            int32_t T) {
  GraniteProjectorGraph pg;
  const int32_t Q = hp.prj_hidden, Nq = hp.prj_n_heads, W = hp.window_size, Dr = hp.downsample_rate;
  if (Nq < 1 || Q % Nq != 0) {
    engine_log(3, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", Q, Nq);
    return pg;
  }
  // The division by Dr comes after its range test, and the token count per window must be a
  // multiple of 3 because the learned queries come in threes and are tiled to fill it.
  if (ctx == nullptr || T < 1 || W < 1 || Dr < 1 || (W / Dr) % 3 != 0 || W / Dr < 3 ||
      static_cast<int32_t>(w.qformer_blocks.size()) != hp.prj_n_layers) {
    engine_log(3, "granite projector: invalid (T=%d, window=%d, downsample=%d)", T, W, Dr);
    return pg;
  }
  const int32_t dq = Q / Nq, n_q = W / Dr;
  // Rounds up to whole windows. With T = 100 and W = 15 there are 7 windows and 5 pad frames; at a
  // downsample rate of 5 each window gives 3 tokens, 21 in all.
  const int64_t n_win = (static_cast<int64_t>(T) + W - 1) / W, pad = n_win * W - T, S = hp.prj_encoder_hidden;
  pg.n_win = static_cast<int32_t>(n_win);
  pg.n_tokens = static_cast<int32_t>(n_q * n_win);
  pg.pad = static_cast<int32_t>(pad);
  const float eps = hp.prj_layer_norm_eps;
  pg.enc_in = graph_input(ctx, GGML_TYPE_F32, "proj.enc_in", S, T);
  ggml_tensor *frames = pg.enc_in;
  // ggml tensors cannot usefully be empty here, so the input exists only when frames are lacking;
  // otherwise enc_pad stays null and upload_zeros passes over it.
  if (pad > 0) {
    pg.enc_pad = graph_input(ctx, GGML_TYPE_F32, "proj.enc_pad", S, pad);
    frames = ggml_concat(ctx, frames, pg.enc_pad, 1);
  }
  frames = ggml_reshape_3d(ctx, frames, S, W, n_win);
  // The queries may be stored in a packed matrix type, while the norm works on floats, so they are
  // converted first.
  ggml_tensor *query = ggml_reshape_2d(ctx, ggml_cast(ctx, w.query, GGML_TYPE_F32), Q, 3);
  query = norm_eps(ctx, query, w.qformer_norm_w, w.qformer_norm_b, eps);
  // The new tensor only gives ggml_repeat its target shape. With 6 tokens per window and 2
  // windows, the 3 queries are repeated 4 times into 12 rows, then cut into 2 windows of 6.
  ggml_tensor *x = ggml_reshape_3d(
      ctx, ggml_repeat(ctx, query, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Q, 3, (n_q / 3) * n_win)), Q, n_q, n_win);
  // Each block lets the queries attend to one another, then to their window's frames, then applies
  // the feed-forward part. The norm follows each residual sum, so the order of add and norm must
  // stay as it is to match the weights.
  for (const GraniteQFormerBlock &b : w.qformer_blocks) {
    ggml_tensor *a = qformer_attention(ctx, linear(ctx, x, b.sa_q_w, b.sa_q_b), linear(ctx, x, b.sa_k_w, b.sa_k_b),
                                       linear(ctx, x, b.sa_v_w, b.sa_v_b), Nq, dq);
    x = norm_eps(ctx, ggml_add(ctx, linear(ctx, a, b.sa_out_w, b.sa_out_b), x), b.norm_sa_w, b.norm_sa_b, eps);
    a = qformer_attention(ctx, linear(ctx, x, b.ca_q_w, b.ca_q_b), linear(ctx, frames, b.ca_k_w, b.ca_k_b),
                          linear(ctx, frames, b.ca_v_w, b.ca_v_b), Nq, dq);
    x = norm_eps(ctx, ggml_add(ctx, linear(ctx, a, b.ca_out_w, b.ca_out_b), x), b.norm_ca_w, b.norm_ca_b, eps);
    ggml_tensor *y = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, x, b.ffn_up_w, b.ffn_up_b)), b.ffn_down_w,
                            b.ffn_down_b);
    x = norm_eps(ctx, ggml_add(ctx, y, x), b.norm_ffn_w, b.norm_ffn_b, eps);
  }
  // Windows are laid end to end, so token order follows time. run_batch relies on the count being
  // tokens per window times windows when it estimates the length beforehand.
  ggml_tensor *tokens = ggml_reshape_2d(ctx, ggml_cont(ctx, x), Q, pg.n_tokens);
  pg.qformer_out = name_tensor(tokens, "proj.qformer.out");
  pg.out = name_tensor(linear(ctx, tokens, w.proj_linear_w, w.proj_linear_b), "proj.out");
  ggml_set_output(pg.out);
  if (dump_enabled()) dump_mark_output(pg.qformer_out);
  pg.graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
  if (pg.graph == nullptr) {
    engine_log(3, "granite projector: ggml_new_graph_custom failed");
    return pg;
  }
  ggml_build_forward_expand(pg.graph, pg.out);
  ggml_build_forward_expand(pg.graph, pg.qformer_out);
  return pg;
}

// Runs two graphs one after the other on the session's scheduler, carrying the encoder output
// through host memory between them. The features must hold T rows of enc_input_dim floats. The
// outputs are written only on success, while encode_us may already include the encoder's time
// after a projector failure.
sonaro_status encode_audio(GraniteSession &s, const GraniteModel &m, const std::vector<float> &features, int32_t T,
                           std::vector<float> &audio_tokens, int32_t &n_audio, int64_t *encode_us,
                           const char *label) {
  const GraniteHParams &hp = m.hparams;
  if (!enc_dec::ensure_compute_ctx(s, kEncoderBytes)) {
    engine_log(3, "%s: compute context allocation failed — out of memory.", label);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const GraniteEncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T);
  if (eg.graph == nullptr || eg.out == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) {
    engine_log(3, "%s: ggml_backend_sched_new failed", label);
    return SONARO_ERR_BACKEND;
  }
  if (!enc_dec::sched_alloc(s, eg.graph, "granite", __LINE__)) {
    engine_log(3, "%s: encoder graph allocation failed — out of memory.", label);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Inputs have memory only after the graph is allocated, so uploads must stand between allocation
  // and compute.
  granite_conformer::upload_utterance_inputs(
      eg.inputs, features.data(), static_cast<size_t>(T) * hp.enc_input_dim * sizeof(float), hp.max_pos_emb);
  int64_t t0 = ggml_time_us();
  if (!compute(s, eg.graph)) {
    engine_log(3, "%s: encoder graph compute failed (%d)", label, static_cast<int>(GGML_STATUS_FAILED));
    return SONARO_ERR_BACKEND;
  }
  // Added rather than assigned, so that a batch can sum over its utterances. Only graph
  // computation is timed, not building, allocation or copying.
  if (encode_us) *encode_us += ggml_time_us() - t0;
  if (dump_enabled())
    for (const ggml_tensor *t : eg.dumps) dump_tensor(ggml_get_name(t), t, "encoder");
  // The copy must be made before the projector graph is allocated, since that allocation on the
  // same scheduler may take over the encoder's memory.
  std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));

  // The true flag means no tensor data is placed here, only tensor and graph records. A context of
  // its own leaves the encoder's records alone and is freed on each return path.
  ggml_init_params params = {kProjectorBytes, nullptr, true};
  ContextPtr ctx(ggml_init(params));
  if (!ctx) {
    engine_log(3, "%s: projector compute context allocation failed — out of memory.", label);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const GraniteProjectorGraph pg = build_projector_graph(ctx.get(), m.weights, hp, T);
  if (pg.graph == nullptr || pg.out == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, pg.graph, "granite", __LINE__)) {
    engine_log(3, "%s: projector graph allocation failed — out of memory.", label);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  upload(pg.enc_in, enc.data(), enc.size() * sizeof(float));
  upload_zeros(pg.enc_pad);
  t0 = ggml_time_us();
  if (!compute(s, pg.graph)) {
    engine_log(3, "%s: projector graph compute failed (%d)", label, static_cast<int>(GGML_STATUS_FAILED));
    return SONARO_ERR_BACKEND;
  }
  if (encode_us) *encode_us += ggml_time_us() - t0;
  if (dump_enabled()) {
    dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    dump_tensor("proj.out", pg.out, "projector");
  }
  n_audio = pg.n_tokens;
  // One row of decoder width per audio token, matching the output width of the projector's last
  // linear layer.
  audio_tokens.resize(static_cast<size_t>(n_audio) * hp.dec_hidden);
  ggml_backend_tensor_get(pg.out, audio_tokens.data(), 0, audio_tokens.size() * sizeof(float));
  return SONARO_OK;
}

}  // namespace sonaro::granite
