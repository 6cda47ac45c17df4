#include "arch/granite5_ctc/model.h"

#include <algorithm>
#include <utility>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"

namespace sonaro::granite5_ctc {

namespace {

constexpr const char *kOwner = "granite5_ctc";
constexpr const char *kDefaultVariant = "granite-speech-5.0-470m-turboctc";

using enc_dec::load_fail;

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "granite_speech5_ctc";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

// Sizes the graph and the front end rely on beyond the file's own checks.
int check_sizes(const Granite5CtcHParams &hp) {
  struct Positive {
    const char *name;
    int32_t value;
  };
  const Positive sizes[] = {{"hidden", hp.hidden},
                            {"n_heads", hp.n_heads},
                            {"head_dim", hp.head_dim},
                            {"intermediate", hp.intermediate},
                            {"conv_expansion", hp.conv_expansion},
                            {"output_dim", hp.output_dim}};
  for (const Positive &p : sizes)
    if (p.value < 1) return load_fail("granite5_ctc: encoder.%s must be at least 1, got %d", p.name, p.value);
  if (static_cast<int64_t>(hp.context_size) > static_cast<int64_t>(hp.max_pos_emb) + 1)
    return load_fail("granite5_ctc: context_size %d needs relative positions beyond max_pos_emb %d (at most %d)",
                     hp.context_size, hp.max_pos_emb, hp.max_pos_emb + 1);
  if (hp.blank_id >= hp.output_dim)
    return load_fail("granite5_ctc: blank_id %d is outside the %d output classes", hp.blank_id, hp.output_dim);
  if (hp.sample_rate != 16000)
    return load_fail("granite5_ctc: frontend sample_rate %d is not supported (only 16000)", hp.sample_rate);
  return 0;
}

}  // namespace

constexpr ArchOps kGranite5CtcOps = make_ops();

bool Granite5CtcHParams::subsamples_at(int32_t block) const {
  return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

int load_hparams(const gguf_context *g, Granite5CtcHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (int st = gguf_optional_string(g, "stt.variant", kOwner, "", hp.variant)) return st;
  const std::string e = "stt.granite5_ctc.encoder.";
  const std::pair<const char *, int32_t *> encoder[] = {
      {"n_layers", &hp.n_layers},
      {"hidden", &hp.hidden},
      {"n_heads", &hp.n_heads},
      {"head_dim", &hp.head_dim},
      {"intermediate", &hp.intermediate},
      {"input_dim", &hp.input_dim},
      {"output_dim", &hp.output_dim},
      {"conv_kernel_size", &hp.conv_kernel_size},
      {"conv_expansion", &hp.conv_expansion},
      {"context_size", &hp.context_size},
      {"max_pos_emb", &hp.max_pos_emb},
      {"self_cond_layer", &hp.self_cond_layer},
  };
  for (const auto &[key, out] : encoder)
    if (int st = gguf_require_u32(g, (e + key).c_str(), kOwner, *out)) return st;
  hp.subsample_layers.clear();
  if (gguf_read_i32_array(g, (e + "subsample_layers").c_str(), hp.subsample_layers) == kGgufWrongType)
    return load_fail("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
  std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
  for (int32_t entry : hp.subsample_layers)
    if (entry < 0 || entry >= hp.n_layers)
      return load_fail("granite5_ctc: subsample_layers entry %d out of range [0, %d)", entry, hp.n_layers);
  if (int st = gguf_require_u32(g, "stt.granite5_ctc.blank_id", kOwner, hp.blank_id)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.type", kOwner, hp.frontend_type)) return st;
  const std::pair<const char *, int32_t *> frontend[] = {
      {"stt.frontend.sample_rate", &hp.sample_rate},           {"stt.frontend.num_mels", &hp.num_mels},
      {"stt.frontend.n_fft", &hp.n_fft},                       {"stt.frontend.win_length", &hp.win_length},
      {"stt.frontend.hop_length", &hp.hop_length},             {"stt.frontend.delta_win_length", &hp.delta_win_length},
      {"stt.frontend.stack_factor", &hp.stack_factor},
  };
  for (const auto &[key, out] : frontend)
    if (int st = gguf_require_u32(g, key, kOwner, *out)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.window", kOwner, hp.window)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", kOwner, hp.normalize)) return st;
  if (int st = gguf_optional_string(g, "stt.frontend.pad_mode", kOwner, "reflect", hp.pad_mode)) return st;
  if (int st = gguf_optional_string(g, "stt.frontend.mel_norm", kOwner, "htk", hp.mel_norm)) return st;
  if (int st = gguf_require_f32(g, "stt.frontend.dither", kOwner, hp.dither)) return st;
  if (int st = gguf_require_f32(g, "stt.frontend.logmel_floor_db", kOwner, hp.logmel_floor_db)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.deltas", kOwner, true, hp.deltas)) return st;

  if (hp.normalize != "per_utterance")
    return load_fail("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                     hp.normalize.c_str());
  if (hp.window != "hann_periodic")
    return load_fail("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
  if (hp.mel_norm != "htk")
    return load_fail("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
  if (hp.stack_factor != 2)
    return load_fail("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
  if (hp.delta_win_length != 3)
    return load_fail("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                     "win_length=3 special case)",
                     hp.delta_win_length);
  const int delta_factor = hp.deltas ? 2 : 1;
  const int64_t produced = static_cast<int64_t>(hp.num_mels) * delta_factor * 2;
  if (produced != hp.input_dim)
    return load_fail("granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but "
                     "encoder.input_dim is %d",
                     static_cast<long long>(produced), hp.num_mels, delta_factor, 2, hp.input_dim);
  if (hp.conv_kernel_size % 2 == 0)
    return load_fail("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                     hp.conv_kernel_size);
  if (hp.context_size <= 0) return load_fail("granite5_ctc: context_size must be positive, got %d", hp.context_size);
  if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
    return load_fail("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
  return check_sizes(hp);
}

int load_tensors(ggml_context *ctx, const Granite5CtcHParams &hp, Granite5CtcWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> &vec = enc_dec::kF32Types;
  const std::vector<ggml_type> &mat = enc_dec::kMatrixTypes;
  const int64_t D = hp.hidden, A = hp.att_dim(), C = hp.conv_dim(), F = hp.intermediate, V = hp.output_dim,
                K = hp.conv_kernel_size, H = hp.head_dim, P = 2 * static_cast<int64_t>(hp.max_pos_emb) + 1;
  enc_dec::TensorBinder bind{ctx, kOwner};
  bind(w.input_linear_w, "enc.input_linear.weight", mat, {hp.input_dim, D});
  bind(w.input_linear_b, "enc.input_linear.bias", vec, {D});
  bind(w.ctc_proj_w, "enc.ctc_proj.weight", mat, {D, V});
  bind(w.ctc_proj_b, "enc.ctc_proj.bias", vec, {V});
  bind(w.ctc_bypass_w, "enc.ctc_bypass.weight", mat, {V, D});
  bind(w.ctc_bypass_b, "enc.ctc_bypass.bias", vec, {D});
  // Grown block by block, so that a layer count the file's tensors do not back fails
  // at its first missing tensor instead of allocating for it.
  w.blocks.clear();
  for (int32_t i = 0; i < hp.n_layers && bind.ok; ++i) {
    Granite5CtcBlockWeights &b = w.blocks.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto feed_forward = [&](const char *n, ggml_tensor *&nw, ggml_tensor *&nb, ggml_tensor *&w1, ggml_tensor *&b1,
                            ggml_tensor *&w2, ggml_tensor *&b2) {
      bind(nw, p + "norm_" + n + ".weight", vec, {D});
      bind(nb, p + "norm_" + n + ".bias", vec, {D});
      bind(w1, p + n + ".linear1.weight", mat, {D, F});
      bind(b1, p + n + ".linear1.bias", vec, {F});
      bind(w2, p + n + ".linear2.weight", mat, {F, D});
      bind(b2, p + n + ".linear2.bias", vec, {D});
    };
    feed_forward("ff1", b.norm_ff1_w, b.norm_ff1_b, b.ff1_linear1_w, b.ff1_linear1_b, b.ff1_linear2_w,
                 b.ff1_linear2_b);
    bind(b.norm_attn_w, p + "norm_attn.weight", vec, {D});
    bind(b.norm_attn_b, p + "norm_attn.bias", vec, {D});
    bind(b.attn_q_w, p + "attn.q.weight", mat, {D, A});
    bind(b.attn_kv_w, p + "attn.kv.weight", mat, {D, 2 * A});
    bind(b.attn_out_w, p + "attn.out.weight", mat, {A, D});
    bind(b.attn_out_b, p + "attn.out.bias", vec, {D});
    bind(b.attn_rel_pos_w, p + "attn.rel_pos_emb.weight", mat, {H, P});
    bind(b.norm_conv_w, p + "norm_conv.weight", vec, {D});
    bind(b.norm_conv_b, p + "norm_conv.bias", vec, {D});
    bind(b.pointwise1_w, p + "conv.pointwise1.weight", mat, {D, 2 * C});
    bind(b.pointwise1_b, p + "conv.pointwise1.bias", vec, {2 * C});
    bind(b.depthwise_w, p + "conv.depthwise.weight", enc_dec::kF32F16Types, {K, 1, C});
    bind(b.bn_w, p + "conv.bn.weight", vec, {C});
    bind(b.bn_b, p + "conv.bn.bias", vec, {C});
    bind(b.bn_running_mean, p + "conv.bn.running_mean", vec, {C});
    bind(b.bn_running_var, p + "conv.bn.running_var", vec, {C});
    bind(b.pointwise2_w, p + "conv.pointwise2.weight", mat, {C, D});
    bind(b.pointwise2_b, p + "conv.pointwise2.bias", vec, {D});
    feed_forward("ff2", b.norm_ff2_w, b.norm_ff2_b, b.ff2_linear1_w, b.ff2_linear1_b, b.ff2_linear2_w,
                 b.ff2_linear2_b);
    bind(b.norm_out_w, p + "norm_out.weight", vec, {D});
    bind(b.norm_out_b, p + "norm_out.bias", vec, {D});
  }
  bind(w.mel_filterbank, "frontend.mel_filterbank", vec, {hp.n_fft / 2 + 1, hp.num_mels});
  bind(w.window, "frontend.window", vec, {hp.win_length});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

void set_model_defaults(sonaro_model &m) {
  m.features |= 1ull << 3;
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
}

Granite5CtcModel::~Granite5CtcModel() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  load_common::free_weight_storage(storage);
  free_buffer_contained(bn_buffer);
  bn_buffer = nullptr;
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  bn_ctx = nullptr;
  plan.clear();
  frontend.reset();
}

Granite5CtcSession::~Granite5CtcSession() = default;

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new Granite5CtcModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kGranite5CtcOps;
  m->variant = file.variant.empty() ? kDefaultVariant : file.variant;
  m->backend_name.clear();
  set_model_defaults(*m);
  m->caps.n_languages = 0;
  m->caps.languages = nullptr;
  gguf_context *g = file.gguf;
  if (int st = read_capability_flags(g, &m->caps)) return static_cast<sonaro_status>(st);
  if (int st = read_model_languages(g, m)) return static_cast<sonaro_status>(st);
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  Granite5CtcHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // Labels past the vocabulary would vanish from the text without a word.
  if (static_cast<int64_t>(m->tok.pieces.size()) != hp.output_dim)
    return static_cast<sonaro_status>(load_fail("granite5_ctc: %d output classes but the tokenizer has %d pieces",
                                                hp.output_dim, static_cast<int>(m->tok.pieces.size())));

  MelFrontendConfig fc = enc_dec::granite_mel_config(hp);
  // The sizes first, so that the tables are read only for a usable geometry.
  if (const std::string problem = check_mel_frontend_config(fc); !problem.empty())
    return static_cast<sonaro_status>(load_fail("granite5_ctc: %s", problem.c_str()));
  const size_t n_bank = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
  if (load_common::read_f32_tensor(g, file, "frontend.mel_filterbank", n_bank, kOwner, fc.mel_filterbank) !=
          load_common::kReadF32Ok ||
      load_common::read_f32_tensor(g, file, "frontend.window", static_cast<size_t>(hp.win_length), kOwner,
                                   fc.window_samples) != load_common::kReadF32Ok)
    return SONARO_ERR_GGUF_LOAD;
  if (int st = build_mel_frontend(fc, kOwner, m->frontend)) return static_cast<sonaro_status>(st);

  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (int st = load_tensors(m->weight_ctx, hp, m->weights)) return static_cast<sonaro_status>(st);
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan))
    return static_cast<sonaro_status>(st);
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  if (int st = load_common::load_model_weights(file.gguf, m->weight_ctx, m->plan, file, &params, kOwner, m->storage))
    return static_cast<sonaro_status>(st);
  std::vector<enc_dec::BatchNormFold> norms;
  for (Granite5CtcBlockWeights &b : m->weights.blocks)
    norms.push_back({b.bn_w, b.bn_b, b.bn_running_mean, b.bn_running_var, &b.bn_scale, &b.bn_shift});
  if (int st = enc_dec::fold_batch_norms(norms, hp.conv_dim(), m->plan.backends.back(), kOwner, m->bn_ctx,
                                         m->bn_buffer))
    return static_cast<sonaro_status>(st);
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  if (model == nullptr || model->arch != &kGranite5CtcOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new Granite5CtcSession;
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::granite5_ctc
