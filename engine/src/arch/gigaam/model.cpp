// The gigaam model file: its keys and their checks, its tensors, the host copies of
// the head, the front-end's tables and the load hook.
#include "arch/gigaam/model.h"

#include <utility>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/session_params.h"
#include "gguf/readers.h"
#include "run/host_math.h"
#include "weights/model_weights.h"

namespace sonaro::gigaam {

namespace {

constexpr const char *kOwner = "gigaam";
using enc_dec::load_fail;

// Stops at the first key that fails and returns its status; values read before it stay written.
int read_u32s(const gguf_context *g, std::initializer_list<std::pair<const char *, int32_t *>> keys) {
  for (const auto &[key, out] : keys)
    if (int st = gguf_require_u32(g, key, kOwner, *out)) return st;
  return 0;
}

// Fills the encoder part of hp and refuses variants that build_encoder_graph has no code for.
int read_encoder(const gguf_context *g, GigaamHParams &hp) {
  const std::string e = "stt.gigaam.encoder.";
  const std::string keys[] = {e + "n_layers",        e + "d_model",         e + "n_heads",   e + "d_ff",
                              e + "conv_kernel",     e + "subsampling_factor", e + "subs_kernel_size",
                              e + "pos_emb_max_len", e + "feat_in"};
  // Paired with `keys` by index, so both lists must keep the same order and length: keys[2],
  // n_heads, goes to out[2].
  int32_t *const out[] = {&hp.n_layers,           &hp.d_model,          &hp.n_heads,
                          &hp.d_ff,               &hp.conv_kernel,      &hp.subsampling_factor,
                          &hp.subs_kernel_size,   &hp.pos_emb_max_len,  &hp.feat_in};
  for (size_t i = 0; i < std::size(keys); ++i)
    if (int st = gguf_require_u32(g, keys[i].c_str(), kOwner, *out[i])) return st;
  if (int st = gguf_require_string(g, (e + "self_attention_model").c_str(), kOwner, hp.self_attention_model)) return st;
  if (int st = gguf_require_string(g, (e + "conv_norm_type").c_str(), kOwner, hp.conv_norm_type)) return st;
  // Testing n_heads < 1 first keeps the remainder from dividing by zero. The heads split d_model
  // evenly: 768 over 16 heads gives 48 each.
  if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
    return load_fail("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
  // The graph builds rotary attention and layer-normalised convolutions whatever the file says, so
  // any other value has to stop the load here.
  if (hp.self_attention_model != "rotary")
    return load_fail("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
  if (hp.conv_norm_type != "layer_norm")
    return load_fail("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
  return 0;
}

// Relies on head_kind and, for CTC, on d_model, so both must have been read before. Fields of the
// other head are left untouched.
int read_head(const gguf_context *g, GigaamHParams &hp) {
  if (hp.head_kind == kHeadCtc) {
    if (int st = read_u32s(g, {{"stt.gigaam.head.feat_in", &hp.head_feat_in},
                               {"stt.gigaam.head.num_classes", &hp.head_n_classes}}))
      return st;
    // The CTC weights are applied to encoder rows directly, with no projection between them, so
    // the widths must agree.
    if (hp.head_feat_in != hp.d_model)
      return load_fail("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
    return 0;
  }
  if (int st = read_u32s(g, {{"stt.gigaam.predictor.hidden", &hp.pred_hidden},
                             {"stt.gigaam.predictor.n_layers", &hp.pred_n_layers},
                             {"stt.gigaam.predictor.vocab", &hp.pred_vocab},
                             {"stt.gigaam.joint.hidden", &hp.joint_hidden},
                             {"stt.gigaam.joint.num_classes", &hp.joint_n_classes}}))
    return st;
  if (int st = gguf_require_string(g, "stt.gigaam.joint.activation", kOwner, hp.joint_activation)) return st;
  // The embedding has pred_vocab rows and the joint scores joint_n_classes classes; equal counts
  // give every class index a row.
  if (hp.pred_vocab != hp.joint_n_classes)
    return load_fail("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_n_classes);
  return 0;
}

// Only `center` goes through the optional reader; a file without any of the other keys is refused.
// The ranges are tested later, in check_sizes.
int read_frontend(const gguf_context *g, GigaamHParams &hp) {
  if (int st = gguf_require_string(g, "stt.frontend.type", kOwner, hp.frontend_type)) return st;
  if (int st = read_u32s(g, {{"stt.frontend.num_mels", &hp.n_mels},
                             {"stt.frontend.sample_rate", &hp.sample_rate},
                             {"stt.frontend.n_fft", &hp.n_fft},
                             {"stt.frontend.win_length", &hp.win_length},
                             {"stt.frontend.hop_length", &hp.hop_length}}))
    return st;
  if (int st = gguf_require_string(g, "stt.frontend.window", kOwner, hp.window)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", kOwner, hp.normalize)) return st;
  const std::pair<const char *, float *> band[] = {{"stt.frontend.dither", &hp.dither},
                                                   {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                                                   {"stt.frontend.f_min", &hp.f_min},
                                                   {"stt.frontend.f_max", &hp.f_max}};
  for (const auto &[key, out] : band)
    if (int st = gguf_require_f32(g, key, kOwner, *out)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.center", kOwner, false, hp.center)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.mel_norm", kOwner, hp.mel_norm)) return st;
  if (int st = gguf_require_f32(g, "stt.frontend.log_clamp_min", kOwner, hp.log_clamp_min)) return st;
  return gguf_require_f32(g, "stt.frontend.log_clamp_max", kOwner, hp.log_clamp_max);
}

// What the graphs, the front-end and the decoders rely on, refused here where the
// message can name it.
int check_sizes(const GigaamHParams &hp) {
  // A d_model of 0 passes the divisibility test in read_encoder, since 0 % n_heads is 0, so it is
  // caught here.
  if (hp.d_model < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 || hp.subs_kernel_size < 1 || hp.feat_in < 1)
    return load_fail("gigaam: encoder sizes must be positive (d_model=%d, d_ff=%d, conv_kernel=%d, "
                     "subs_kernel_size=%d, feat_in=%d)",
                     hp.d_model, hp.d_ff, hp.conv_kernel, hp.subs_kernel_size, hp.feat_in);
  // A kernel padded by (k - 1) / 2 on both sides keeps the frame count only when odd.
  if (hp.conv_kernel % 2 == 0 || hp.subs_kernel_size % 2 == 0)
    return load_fail("gigaam: conv_kernel (%d) and subs_kernel_size (%d) must be odd", hp.conv_kernel,
                     hp.subs_kernel_size);
  // Two classes are the least that make sense: the blank and one token.
  if (hp.head_kind == kHeadCtc) {
    if (hp.head_n_classes < 2) return load_fail("gigaam: ctc head.num_classes (%d) must be at least 2", hp.head_n_classes);
  } else {
    if (hp.pred_hidden < 1 || hp.joint_hidden < 1)
      return load_fail("gigaam: predictor.hidden (%d) and joint.hidden (%d) must be positive", hp.pred_hidden,
                       hp.joint_hidden);
    if (hp.joint_n_classes < 2)
      return load_fail("gigaam: joint.num_classes (%d) must be at least 2", hp.joint_n_classes);
    // The decoder steps one LSTM layer: a deeper predictor would decode wrongly.
    if (hp.pred_n_layers != 1)
      return load_fail("gigaam: predictor.n_layers=%d is not supported (only 1)", hp.pred_n_layers);
  }
  // GigaamMelFrontend::compute copies win_length samples into a zeroed buffer of n_fft values and
  // divides by hop_length, so the window must fit the transform and the hop must not be 0.
  if (hp.n_mels < 1 || hp.n_fft < 1 || hp.hop_length < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft)
    return load_fail("gigaam: front-end needs num_mels >= 1, hop_length >= 1 and 1 <= win_length <= n_fft "
                     "(num_mels=%d, n_fft=%d, win_length=%d, hop_length=%d)",
                     hp.n_mels, hp.n_fft, hp.win_length, hp.hop_length);
  // The mel input is created with n_mels channels while the first convolution's kernel is bound
  // with feat_in, so they have to be the same number.
  if (hp.n_mels != hp.feat_in)
    return load_fail("gigaam: stt.frontend.num_mels (%d) != encoder.feat_in (%d)", hp.n_mels, hp.feat_in);
  // Token times count 40 ms per encoder frame: four hops of 10 ms at 16 kHz.
  if (hp.sample_rate != 16000 || hp.hop_length != 160)
    return load_fail("gigaam: encoder frame time is not 40 ms (sample_rate=%d, hop_length=%d; only 16000 and 160)",
                     hp.sample_rate, hp.hop_length);
  return 0;
}

}  // namespace

// The order matters: head_kind selects the branch in read_head, which for CTC also compares with
// the d_model that read_encoder fills, and check_sizes needs all fields. On failure hp may be
// partly filled.
int read_hparams(const gguf_context *g, GigaamHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  std::string kind;
  if (int st = gguf_require_string(g, "stt.gigaam.head_kind", kOwner, kind)) return st;
  if (kind == "rnnt") hp.head_kind = kHeadRnnt;
  else if (kind == "ctc") hp.head_kind = kHeadCtc;
  else return load_fail("gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
  if (int st = read_encoder(g, hp)) return st;
  if (int st = read_head(g, hp)) return st;
  if (int st = read_frontend(g, hp)) return st;
  return check_sizes(hp);
}

// Looks up each tensor by name with its expected types and shape and stores the pointer in t.
// Shapes are in ggml order, so {in, out} means `out` rows of `in` values. hp must already have
// passed read_hparams, because every shape derives from it.
int bind_tensors(ggml_context *ctx, const GigaamHParams &hp, GigaamTensors &t) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> &vec = enc_dec::kF32Types, &conv = enc_dec::kF32F16Types, &mat = enc_dec::kMatrixTypes;
  enc_dec::TensorBinder bind{ctx, kOwner};
  const int64_t d = hp.d_model, F = hp.d_ff, k = hp.conv_kernel, ks = hp.subs_kernel_size;
  // A real input of n_fft values has n_fft / 2 + 1 distinct bins, so 400 gives 201. Each mel is
  // one row of that many weights, as the front-end walks them.
  bind(t.mel_filterbank, "frontend.mel_filterbank", vec, {hp.n_fft / 2 + 1, hp.n_mels});
  bind(t.window, "frontend.window", vec, {hp.win_length});
  bind(t.conv0_w, "enc.pre_encode.conv.0.weight", conv, {ks, hp.feat_in, d});
  bind(t.conv0_b, "enc.pre_encode.conv.0.bias", vec, {d});
  bind(t.conv2_w, "enc.pre_encode.conv.2.weight", conv, {ks, d, d});
  bind(t.conv2_b, "enc.pre_encode.conv.2.bias", vec, {d});
  // Cleared so that binding again does not append. build_encoder_graph indexes this list up to
  // n_layers, so a successful bind must leave one entry per layer.
  t.layers.clear();
  for (int32_t i = 0; i < hp.n_layers && bind.ok; ++i) {
    // The reference holds only until the next emplace_back, which may move the entries, so a layer
    // is bound completely within its own turn.
    GigaamLayerTensors &l = t.layers.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto norm = [&](const char *n, ggml_tensor *&w, ggml_tensor *&b) {
      bind(w, p + n + ".weight", vec, {d});
      bind(b, p + n + ".bias", vec, {d});
    };
    auto linear = [&](const std::string &n, ggml_tensor *&w, ggml_tensor *&b, int64_t in, int64_t out) {
      bind(w, p + n + ".weight", mat, {in, out});
      bind(b, p + n + ".bias", vec, {out});
    };
    norm("norm_ff1", l.norm_ff1_w, l.norm_ff1_b);
    linear("ff1.linear1", l.ff1_w1, l.ff1_b1, d, F);
    linear("ff1.linear2", l.ff1_w2, l.ff1_b2, F, d);
    norm("norm_conv", l.norm_conv_w, l.norm_conv_b);
    // The first pointwise convolution doubles the channels (768 becomes 1536) and the depthwise
    // one takes d again: the gate between them halves the width.
    bind(l.pw1_w, p + "conv.pointwise1.weight", conv, {1, d, 2 * d});
    bind(l.pw1_b, p + "conv.pointwise1.bias", vec, {2 * d});
    // The 1 in the middle makes it depthwise: each of the d channels has its own kernel of k
    // values and sees no other channel.
    bind(l.dw_w, p + "conv.depthwise.weight", conv, {k, 1, d});
    bind(l.dw_b, p + "conv.depthwise.bias", vec, {d});
    norm("conv.ln", l.conv_ln_w, l.conv_ln_b);
    bind(l.pw2_w, p + "conv.pointwise2.weight", conv, {1, d, d});
    bind(l.pw2_b, p + "conv.pointwise2.bias", vec, {d});
    norm("norm_attn", l.norm_attn_w, l.norm_attn_b);
    linear("attn.linear_q", l.q_w, l.q_b, d, d);
    linear("attn.linear_k", l.k_w, l.k_b, d, d);
    linear("attn.linear_v", l.v_w, l.v_b, d, d);
    linear("attn.linear_out", l.out_w, l.out_b, d, d);
    norm("norm_ff2", l.norm_ff2_w, l.norm_ff2_b);
    linear("ff2.linear1", l.ff2_w1, l.ff2_b1, d, F);
    linear("ff2.linear2", l.ff2_w2, l.ff2_b2, F, d);
    norm("norm_out", l.norm_out_w, l.norm_out_b);
  }
  if (hp.head_kind == kHeadCtc) {
    // A convolution with kernel 1 is a matrix product per frame, so the values lie as one row of d
    // weights for each class.
    bind(t.ctc_w, "head.ctc.weight", conv, {1, d, hp.head_n_classes});
    bind(t.ctc_b, "head.ctc.bias", vec, {hp.head_n_classes});
  } else {
    // The embedding width equals the LSTM width H, so every layer takes H inputs. Wx, Wh and the
    // bias hold the four LSTM parts stacked: H = 320 gives 1280 outputs.
    const int64_t H = hp.pred_hidden, V = hp.joint_n_classes, J = hp.joint_hidden;
    bind(t.embed, "pred.embed.weight", mat, {H, hp.pred_vocab});
    t.lstm.clear();
    for (int32_t i = 0; i < hp.pred_n_layers && bind.ok; ++i) {
      GigaamLstmTensors &l = t.lstm.emplace_back();
      const std::string p = "pred.lstm." + std::to_string(i) + ".";
      bind(l.wx, p + "Wx", mat, {H, 4 * H});
      bind(l.wh, p + "Wh", mat, {H, 4 * H});
      bind(l.bias, p + "bias", vec, {4 * H});
    }
    // Encoder rows and predictor state are both projected to J, the input width of joint.out,
    // which turns them into V class scores.
    bind(t.joint_enc_w, "joint.enc.weight", mat, {d, J});
    bind(t.joint_enc_b, "joint.enc.bias", vec, {J});
    bind(t.joint_pred_w, "joint.pred.weight", mat, {H, J});
    bind(t.joint_pred_b, "joint.pred.bias", vec, {J});
    bind(t.joint_out_w, "joint.out.weight", mat, {J, V});
    bind(t.joint_out_b, "joint.out.bias", vec, {V});
  }
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Gives the host decoders plain float vectors of the head in use; the vectors of the other head
// are not touched. The tensors must hold their data by now, so it runs after the weights are
// loaded.
int copy_host_weights(const GigaamTensors &t, const GigaamHParams &hp, GigaamHostWeights &h) {
  const char *who = "gigaam decoder";
  bool ok = true;
  // The conversion stands left of && on purpose: with `ok` first, one failure would skip the
  // conversion of all later tensors.
  auto copy = [&](const ggml_tensor *src, std::vector<float> &dst) { ok = tensor_to_f32(src, dst, who) && ok; };
  if (hp.head_kind == kHeadCtc) {
    copy(t.ctc_w, h.ctc_w);
    copy(t.ctc_b, h.ctc_b);
  } else {
    copy(t.embed, h.embed);
    h.lstm.resize(t.lstm.size());
    for (size_t i = 0; i < t.lstm.size(); ++i) {
      copy(t.lstm[i].wx, h.lstm[i].wx);
      copy(t.lstm[i].wh, h.lstm[i].wh);
      copy(t.lstm[i].bias, h.lstm[i].bias);
    }
    copy(t.joint_enc_w, h.joint_enc_w);
    copy(t.joint_enc_b, h.joint_enc_b);
    copy(t.joint_pred_w, h.joint_pred_w);
    copy(t.joint_pred_b, h.joint_pred_b);
    copy(t.joint_out_w, h.joint_out_w);
    copy(t.joint_out_b, h.joint_out_b);
  }
  return ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Copies the sizes and turns both tables into floats. When a copy fails, the table becomes zeros
// of the full size, so compute still indexes within it; every mel is then clamped to 1e-9, and its
// log is about -20.7.
void init_frontend(GigaamMelFrontend &fe, const GigaamHParams &hp, const GigaamTensors &t) {
  fe.n_bins = hp.n_fft / 2 + 1;
  fe.n_mels = hp.n_mels;
  fe.n_fft = hp.n_fft;
  fe.win_length = hp.win_length;
  fe.hop_length = hp.hop_length;
  if (!tensor_to_f32(t.window, fe.window, kOwner)) fe.window.assign(static_cast<size_t>(hp.win_length), 0.0f);
  if (!tensor_to_f32(t.mel_filterbank, fe.filterbank, kOwner))
    fe.filterbank.assign(static_cast<size_t>(fe.n_mels) * fe.n_bins, 0.0f);
}

// Sets starting values: load hands the same caps to read_capability_flags afterwards. The feature
// bits are or-ed in, so bits set before stay. 16000 is also the one sample rate check_sizes
// accepts.
void set_capabilities(sonaro_model &m) {
  m.features |= (1ull << 2) | (1ull << 3);
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = SONARO_TIMESTAMPS_TOKEN;
  m.caps.max_audio_ms = 0;
}

GigaamModel::GigaamModel() = default;

// Also runs on a model whose load stopped halfway, so weight_ctx may still be null. `plan` holds
// the backends and is cleared last, after the tensor context and the weight storage.
GigaamModel::~GigaamModel() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  load_common::free_weight_storage(storage);
  plan.clear();
}

// Frees the large buffers a long utterance leaves in the session and keeps small ones for the next
// run.
void GigaamSession::release_scratch() {
  last_graph = nullptr;
  // 4 MiB is 1048576 floats; 1366 encoder rows of 768 floats already exceed it. The swap with an
  // empty vector returns the memory, which clear() would not do.
  constexpr size_t kKeep = 4u << 20;
  for (std::vector<float> *v : {&mel, &window_mel, &enc_out})
    if (v->capacity() * sizeof(float) > kKeep) std::vector<float>().swap(*v);
}

// The steps build on each other: tokenizer and hyperparameters come first, so a bad file fails
// before its weights are read; then the weights, and from them the host copies and the front-end
// tables.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new GigaamModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kGigaamOps;
  m->variant = file.variant.empty() ? "gigaam-v3-e2e-rnnt" : file.variant;
  m->backend_name.clear();
  set_capabilities(*m);
  gguf_context *g = file.gguf;
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  GigaamHParams &hp = m->hparams;
  if (int st = read_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // Every class but the blank decodes to a piece.
  const int32_t classes = hp.head_kind == kHeadCtc ? hp.head_n_classes : hp.joint_n_classes;
  // More pieces than needed are accepted, fewer are not: 1025 classes need at least 1024 pieces.
  // The cast keeps the comparison signed.
  if (static_cast<int64_t>(m->tok.pieces.size()) < classes - 1)
    return static_cast<sonaro_status>(load_fail("gigaam: tokenizer has %zu pieces but the head emits %d tokens",
                                                m->tok.pieces.size(), classes - 1));
  // The callback binds the tensors while the weights are being opened, so hp must be complete
  // before this call.
  if (int st = load_common::open_and_load_weights(file, params, kOwner, *m,
                                                  [&](ggml_context *ctx) { return bind_tensors(ctx, hp, m->tensors); }))
    return static_cast<sonaro_status>(st);
  // Both this and init_frontend read tensor values, not only shapes, so they have to follow the
  // weight load.
  if (int st = copy_host_weights(m->tensors, hp, m->host)) return static_cast<sonaro_status>(st);
  init_frontend(m->frontend, hp, m->tensors);
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

// Creates a session for a model made by load and hands it to the caller. On an error `*out` is
// left as it was.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // The arch pointer identifies the model's kind: load sets it to kGigaamOps, so a model of
  // another architecture is refused before a session is tied to it.
  if (model == nullptr || model->arch != &kGigaamOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new GigaamSession;
  apply_session_params(*s, model, params, false);
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::gigaam
