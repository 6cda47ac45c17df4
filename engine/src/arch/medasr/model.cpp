// The medasr model file: its keys and their checks, its tensors, the batch norms
// folded at load, the front-end and the load hook.
#include "arch/medasr/model.h"

#include <utility>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/session_params.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"
#include "weights/model_weights.h"

namespace sonaro::medasr {

namespace {

constexpr const char *kOwner = "medasr";
using enc_dec::load_fail;

// This and the next two readers add the owner name and hand back the reader's status; callers
// return a nonzero one unchanged.
int read_u32(const gguf_context *g, const std::string &key, int32_t &out) {
  return gguf_require_u32(g, key.c_str(), kOwner, out);
}
int read_f32(const gguf_context *g, const std::string &key, float &out) {
  return gguf_require_f32(g, key.c_str(), kOwner, out);
}
int read_str(const gguf_context *g, const std::string &key, std::string &out) {
  return gguf_require_string(g, key.c_str(), kOwner, out);
}

// What the graph, the front-end and the decoder rely on, refused where the message
// can name it.
int check_sizes(const MedAsrHParams &hp) {
  // These sizes become tensor shapes in bind_tensors and kernel lengths in the graph. sub_stride
  // is missing here because read_hparams has already insisted on 2.
  if (hp.hidden < 1 || hp.intermediate < 1 || hp.conv_kernel < 1 || hp.num_mel_bins < 1 || hp.sub_kernel < 1 ||
      hp.sub_channels < 1)
    return load_fail("medasr: encoder sizes must be positive (hidden=%d, intermediate=%d, conv_kernel=%d, "
                     "num_mel_bins=%d, sub_kernel=%d, sub_channels=%d)",
                     hp.hidden, hp.intermediate, hp.conv_kernel, hp.num_mel_bins, hp.sub_kernel, hp.sub_channels);
  // The blank takes one class, so at least one more is needed for any text to come out.
  if (hp.vocab_size < 2) return load_fail("medasr: ctc.vocab_size (%d) must be at least 2", hp.vocab_size);
  // Valid ids run from 0 to vocab_size - 1: with 512 classes, 511 is accepted and 512 refused.
  if (hp.blank_id < 0 || hp.blank_id >= hp.vocab_size)
    return load_fail("medasr: ctc.blank_id %d outside the vocabulary of %d", hp.blank_id, hp.vocab_size);
  if (hp.n_mels < 1 || hp.n_fft < 1 || hp.hop_length < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft)
    return load_fail("medasr: front-end needs num_mels >= 1, hop_length >= 1 and 1 <= win_length <= n_fft "
                     "(num_mels=%d, n_fft=%d, win_length=%d, hop_length=%d)",
                     hp.n_mels, hp.n_fft, hp.win_length, hp.hop_length);
  // The first dense weight is bound with num_mel_bins inputs, while the graph input and the
  // filterbank use n_mels; different values would break the first matrix product.
  if (hp.num_mel_bins != hp.n_mels)
    return load_fail("medasr: encoder.num_mel_bins (%d) != stt.frontend.num_mels (%d)", hp.num_mel_bins, hp.n_mels);
  // Token times count 40 ms per encoder frame, and the audio arrives at 16 kHz.
  if (hp.sample_rate != 16000 || frame_ms(hp) != kFrameMs)
    return load_fail("medasr: encoder frame time is %lld ms, not 40 ms (sample_rate=%d, hop_length=%d)",
                     static_cast<long long>(frame_ms(hp)), hp.sample_rate, hp.hop_length);
  return 0;
}

}  // namespace

// One encoder frame spans hop_length samples times the total stride of the subsampling. The guard
// avoids a division by zero and gives 0, which max_audio_ms passes on as unknown.
int64_t frame_ms(const MedAsrHParams &hp) {
  if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
  // The factor 4 applies when the subsampling fields are not set; with two layers of stride 2 the
  // loop arrives at the same 4.
  int64_t f = 4;
  if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
    f = 1;
    for (int i = 0; i < hp.sub_n_layers && f < (int64_t{1} << 40); ++i) f *= hp.sub_stride;
  }
  // Multiplying first keeps the precision: a hop of 160 at 16000 Hz gives 160 * 4 * 1000 / 16000 =
  // 40, whereas 160 / 16000 would already be 0 in integers. The cast makes the product 64-bit.
  return static_cast<int64_t>(hp.hop_length) * f * 1000 / hp.sample_rate;
}

int64_t max_audio_ms(const MedAsrHParams &hp) {
  const int64_t ms = frame_ms(hp);
  if (ms <= 0 || hp.max_pos_emb <= 0) return 0;
  // One position serves one encoder frame, so 1500 positions at 40 ms give 60000 ms.
  return ms * hp.max_pos_emb;
}

int32_t encoder_frames(const MedAsrHParams &hp, int64_t n) {
  const int64_t k = hp.sub_kernel, s = hp.sub_stride;
  if (k < 1 || s < 1) return 0;
  // Each convolution gives (n - k) / s + 1 frames. With kernel 5 and stride 2, 100 mel frames
  // become 48 and then 22; 13 is the shortest input that gives a frame (13, 5, 1). The n >= k test
  // is needed because integer division rounds towards zero: n = 4 would give -1 / 2 + 1 = 1
  // instead of 0. build_encoder_graph compares its tensors with this result, so the two must
  // change together.
  const int64_t t1 = n >= k ? (n - k) / s + 1 : 0;
  return static_cast<int32_t>(t1 >= k ? (t1 - k) / s + 1 : 0);
}

// Reads the keys group by group through tables of key and destination, and returns at the first
// one that fails. hp may then be partly filled and should not be used. The encoder's structure is
// checked before the CTC and front-end keys are read, so an unsupported encoder is reported first.
int read_hparams(const gguf_context *g, MedAsrHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string e = "stt.medasr.encoder.";
  const std::pair<const char *, int32_t *> before_act[] = {{"n_layers", &hp.n_layers},   {"hidden", &hp.hidden},
                                                           {"n_heads", &hp.n_heads},     {"n_kv_heads", &hp.n_kv_heads},
                                                           {"head_dim", &hp.head_dim},   {"intermediate", &hp.intermediate}};
  for (const auto &[k, out] : before_act)
    if (int st = read_u32(g, e + k, *out)) return st;
  if (int st = read_str(g, e + "hidden_act", hp.hidden_act)) return st;
  if (int st = read_u32(g, e + "conv_kernel", hp.conv_kernel)) return st;
  const std::pair<const char *, float *> weights[] = {{"conv_residual_w0", &hp.conv_residual_w0},
                                                      {"conv_residual_w1", &hp.conv_residual_w1},
                                                      {"ff_residual_w0", &hp.ff_residual_w0},
                                                      {"ff_residual_w1", &hp.ff_residual_w1},
                                                      {"layer_norm_eps", &hp.layer_norm_eps}};
  for (const auto &[k, out] : weights)
    if (int st = read_f32(g, e + k, *out)) return st;
  if (int st = read_u32(g, e + "max_pos_emb", hp.max_pos_emb)) return st;
  if (int st = read_f32(g, e + "batch_norm_momentum", hp.batch_norm_momentum)) return st;
  if (int st = read_f32(g, e + "rope_theta", hp.rope_theta)) return st;
  if (int st = read_str(g, e + "rope_type", hp.rope_type)) return st;
  const std::pair<const char *, int32_t *> sub[] = {{"num_mel_bins", &hp.num_mel_bins}, {"sub_kernel", &hp.sub_kernel},
                                                    {"sub_stride", &hp.sub_stride},     {"sub_channels", &hp.sub_channels},
                                                    {"sub_n_layers", &hp.sub_n_layers}};
  for (const auto &[k, out] : sub)
    if (int st = read_u32(g, e + k, *out)) return st;
  // Testing n_heads first keeps the modulo from dividing by zero. The width must split evenly over
  // the heads, as 512 over 8 gives 64 each.
  if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
    return load_fail("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
  // build_encoder_graph has two convolution steps written out and encoder_frames applies the
  // formula twice, so another layer count needs changes in both.
  if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
    return load_fail("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                     hp.sub_n_layers, hp.sub_stride);
  // The graph hands the rotation just a base and a position limit, with no parameters for a scaled
  // variant.
  if (hp.rope_type != "default")
    return load_fail("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
  if (int st = read_u32(g, "stt.medasr.ctc.vocab_size", hp.vocab_size)) return st;
  if (int st = read_u32(g, "stt.medasr.ctc.blank_id", hp.blank_id)) return st;
  if (int st = read_str(g, "stt.frontend.type", hp.frontend_type)) return st;
  const std::pair<const char *, int32_t *> fe[] = {{"stt.frontend.sample_rate", &hp.sample_rate},
                                                   {"stt.frontend.num_mels", &hp.n_mels},
                                                   {"stt.frontend.n_fft", &hp.n_fft},
                                                   {"stt.frontend.win_length", &hp.win_length},
                                                   {"stt.frontend.hop_length", &hp.hop_length}};
  for (const auto &[k, out] : fe)
    if (int st = read_u32(g, k, *out)) return st;
  const std::pair<const char *, std::string *> names[] = {{"stt.frontend.window", &hp.window},
                                                          {"stt.frontend.normalize", &hp.normalize},
                                                          {"stt.frontend.pad_mode", &hp.pad_mode},
                                                          {"stt.frontend.mel_norm", &hp.mel_norm}};
  for (const auto &[k, out] : names)
    if (int st = read_str(g, k, *out)) return st;
  const std::pair<const char *, float *> band[] = {{"stt.frontend.log_clamp_min", &hp.log_clamp_min},
                                                   {"stt.frontend.mel_lower_hz", &hp.mel_lower_hz},
                                                   {"stt.frontend.mel_upper_hz", &hp.mel_upper_hz}};
  for (const auto &[k, out] : band)
    if (int st = read_f32(g, k, *out)) return st;
  // This comes last because it compares values across the encoder, CTC and front-end groups.
  return check_sizes(hp);
}

// Looks up each tensor by name with the types and shape it may have, and stores the pointer in t.
// Shapes are in ggml order, fastest dimension first. The binder remembers a refusal in its ok
// flag, which stops the block loop and decides the return value.
int bind_tensors(ggml_context *ctx, const MedAsrHParams &hp, MedAsrTensors &t) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> &vec = enc_dec::kF32Types, &conv = enc_dec::kF32F16Types, &mat = enc_dec::kMatrixTypes;
  enc_dec::TensorBinder bind{ctx, kOwner};
  const int64_t h = hp.hidden, I = hp.intermediate, k = hp.conv_kernel, ks = hp.sub_kernel, C = hp.sub_channels;
  // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 512 gives 257. The mels are the fastest
  // dimension, which is why load has to transpose the table.
  bind(t.mel_filterbank, "frontend.mel_filterbank", vec, {hp.n_mels, hp.n_fft / 2 + 1});
  bind(t.window, "frontend.window", vec, {hp.win_length});
  const std::string s = "enc.subsampling.";
  bind(t.dense0_w, s + "dense_0.weight", mat, {hp.num_mel_bins, h});
  bind(t.dense0_b, s + "dense_0.bias", vec, {h});
  // Convolution weights are [kernel, in, out]: the first keeps h channels, the second goes from h
  // to C, and dense_1 brings C back to h.
  bind(t.conv0_w, s + "conv_0.weight", conv, {ks, h, h});
  bind(t.conv0_b, s + "conv_0.bias", vec, {h});
  bind(t.conv1_w, s + "conv_1.weight", conv, {ks, h, C});
  bind(t.conv1_b, s + "conv_1.bias", vec, {C});
  bind(t.dense1_w, s + "dense_1.weight", mat, {C, h});
  bind(t.dense1_b, s + "dense_1.bias", vec, {h});
  // Starting from an empty list lets a repeated call bind afresh instead of appending a second set
  // of blocks.
  t.layers.clear();
  for (int32_t i = 0; i < hp.n_layers && bind.ok; ++i) {
    MedAsrLayerTensors &l = t.layers.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    bind(l.norm_ff1, p + "norm_ff1.weight", vec, {h});
    bind(l.ff1_up, p + "ff1_up.weight", mat, {h, I});
    bind(l.ff1_down, p + "ff1_down.weight", mat, {I, h});
    bind(l.norm_attn, p + "norm_attn.weight", vec, {h});
    bind(l.attn_q, p + "attn_q.weight", mat, {h, h});
    bind(l.attn_k, p + "attn_k.weight", mat, {h, h});
    bind(l.attn_v, p + "attn_v.weight", mat, {h, h});
    bind(l.attn_o, p + "attn_o.weight", mat, {h, h});
    bind(l.norm_conv, p + "norm_conv.weight", vec, {h});
    // The first pointwise convolution doubles the channels for the gated linear unit of a
    // conformer, which halves them again before the depthwise kernel of h channels.
    bind(l.pw1, p + "conv_pointwise1.weight", conv, {1, h, 2 * h});
    bind(l.dw, p + "conv_depthwise.weight", conv, {k, 1, h});
    bind(l.pw2, p + "conv_pointwise2.weight", conv, {1, h, h});
    bind(l.bn_weight, p + "conv_bn.weight", vec, {h});
    bind(l.bn_bias, p + "conv_bn.bias", vec, {h});
    bind(l.bn_mean, p + "conv_bn.running_mean", vec, {h});
    bind(l.bn_var, p + "conv_bn.running_var", vec, {h});
    bind(l.norm_ff2, p + "norm_ff2.weight", vec, {h});
    bind(l.ff2_up, p + "ff2_up.weight", mat, {h, I});
    bind(l.ff2_down, p + "ff2_down.weight", mat, {I, h});
    bind(l.norm_post, p + "norm_post.weight", vec, {h});
  }
  bind(t.out_norm, "enc.out_norm.weight", vec, {h});
  bind(t.ctc_w, "ctc.proj.weight", conv, {1, h, hp.vocab_size});
  bind(t.ctc_b, "ctc.proj.bias", vec, {hp.vocab_size});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Sets the starting values; load calls this before read_capability_flags works on the same caps,
// and adds max_audio_ms once the hyperparameters are known.
void set_capabilities(sonaro_model &m) {
  m.features |= 1ull << 3;
  // The fixed rate agrees with check_sizes, which refuses a file with another one.
  m.caps.sample_rate = 16000;
  m.caps.lang_detect = 0;
  m.caps.translate = 0;
  m.caps.streaming = 0;
  m.caps.timestamps = SONARO_TIMESTAMPS_TOKEN;
}

// Also runs on a model whose load stopped halfway, so members may still be null. The batch norm
// buffer was made for a backend of the plan and therefore goes before plan.clear.
MedAsrModel::~MedAsrModel() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  load_common::free_weight_storage(storage);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  free_buffer_contained(bn_buffer);
  plan.clear();
  frontend.reset();
}

// Each step feeds the next: the hyperparameters give the shapes to bind, loading the weights gives
// the vectors and the backends for the batch norm fold, and the front-end is built last. After a
// failure *out holds a partly built model, which the destructor can take apart.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new MedAsrModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kMedAsrOps;
  m->variant = file.variant.empty() ? "medasr" : file.variant;
  m->backend_name.clear();
  set_capabilities(*m);
  gguf_context *g = file.gguf;
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  MedAsrHParams &hp = m->hparams;
  if (int st = read_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // Each class id the decoder can emit needs a piece. Extra pieces are accepted, so 600 pieces
  // serve 512 classes but 500 do not.
  if (static_cast<int64_t>(m->tok.pieces.size()) < hp.vocab_size)
    return static_cast<sonaro_status>(
        load_fail("medasr: tokenizer has %zu pieces but the CTC head has %d classes", m->tok.pieces.size(), hp.vocab_size));
  m->caps.max_audio_ms = max_audio_ms(hp);
  MedAsrTensors &t = m->tensors;
  if (int st = load_common::open_and_load_weights(file, params, kOwner, *m,
                                                  [&](ggml_context *ctx) { return bind_tensors(ctx, hp, t); }))
    return static_cast<sonaro_status>(st);
  // Each load folds its own blocks' batch norms: nothing is shared between loads.
  std::vector<enc_dec::BatchNormFold> norms;
  // The fold writes its results through the addresses of bn_scale and bn_shift inside t.layers, so
  // that vector must not grow between here and the call. The graph builder reads both pointers
  // later.
  for (MedAsrLayerTensors &l : t.layers)
    norms.push_back({l.bn_weight, l.bn_bias, l.bn_mean, l.bn_var, &l.bn_scale, &l.bn_shift});
  // With no blocks there is nothing to fold, and bn_ctx and bn_buffer stay null.
  if (!norms.empty())
    if (int st = enc_dec::fold_batch_norms(norms, hp.hidden, m->plan.backends.back(), kOwner, m->bn_ctx, m->bn_buffer))
      return static_cast<sonaro_status>(st);
  // Sizes, band limits and the log floor come from the file; padding, window name, normalisation
  // and the remaining settings are fixed here for this architecture.
  MelFrontendConfig fc;
  fc.sample_rate = hp.sample_rate;
  fc.n_mels = hp.n_mels;
  fc.n_fft = hp.n_fft;
  fc.win_length = hp.win_length;
  fc.hop_length = hp.hop_length;
  fc.pre_emphasis = 0.0f;
  fc.f_min = hp.mel_lower_hz;
  fc.f_max = hp.mel_upper_hz;
  fc.pad_mode = "none";
  fc.window = "hann_symmetric";
  fc.normalize = "none";
  fc.global_log_mel_max = 1.5f;
  fc.log_floor = hp.log_clamp_min;
  fc.top_db = 0.0f;
  fc.ceil_frame_count = false;
  const int64_t bins = hp.n_fft / 2 + 1;
  std::vector<float> by_bin;
  // The front-end needs these two tables as plain float vectors, so they are read from the file
  // again instead of through the bound tensors, whose data may sit in device memory. The element
  // counts passed here are what the transposing loop below relies on.
  if (load_common::read_f32_tensor(g, file, "frontend.mel_filterbank", static_cast<size_t>(bins * hp.n_mels), kOwner,
                                   by_bin) != load_common::kReadF32Ok ||
      load_common::read_f32_tensor(g, file, "frontend.window", static_cast<size_t>(hp.win_length), kOwner,
                                   fc.window_samples) != load_common::kReadF32Ok)
    return SONARO_ERR_GGUF_LOAD;
  // The file stores each bin's n_mels weights; the front-end wants a row per mel.
  fc.mel_filterbank.assign(by_bin.size(), 0.0f);
  // With 128 mels and 257 bins, the weight of mel 3 at bin 2 moves from 2 * 128 + 3 = 259 to 3 *
  // 257 + 2 = 773.
  for (int64_t b = 0; b < bins; ++b)
    for (int64_t mel = 0; mel < hp.n_mels; ++mel)
      fc.mel_filterbank[static_cast<size_t>(mel * bins + b)] = by_bin[static_cast<size_t>(b * hp.n_mels + mel)];
  if (int st = build_mel_frontend(fc, kOwner, m->frontend)) return static_cast<sonaro_status>(st);
  // The time covers the whole load, front-end included, and is set only on success.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // Comparing the table address proves that the model was made by load above and not by another
  // architecture. On refusal nothing is written to out.
  if (model == nullptr || model->arch != &kMedAsrOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  // A new session has empty buffers and a null last_graph.
  auto *s = new MedAsrSession;
  apply_session_params(*s, model, params, false);
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::medasr
