/*
 * Turns an opened GGUF file into a ready model, and a ready model into sessions. Loading runs in a
 * fixed order: the common opening step, languages and tokenizer, hyperparameters, front end, then
 * weights, because the last two are shaped by the hyperparameters. Those are checked against each
 * other as they are read, so that the tensor shapes, the feature code and the decoder can use them
 * without testing again. A step that fails returns its status at once and leaves the partly built
 * model with the caller. The address of the descriptor built here also serves as the mark by which
 * a model is recognised when a session is opened.
 */
#include "arch/granite5_ctc/model.h"

#include <algorithm>
#include <utility>

#include "blocks/enc_dec_load.h"
#include "blocks/granite_load.h"
#include "core/log.h"
#include "core/session_params.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"

namespace sonaro::granite5_ctc {

namespace {

constexpr const char *kOwner = "granite5_ctc";
constexpr const char *kDefaultVariant = "granite-speech-5.0-470m-turboctc";

using enc_dec::load_fail;

constexpr ArchOps make_ops() {
  // Value-initialised, so a slot that is not assigned below is zero rather than indeterminate.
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
  // Pairs each value with its key name, so that one loop can report which size was wrong.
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
  // Frames within one attention block are at most context_size - 1 apart, and the position table
  // reaches max_pos_emb in either direction. A max_pos_emb of 512 therefore allows a context of up
  // to 513. The sum is taken in 64 bits so that the + 1 cannot overflow.
  if (static_cast<int64_t>(hp.context_size) > static_cast<int64_t>(hp.max_pos_emb) + 1)
    return load_fail("granite5_ctc: context_size %d needs relative positions beyond max_pos_emb %d (at most %d)",
                     hp.context_size, hp.max_pos_emb, hp.max_pos_emb + 1);
  // ctc_greedy compares the blank with the best class index. A blank beyond the classes would
  // never match, and every blank run would come out as a token.
  if (hp.blank_id >= hp.output_dim)
    return load_fail("granite5_ctc: blank_id %d is outside the %d output classes", hp.blank_id, hp.output_dim);
  return enc_dec::check_sample_rate(kOwner, hp);
}

}  // namespace

// The extern declaration in model.h gives this constant external linkage; a constexpr variable
// without one would be private to this file. There has to be a single object, since init_context
// compares its address.
constexpr ArchOps kGranite5CtcOps = make_ops();

// The binary search needs an ascending list, which load_hparams ensures by sorting. Code that
// fills subsample_layers another way has to sort it too.
bool Granite5CtcHParams::subsamples_at(int32_t block) const {
  return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

// Returns at the first key that is missing, mistyped or out of range. By then hp may be partly
// filled, so it is usable only after a return of 0.
int load_hparams(const gguf_context *g, Granite5CtcHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (int st = gguf_optional_string(g, "stt.variant", kOwner, "", hp.variant)) return st;
  const std::string e = "stt.granite5_ctc.encoder.";
  // Maps each required encoder key to the field it fills; a new integer key needs only a row here
  // and its field in the record.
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
  // Cleared first so that entries from an earlier use of hp cannot survive. Only a wrong type is
  // refused here; an empty list is valid and means that no block subsamples.
  hp.subsample_layers.clear();
  if (gguf_read_i32_array(g, (e + "subsample_layers").c_str(), hp.subsample_layers) == kGgufWrongType)
    return load_fail("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
  // Sorted for the binary search in subsamples_at. The range check after it relies on n_layers,
  // which the table above has already read.
  std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
  for (int32_t entry : hp.subsample_layers)
    if (entry < 0 || entry >= hp.n_layers)
      return load_fail("granite5_ctc: subsample_layers entry %d out of range [0, %d)", entry, hp.n_layers);
  if (int st = gguf_require_u32(g, "stt.granite5_ctc.blank_id", kOwner, hp.blank_id)) return st;
  if (int st = granite_load::read_frontend_keys(g, kOwner, hp)) return st;
  if (int st = gguf_require_u32(g, "stt.frontend.delta_win_length", kOwner, hp.delta_win_length)) return st;
  if (int st = gguf_require_u32(g, "stt.frontend.stack_factor", kOwner, hp.stack_factor)) return st;
  if (int st = gguf_require_f32(g, "stt.frontend.dither", kOwner, hp.dither)) return st;
  if (int st = gguf_require_f32(g, "stt.frontend.logmel_floor_db", kOwner, hp.logmel_floor_db)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.deltas", kOwner, true, hp.deltas)) return st;

  if (int st = granite_load::check_normalize(kOwner, hp)) return st;
  if (hp.window != "hann_periodic")
    return load_fail("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
  if (int st = granite_load::check_mel_norm(kOwner, hp)) return st;
  // The feature code would take other factors, but the width check below counts on exactly two
  // frames a row.
  if (hp.stack_factor != 2)
    return load_fail("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
  if (hp.delta_win_length != 3)
    return load_fail("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                     "win_length=3 special case)",
                     hp.delta_win_length);
  // The width the front end will deliver has to equal what the first linear layer takes: 80 mel
  // bands with deltas and two frames a row give 80 x 2 x 2 = 320, without deltas 160. The product
  // is 64-bit, so large file values cannot wrap into a match.
  const int delta_factor = hp.deltas ? 2 : 1;
  const int64_t produced = static_cast<int64_t>(hp.num_mels) * delta_factor * 2;
  if (produced != hp.input_dim)
    return load_fail("granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but "
                     "encoder.input_dim is %d",
                     static_cast<long long>(produced), hp.num_mels, delta_factor, 2, hp.input_dim);
  // Zero counts as even, so a missing kernel width is refused here as well.
  if (hp.conv_kernel_size % 2 == 0)
    return load_fail("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                     hp.conv_kernel_size);
  if (hp.context_size <= 0) return load_fail("granite5_ctc: context_size must be positive, got %d", hp.context_size);
  // Both ends are allowed: 0 and n_layers itself pass.
  if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
    return load_fail("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
  return check_sizes(hp);
}

// Binds by name, element type and exact shape. Failures gather in bind.ok, which the block loop
// tests on each turn and the last line turns into the status, so w is complete only when 0 is
// returned.
int load_tensors(ggml_context *ctx, const Granite5CtcHParams &hp, Granite5CtcWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> &vec = enc_dec::kF32Types;
  const std::vector<ggml_type> &mat = enc_dec::kMatrixTypes;
  // Shapes below are in ggml order, innermost dimension first, so a linear weight {D, F} takes D
  // values and gives F. P counts the relative distances from -max_pos_emb to max_pos_emb with zero
  // between them: 512 gives 1025.
  const int64_t D = hp.hidden, A = hp.att_dim(), C = hp.conv_dim(), F = hp.intermediate, V = hp.output_dim,
                K = hp.conv_kernel_size, H = hp.head_dim, P = 2 * static_cast<int64_t>(hp.max_pos_emb) + 1;
  enc_dec::TensorBinder bind{ctx, kOwner};
  granite_load::bind_encoder_io(bind, hp.input_dim, D, V, w);
  // Grown block by block, so that a layer count the file's tensors do not back fails
  // at its first missing tensor instead of allocating for it.
  w.blocks.clear();
  for (int32_t i = 0; i < hp.n_layers && bind.ok; ++i) {
    Granite5CtcBlockWeights &b = w.blocks.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // Both feed-forward halves of a block have the same six tensors under different prefixes. The
    // pointers are taken by reference because the lambda fills the block record's own fields.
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
    // Keys and values share one matrix, hence an output of twice the attention width.
    bind(b.attn_kv_w, p + "attn.kv.weight", mat, {D, 2 * A});
    bind(b.attn_out_w, p + "attn.out.weight", mat, {A, D});
    bind(b.attn_out_b, p + "attn.out.bias", vec, {D});
    // One vector of head_dim values per distance; the size has no factor for the number of heads,
    // so the heads share the table.
    bind(b.attn_rel_pos_w, p + "attn.rel_pos_emb.weight", mat, {H, P});
    bind(b.norm_conv_w, p + "norm_conv.weight", vec, {D});
    bind(b.norm_conv_b, p + "norm_conv.bias", vec, {D});
    // Gives 2C values while the depthwise kernel below has C channels: the gated linear unit of a
    // conformer's convolution module halves them in between.
    bind(b.pointwise1_w, p + "conv.pointwise1.weight", mat, {D, 2 * C});
    bind(b.pointwise1_b, p + "conv.pointwise1.bias", vec, {2 * C});
    // One kernel of K taps per channel, each seeing a single input channel, which is why the
    // middle dimension is 1.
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
  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, for example 257 for 512.
  bind(w.mel_filterbank, "frontend.mel_filterbank", vec, {hp.n_fft / 2 + 1, hp.num_mels});
  bind(w.window, "frontend.window", vec, {hp.win_length});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

void set_model_defaults(sonaro_model &m) {
  m.features |= 1ull << 3;
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
}

// The ggml contexts and the buffer are held as raw pointers, which free nothing by themselves. The
// release runs in the destructor's body, while the other members are still alive.
Granite5CtcModel::~Granite5CtcModel() { granite_load::release_model(*this); }

Granite5CtcSession::~Granite5CtcSession() = default;

// Expects a file whose GGUF header is already open, and sets load_us only when every step has
// succeeded.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new Granite5CtcModel;
  *out = m;  // the caller frees it when a step fails
  if (int st = granite_load::open_model(file, kGranite5CtcOps, kDefaultVariant, set_model_defaults, *m))
    return static_cast<sonaro_status>(st);
  gguf_context *g = file.gguf;
  if (int st = read_model_languages(g, m)) return static_cast<sonaro_status>(st);
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  Granite5CtcHParams &hp = m->hparams;
  // The mel configuration and the tensor shapes both come from hp, so it has to be read and
  // checked before either of the next two steps.
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // The class count is the CTC head's own: it is not compared with the tokenizer's
  // vocabulary (a label without a piece decodes to no text).

  if (int st = granite_load::make_frontend(g, file, kOwner, enc_dec::granite_mel_config(hp), true, m->frontend))
    return static_cast<sonaro_status>(st);
  // load_tensors is handed over as a callback, so the binding of names to tensors happens inside
  // the shared weight loader.
  if (int st = granite_load::load_weights(file, params, kOwner, *m, load_tensors, m->weights.blocks))
    return static_cast<sonaro_status>(st);
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // Comparing the descriptor's address refuses a model of another architecture before a session is
  // tied to it.
  if (model == nullptr || model->arch != &kGranite5CtcOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new Granite5CtcSession;
  apply_session_params(*s, model, params, false);
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::granite5_ctc
