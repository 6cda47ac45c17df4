// Loading of sortformer diarizers: the keys, the encoder configuration, the encoder
// and head tensors (stand-alone or under a prefix inside another file), the folded
// batch norm and the log-mel front-end.

#include <cstdint>
#include <string>

#include "arch/sortformer/model.h"
#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"
#include "loader/model_file.h"

namespace sonaro::sortformer {

namespace {

// Turns a GGUF file into a ready SortformerModel, or fills just a DiarizerRecord from tensors
// stored under a prefix. read_hparams reads and checks the keys, fill_encoder_config translates
// them for the shared parakeet encoder code, and the binders then point the record's slots at
// tensors of the ggml context. load adds the mel front-end, the device plan, the weight data and
// the folded batch norm, in that order, because each step uses what earlier ones produced. Steps
// report failure with a nonzero status, which is passed straight up.
constexpr int kErr = SONARO_ERR_GGUF_LOAD;
using enc_dec::load_fail;

// Returns 0 when the key is found, otherwise the result of load_fail. An absent key and one of the
// wrong type get different messages; the two readers below follow the same contract.
int read_i32_kv(const gguf_context *g, const char *key, int32_t &out) {
  const int r = gguf_try_i32(g, key, out);
  if (r == kGgufFound) return 0;
  if (r == kGgufAbsent) return load_fail("sortformer: missing KV %s", key);
  return load_fail("sortformer: KV %s is not an integer", key);
}

int read_f32_kv(const gguf_context *g, const char *key, float &out) {
  const int r = gguf_try_f32(g, key, out);
  if (r == kGgufFound) return 0;
  if (r == kGgufAbsent) return load_fail("sortformer: missing KV %s", key);
  return load_fail("sortformer: KV %s is not a float", key);
}

int read_string_kv(const gguf_context *g, const char *key, std::string &out) {
  const int r = gguf_try_string(g, key, out);
  if (r == kGgufFound) return 0;
  if (r == kGgufAbsent) return load_fail("sortformer: missing KV %s", key);
  return load_fail("sortformer: KV %s is not a string", key);
}

// The frequency bins left after three stride-2 stages of the symmetric subsampling.
int64_t subsampled_bins(int64_t mels) { return ((mels - 1) / 2 / 2) / 2 + 1; }

// The head's tensors are named and sized by this model's own messages: a missing one,
// or extents other than the wanted ones (a 1-D want compares ne0 only), before the
// shared binder checks their types.
struct HeadBinder {
  // Does the type check and the slot assignment once presence and extents have passed.
  enc_dec::TensorBinder inner;
  // Stays false after the first failure, which turns later calls into no-ops. Callers can
  // therefore bind a whole list, test once at the end and get only the first problem logged.
  bool ok = true;
  void operator()(ggml_tensor *&slot, const std::string &name, const std::vector<ggml_type> &types,
                  const std::vector<int64_t> &ne) {
    if (!ok) return;
    const ggml_tensor *t = ggml_get_tensor(inner.ctx, name.c_str());
    if (t == nullptr) {
      engine_log(SONARO_LOG_ERROR, "sortformer: missing tensor %s", name.c_str());
      ok = false;
      return;
    }
    // -1 marks a want without a second extent, so {D} compares ne[0] alone while {E, D} compares
    // both.
    const long long w0 = ne[0], w1 = ne.size() > 1 ? ne[1] : -1;
    if (t->ne[0] != w0 || (w1 >= 0 && t->ne[1] != w1)) {
      engine_log(SONARO_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                 name.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), w0, w1);
      ok = false;
      return;
    }
    inner(slot, name, types, ne);
    // Carries a failure of the shared binder over, so that it stops later bindings too.
    ok = inner.ok;
  }
};

// Every encoder tensor must be present; the first one missing, in file-description
// order (pre-encoder, then per layer its weights and norms, then its biases), is named.
bool conformer_tensors_present(ggml_context *ctx, const std::string &prefix, int32_t n_layers) {
  // Only the tensors outside the layers are collected here; the names of a layer are built when
  // its turn comes.
  std::vector<std::string> names;
  for (const char *c : {"0", "2", "3", "5", "6"}) {
    names.push_back(std::string("enc.pre_encode.conv.") + c + ".weight");
    names.push_back(std::string("enc.pre_encode.conv.") + c + ".bias");
  }
  names.push_back("enc.pre_encode.out.weight");
  names.push_back("enc.pre_encode.out.bias");
  static const char *const kWeights[] = {
      "norm_ff1.weight", "norm_ff1.bias", "ff1.linear1.weight", "ff1.linear2.weight", "norm_attn.weight",
      "norm_attn.bias", "attn.linear_q.weight", "attn.linear_k.weight", "attn.linear_v.weight",
      "attn.linear_out.weight", "attn.linear_pos.weight", "attn.pos_bias_u", "attn.pos_bias_v", "norm_conv.weight",
      "norm_conv.bias", "conv.pointwise1.weight", "conv.depthwise.weight", "conv.pointwise2.weight",
      "conv.bn.weight", "conv.bn.bias", "conv.bn.running_mean", "conv.bn.running_var", "norm_ff2.weight",
      "norm_ff2.bias", "ff2.linear1.weight", "ff2.linear2.weight", "norm_out.weight", "norm_out.bias"};
  // Biases are mandatory as well, in line with use_bias = true in fill_encoder_config.
  static const char *const kBiases[] = {"ff1.linear1.bias",    "ff1.linear2.bias",     "attn.linear_q.bias",
                                        "attn.linear_k.bias",  "attn.linear_v.bias",   "attn.linear_out.bias",
                                        "conv.pointwise1.bias", "conv.depthwise.bias", "conv.pointwise2.bias",
                                        "ff2.linear1.bias",    "ff2.linear2.bias"};
  // Looks up and reports the name with its prefix, so the message shows the tensor as the file
  // would have to spell it.
  auto present = [&](const std::string &n) {
    const std::string full = prefix + n;
    if (ggml_get_tensor(ctx, full.c_str()) != nullptr) return true;
    engine_log(SONARO_LOG_ERROR, "sortformer: missing conformer tensor %s", full.c_str());
    return false;
  };
  for (const std::string &n : names)
    if (!present(n)) return false;
  // Layer by layer, so that a layer count far beyond the file's tensors stops at the
  // first layer it lacks instead of listing names for every layer it claims.
  for (int32_t i = 0; i < n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    for (const char *n : kWeights)
      if (!present(p + n)) return false;
    for (const char *n : kBiases)
      if (!present(p + n)) return false;
  }
  return true;
}

}  // namespace

// Fills hp key by key and stops at the first one that fails, leaving the later fields as they
// were. Range checks come after all reads, so they can compare fields with each other.
int read_hparams(const gguf_context *g, SortformerHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string s = "stt.sortformer.", e = "stt.sortformer.encoder.", t = "stt.sortformer.transformer.",
                    f = "stt.frontend.", st = "stt.sortformer.stream.";
  // Pairs a key with the field it fills, so the tables below set the order in which missing keys
  // are reported.
  struct I32Key {
    std::string key;
    int32_t *field;
  };
  const I32Key before_conv[] = {{s + "max_speakers", &hp.max_speakers},
                                {s + "frame_hop", &hp.frame_hop},
                                {e + "n_layers", &hp.n_layers},
                                {e + "d_model", &hp.d_model},
                                {e + "n_heads", &hp.n_heads},
                                {e + "d_ff", &hp.d_ff},
                                {e + "conv_kernel", &hp.conv_kernel},
                                {e + "subsampling_factor", &hp.subsampling_factor},
                                {e + "subsampling_channels", &hp.subsampling_channels},
                                {e + "feat_in", &hp.feat_in},
                                {e + "pos_emb_max_len", &hp.pos_emb_max_len}};
  for (const I32Key &k : before_conv)
    if (int r = read_i32_kv(g, k.key.c_str(), *k.field)) return r;
  if (int r = read_string_kv(g, (e + "conv_norm_type").c_str(), hp.conv_norm_type)) return r;
  const I32Key transformer[] = {{t + "n_layers", &hp.tf_n_layers},
                                {t + "d_model", &hp.tf_d_model},
                                {t + "n_heads", &hp.tf_n_heads},
                                {t + "d_ff", &hp.tf_d_ff}};
  for (const I32Key &k : transformer)
    if (int r = read_i32_kv(g, k.key.c_str(), *k.field)) return r;
  if (int r = read_string_kv(g, (t + "activation").c_str(), hp.tf_activation)) return r;
  // The one optional key: when absent it counts as false, which is the supported layout.
  if (gguf_optional_bool(g, (t + "pre_ln").c_str(), kOwner, false, hp.tf_pre_ln) != 0) return kErr;
  const I32Key frontend[] = {{f + "num_mels", &hp.num_mels},
                             {f + "sample_rate", &hp.sample_rate},
                             {f + "n_fft", &hp.n_fft},
                             {f + "win_length", &hp.win_length},
                             {f + "hop_length", &hp.hop_length}};
  for (const I32Key &k : frontend)
    if (int r = read_i32_kv(g, k.key.c_str(), *k.field)) return r;
  if (int r = read_string_kv(g, (f + "window").c_str(), hp.window)) return r;
  if (int r = read_string_kv(g, (f + "normalize").c_str(), hp.normalize)) return r;
  if (int r = read_f32_kv(g, (f + "dither").c_str(), hp.dither)) return r;
  if (int r = read_f32_kv(g, (f + "pre_emphasis").c_str(), hp.pre_emphasis)) return r;
  const I32Key stream[] = {{st + "chunk_len", &hp.chunk_len},
                           {st + "spkcache_len", &hp.spkcache_len},
                           {st + "fifo_len", &hp.fifo_len},
                           {st + "spkcache_update_period", &hp.spkcache_update_period}};
  for (const I32Key &k : stream)
    if (int r = read_i32_kv(g, k.key.c_str(), *k.field)) return r;

  // The zero test has to come first, as the remainder by zero is undefined and the positivity
  // checks only follow further down.
  if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0)
    return load_fail("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
  // build_transformer_block normalizes after each residual sum, so weights trained for the other
  // order would load but compute something else.
  if (hp.tf_pre_ln) return load_fail("sortformer: pre_ln=true transformer not supported (post-LN only)");
  // Sizes the graphs and tensors are made from.
  const int32_t sizes[] = {hp.max_speakers, hp.n_layers,   hp.d_model,  hp.n_heads,   hp.d_ff,
                           hp.conv_kernel,  hp.subsampling_channels,     hp.tf_n_layers, hp.tf_d_model,
                           hp.tf_n_heads,   hp.tf_d_ff,    hp.num_mels, hp.n_fft,     hp.win_length,
                           hp.hop_length};
  // Runs before the n_heads remainder below, which relies on a nonzero divisor. The message gives
  // the value found, not the key.
  for (int32_t v : sizes)
    if (v <= 0)
      return load_fail("sortformer: layer counts, widths, heads, speakers and front-end sizes must be positive "
                       "(found %d)",
                       v);
  if (hp.frame_hop <= 0 || hp.sample_rate <= 0)
    return load_fail("sortformer: frame_hop (%d) and sample_rate (%d) must be positive", hp.frame_hop,
                     hp.sample_rate);
  if (hp.d_model % hp.n_heads != 0)
    return load_fail("sortformer: d_model %d not divisible by n_heads %d", hp.d_model, hp.n_heads);
  // subsampled_bins and the pre-encoder layout assume three stride-2 stages, and 2 * 2 * 2 = 8.
  if (hp.subsampling_factor != 8)
    return load_fail("sortformer: subsampling_factor %d is not supported (only 8)", hp.subsampling_factor);
  // For multiples of 8 the count from subsampled_bins is exactly num_mels / 8.
  if (hp.num_mels % 8 != 0) return load_fail("sortformer: num_mels %d is not a multiple of 8", hp.num_mels);
  // An odd kernel has a centre frame with equal reach to both sides, for example 4 and 4 for a
  // kernel of 9.
  if (hp.conv_kernel % 2 == 0) return load_fail("sortformer: conv_kernel %d must be odd", hp.conv_kernel);
  return 0;
}

// Combines values from the file with settings that are fixed for this architecture. Both
// load_with_prefix and frontend_config go through it, so the encoder and the mel features are
// described by the same numbers.
void fill_encoder_config(const SortformerHParams &hp, parakeet::ParakeetHParams &enc) {
  // Starts from defaults, so nothing from an earlier use of `enc` survives in fields not set
  // below.
  enc = parakeet::ParakeetHParams{};
  enc.enc_n_layers = hp.n_layers;
  enc.enc_d_model = hp.d_model;
  enc.enc_n_heads = hp.n_heads;
  enc.enc_d_ff = hp.d_ff;
  enc.conv_kernel = hp.conv_kernel;
  enc.subsampling_factor = hp.subsampling_factor;
  enc.subsampling_channels = hp.subsampling_channels;
  enc.pos_emb_max_len = hp.pos_emb_max_len;
  enc.use_bias = true;
  enc.xscaling = true;
  enc.att_context_left = -1;
  enc.att_context_right = -1;
  enc.att_context_style = parakeet::kStyleRegular;
  enc.conv_context_left = -1;
  enc.conv_context_right = -1;
  // Fixed and not derived from the conv_norm_type string; the tensor check demands the conv.bn
  // tensors, and load folds them afterwards.
  enc.conv_norm_type = 0;
  enc.num_mels = hp.num_mels;
  enc.sample_rate = hp.sample_rate;
  enc.n_fft = hp.n_fft;
  enc.win_length = hp.win_length;
  enc.hop_length = hp.hop_length;
  enc.normalize = hp.normalize;
  enc.dither = hp.dither;
  enc.pre_emphasis = hp.pre_emphasis;
  enc.f_min = 0.0f;
  // The upper band edge is a constant in Hz and does not follow sample_rate.
  enc.f_max = 8000.0f;
  enc.pad_mode = "constant";
}

// Goes through a temporary encoder configuration to reuse mel_config, then overrides fields of its
// result. The overrides must stay after that call, or they would be replaced by what it returns.
MelFrontendConfig frontend_config(const SortformerHParams &hp) {
  parakeet::ParakeetHParams enc;
  fill_encoder_config(hp, enc);
  MelFrontendConfig fc = enc_dec::mel_config(enc);  // band 0 to 8000 Hz, pad_mode "constant"
  // Set whatever window name the file holds in hp.window.
  fc.window = "hann_symmetric";
  fc.normalize = hp.normalize;
  fc.global_log_mel_max = 1.5f;
  fc.log_floor = 0.0f;
  fc.top_db = 0.0f;
  fc.ceil_frame_count = true;
  return fc;
}

// Binds the projection, the transformer layers and the output layers. The slots only point at
// tensors of `ctx`, which therefore has to outlive `h`.
int bind_head_tensors(ggml_context *ctx, const SortformerHParams &hp, const std::string &prefix,
                      SortformerHeadWeights &h) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t E = hp.d_model, D = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
  const auto &kF32 = enc_dec::kF32Types;
  const auto &kMat = enc_dec::kMatrixTypes;
  HeadBinder bind{enc_dec::TensorBinder{ctx, kOwner}};
  // Extents are in ggml order, input width first: E = 512 and D = 192 want a weight of [512, 192]
  // and a bias of [192], as ggml_mul_mat in the head's graph needs.
  bind(h.proj_w, prefix + "diar.encoder_proj.weight", kMat, {E, D});
  bind(h.proj_b, prefix + "diar.encoder_proj.bias", kF32, {D});
  // Binding into a record that was filled before must replace its layers, not append to them.
  h.blocks.clear();
  // Testing bind.ok here ends the loop at the first bad layer, so a huge tf_n_layers cannot grow
  // the vector far beyond the tensors present.
  for (int32_t i = 0; i < hp.tf_n_layers && bind.ok; ++i) {
    // The reference holds until the next emplace_back, which may move the blocks; it is used only
    // within this pass.
    TransformerBlockWeights &b = h.blocks.emplace_back();
    const std::string p = prefix + "tf.blocks." + std::to_string(i) + ".";
    bind(b.norm1_w, p + "norm_1.weight", kF32, {D});
    bind(b.norm1_b, p + "norm_1.bias", kF32, {D});
    bind(b.q_w, p + "attn.q.weight", kMat, {D, D});
    bind(b.q_b, p + "attn.q.bias", kF32, {D});
    bind(b.k_w, p + "attn.k.weight", kMat, {D, D});
    bind(b.k_b, p + "attn.k.bias", kF32, {D});
    bind(b.v_w, p + "attn.v.weight", kMat, {D, D});
    bind(b.v_b, p + "attn.v.bias", kF32, {D});
    bind(b.out_w, p + "attn.out.weight", kMat, {D, D});
    bind(b.out_b, p + "attn.out.bias", kF32, {D});
    bind(b.norm2_w, p + "norm_2.weight", kF32, {D});
    bind(b.norm2_b, p + "norm_2.bias", kF32, {D});
    bind(b.ff_in_w, p + "ff.in.weight", kMat, {D, F});
    bind(b.ff_in_b, p + "ff.in.bias", kF32, {F});
    bind(b.ff_out_w, p + "ff.out.weight", kMat, {F, D});
    bind(b.ff_out_b, p + "ff.out.bias", kF32, {D});
  }
  // After a failed layer these calls return at once, and the result below is kErr.
  bind(h.fc1_w, prefix + "diar.fc1.weight", kMat, {D, D});
  bind(h.fc1_b, prefix + "diar.fc1.bias", kF32, {D});
  bind(h.single_w, prefix + "diar.single_spk_head.weight", kMat, {D, S});
  bind(h.single_b, prefix + "diar.single_spk_head.bias", kF32, {S});
  bind(h.spk_w, prefix + "diar.spk_head.weight", kMat, {2 * D, S});
  bind(h.spk_b, prefix + "diar.spk_head.bias", kF32, {S});
  return bind.ok ? 0 : kErr;
}

// Fills hp, enc, the encoder weights and the head of `d`. The prefix applies to tensor names only:
// the keys are read under their fixed names even when the diarizer sits inside another file.
int load_with_prefix(const gguf_context *g, ggml_context *ctx, const std::string &prefix, DiarizerRecord &d) {
  if (g == nullptr || ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (int st = read_hparams(g, d.hp)) return st;
  fill_encoder_config(d.hp, d.enc);
  const SortformerHParams &hp = d.hp;
  enc_dec::EncoderDims dims{hp.d_model,     hp.n_heads,  hp.d_ff,
                            hp.conv_kernel, hp.subsampling_channels, hp.num_mels,
                            hp.subsampling_factor, hp.n_layers};
  // For 128 mels the halvings go 127, 63, 31, 15, and adding 1 gives 16 bins; 80 mels give 10.
  dims.freq_bins = subsampled_bins(hp.num_mels);
  dims.prefix = prefix;
  // Comes before binding so that a missing tensor is reported by the sortformer message and in its
  // order.
  if (!conformer_tensors_present(ctx, prefix, hp.n_layers)) return kErr;
  enc_dec::TensorBinder bind{ctx, kOwner};
  enc_dec::bind_encoder_blocks(bind, dims, d.weights.pre, d.weights.blocks);
  if (!bind.ok) return kErr;
  return bind_head_tensors(ctx, hp, prefix, d.head);
}

// Also runs on a model whose load stopped halfway, hence the null checks. The batch norm buffer
// and the weight storage were made with the plan's backends, so the plan is cleared only after
// them.
SortformerModel::~SortformerModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  free_buffer_contained(bn_buffer);
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  load_common::free_weight_storage(storage);
  plan.clear();
  frontend.reset();
}

// Builds a stand-alone diarizer. On failure *out still points at the partly filled model, whose
// destructor releases whatever had been created by then.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new SortformerModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kSortformerOps;
  m->roles = SONARO_ROLE_DIARIZE;
  m->variant = file.variant.empty() ? kDefaultVariant : file.variant;
  m->features |= 1ull << 3;
  gguf_context *g = file.gguf;
  // Needed ahead of the weights because the front-end is built from these values. load_with_prefix
  // reads the same keys again, as it also has to work on its own.
  if (int st = read_hparams(g, m->diar.hp)) return static_cast<sonaro_status>(st);
  fill_encoder_config(m->diar.hp, m->diar.enc);
  if (int st = build_mel_frontend(frontend_config(m->diar.hp), kOwner, m->frontend))
    return static_cast<sonaro_status>(st);
  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Only binds slots to tensor descriptions; the empty prefix means the names stand in the file as
  // they are. The data arrives with load_model_weights.
  if (int st = load_with_prefix(g, m->weight_ctx, "", m->diar)) return static_cast<sonaro_status>(st);
  // Has to precede the weight load, which takes the plan to place the tensors.
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan))
    return static_cast<sonaro_status>(st);
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  if (int st = load_common::load_model_weights(g, m->weight_ctx, m->plan, file, &params, kOwner, m->storage))
    return static_cast<sonaro_status>(st);
  // Works on weight values, so it can only follow load_model_weights. The tensors it creates live
  // in bn_ctx and bn_buffer, which the model owns and its destructor frees.
  if (int st = enc_dec::fuse_batch_norm(m->diar.weights.blocks, m->diar.hp.d_model, m->plan.backends.back(), kOwner,
                                        m->bn_ctx, m->bn_buffer))
    return static_cast<sonaro_status>(st);
  // Set only on success; covers the whole function, from reading the keys to folding the batch
  // norm.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::sortformer
