/*
 * Turns an opened GGUF file into a ready moonshine model. Control runs through `load`:
 * hyperparameters are read and checked first, then tensor names are bound to weight slots by the
 * shapes those numbers imply, then devices are chosen and the weight bytes loaded. Two steps
 * follow that need the bytes in place: reordering the stem kernels for a CPU and laying joined
 * tensors over neighbouring projection matrices. Steps report failure by a nonzero status, which
 * `load` returns at once, leaving a partly filled model for the destructor to take apart. The
 * optional readers and geometry checks take an owner name, so their messages are not tied to
 * moonshine.
 */
#include "arch/moonshine/model.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <cstdint>
#include <vector>
#include <cmath>
#include <string>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/teardown.h"
#include "gguf/readers.h"

namespace sonaro::moonshine {

namespace {

constexpr const char *kOwner = "moonshine";
const std::string kPrefix = "stt.moonshine.";

using enc_dec::load_fail;

// The result is a temporary, so `key(...).c_str()` holds only until the end of the full
// expression: pass it straight to a reader and don't store the pointer.
std::string key(const char *name) { return kPrefix + name; }

// Element counts of the caches and step inputs, in 64 bits: a cap whose sizes leave
// 32 bits (or the ggml extents the graphs take) is refused.
int check_sizes(const MoonshineHParams &hp) {
  const int64_t cap = hp.max_position_embeddings;
  // `width` is the smallest power of two from 64 up that holds `cap`: 194 positions give 256. A
  // cap just above 2^30 gives 2^31, one more than INT32_MAX, and is refused although the cap
  // itself fits.
  int64_t width = 64;
  while (width < cap) width *= 2;
  // The values one position takes over all decoder layers, for keys or for values alone: 288 wide
  // and 6 layers make 1728.
  const int64_t row = static_cast<int64_t>(hp.dec_d_model) * hp.dec_n_layers;
  if (width > INT32_MAX || cap * row > INT32_MAX)
    return load_fail("moonshine: decoder.max_position_embeddings=%d makes a key/value cache of %lld positions x %lld "
                     "values, beyond 32 bits",
                     hp.max_position_embeddings, static_cast<long long>(width), static_cast<long long>(row));
  return 0;
}

// The order matters: counts are proved positive before they divide, the stem arrays are proved to
// have three entries before they are indexed, and `check_sizes` comes last because it relies on
// positive decoder sizes.
int check_hparams(const MoonshineHParams &hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
    return load_fail("moonshine: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return load_fail("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return load_fail("moonshine: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return load_fail("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  // `load_tensors` uses the encoder's width for the decoder's matrices too, so a differing decoder
  // width would bind against the wrong shapes.
  if (hp.enc_d_model != hp.dec_d_model)
    return load_fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", hp.enc_d_model,
                     hp.dec_d_model);
  if (hp.enc_activation != "gelu")
    return load_fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return load_fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return load_fail("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                     "tensor)");
  if (hp.attention_bias)
    return load_fail("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return load_fail("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])", hp.partial_rotary_factor);
  if (hp.frontend_type != "raw")
    return load_fail("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  if (hp.sample_rate != 16000) return load_fail("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  if (hp.stem_channels.size() != 3 || hp.stem_kernels.size() != 3 || hp.stem_strides.size() != 3)
    return load_fail("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                     hp.stem_channels.size(), hp.stem_kernels.size(), hp.stem_strides.size());
  // The first convolution's output meets a group norm of `enc_d_model` channels and the third
  // feeds the encoder layers, so both must have that width. The middle count is free and is only
  // tested for being at least 1 below.
  if (hp.stem_channels[0] != hp.enc_d_model || hp.stem_channels[2] != hp.enc_d_model)
    return load_fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.stem_channels[0],
                     hp.stem_channels[1], hp.stem_channels[2], hp.enc_d_model);
  if (hp.groupnorm_groups != 1)
    return load_fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_groups);
  // This is the lower bound of the ids; `check_special_ids` tests only the upper one, so both
  // checks are needed.
  if (hp.bos_id < 0 || hp.eos_id < 0 || hp.pad_id < 0 || hp.decoder_start_id < 0)
    return load_fail("moonshine: special token IDs must be set");
  // Beyond the file's own rules: what the graphs and the decoder rely on.
  if (int st = check_special_ids(kOwner, {hp.bos_id, hp.eos_id, hp.pad_id, hp.decoder_start_id}, hp.vocab_size))
    return st;
  for (int i = 0; i < 3; ++i)
    if (hp.stem_kernels[i] < 1 || hp.stem_strides[i] < 1)
      return load_fail("moonshine: conv stem layer %d has kernel size %d and stride %d (both must be at least 1)", i,
                       hp.stem_kernels[i], hp.stem_strides[i]);
  if (hp.stem_channels[1] < 1)
    return load_fail("moonshine: conv stem middle channel count %d must be at least 1", hp.stem_channels[1]);
  // The encoder and decoder may split the same width into different numbers of heads, so each head
  // width is tested. The 0 leaves padding out here; the call after the loop tests it for the
  // decoder's heads alone.
  for (int32_t h : {hp.enc_d_model / hp.enc_n_heads, hp.dec_d_model / hp.dec_n_heads})
    if (int st = check_head_geometry(kOwner, h, hp.partial_rotary_factor, 0)) return st;
  if (int st = check_head_geometry(kOwner, hp.dec_d_model / hp.dec_n_heads, hp.partial_rotary_factor,
                                   hp.pad_head_dim_to_multiple_of))
    return st;
  return check_sizes(hp);
}

}  // namespace

// `out` gets the default before the lookup, so a missing key is no error. A key that is present
// with another type is an error and does not quietly fall back to the default.
int read_optional_f32(const gguf_context *g, const char *owner, const std::string &k, float def, float &out) {
  out = def;
  float v = 0.0f;
  const int found = gguf_try_f32(g, k.c_str(), v);
  if (found == kGgufWrongType) return load_fail("%s: KV %s has wrong type", owner, k.c_str());
  if (found == kGgufFound) out = v;
  return 0;
}

int read_optional_u32(const gguf_context *g, const char *owner, const std::string &k, int32_t def, int32_t &out) {
  out = def;
  uint32_t v = 0;
  const int found = gguf_try_u32(g, k.c_str(), v);
  if (found == kGgufWrongType) return load_fail("%s: KV %s has wrong type", owner, k.c_str());
  if (found == kGgufFound) {
    // A plain cast would turn a value above 0x7fffffff into a negative count; 0x80000000 would
    // become -2147483648.
    if (v > 0x7fffffffu) return load_fail("%s: KV %s value %u does not fit a 32-bit signed integer", owner, k.c_str(), v);
    out = static_cast<int32_t>(v);
  }
  return 0;
}

// The key is required, and its elements may be u32 or i32, both four bytes wide and read as
// int32_t. A u32 above 0x7fffffff therefore comes out negative, and the caller has to test the
// range, as `check_hparams` does for the stem.
int read_u32_array(const gguf_context *g, const char *owner, const std::string &k, std::vector<int32_t> &out) {
  const int64_t id = gguf_find_key(g, k.c_str());
  if (id < 0) return load_fail("%s: missing required KV %s", owner, k.c_str());
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return load_fail("%s: KV %s is not an array", owner, k.c_str());
  const gguf_type et = gguf_get_arr_type(g, id);
  if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32)
    return load_fail("%s: KV %s array element type is not u32/i32 (got %d)", owner, k.c_str(), static_cast<int>(et));
  const size_t n = gguf_get_arr_n(g, id);
  // An empty array skips the data call and leaves `data` null; `assign` over the empty range then
  // gives an empty vector and the function returns 0. Callers that need entries must check the
  // size.
  const auto *data = static_cast<const int32_t *>(n > 0 ? gguf_get_arr_data(g, id) : nullptr);
  if (n > 0 && data == nullptr) return load_fail("%s: KV %s array has no data", owner, k.c_str());
  out.assign(data, data + n);
  return 0;
}

// The ids must come in the order of `kNames`, or the message blames the wrong token. With a
// vocabulary of 32768 the last id accepted is 32767.
int check_special_ids(const char *owner, const int32_t (&ids)[4], int32_t vocab_size) {
  static const char *const kNames[] = {"bos", "eos", "pad", "decoder_start"};
  for (int i = 0; i < 4; ++i)
    if (ids[i] >= vocab_size)
      return load_fail("%s: %s_token_id=%d is outside the vocabulary of %d", owner, kNames[i], ids[i], vocab_size);
  return 0;
}

int check_head_geometry(const char *owner, int32_t head, float rotary_factor, int32_t pad_multiple) {
  // The rotated width is cut to an integer and then to an even number, since rotary positions turn
  // values in pairs. A 36-wide head at 0.9 gives 32.4, then 32; a 2-wide head gives 1.8, then 1,
  // then 0, and is refused.
  if (static_cast<int32_t>(static_cast<float>(head) * rotary_factor) / 2 * 2 < 2)
    return load_fail("%s: partial_rotary_factor=%g rotates no pair of a %d-wide head", owner, rotary_factor, head);
  if (pad_multiple < 0) return load_fail("%s: pad_head_dim_to_multiple_of must not be negative", owner);
  if (pad_multiple > 0) {
    // The sum is taken in 64 bits because the head and the multiple may each be close to the
    // 32-bit limit. A 36-wide head with multiple 8 rounds up to 40 and passes; with multiple 80 it
    // becomes 80, more than 72, and is refused.
    const int64_t h = head, p = pad_multiple;
    if ((h + p - 1) / p * p > 2 * h)
      return load_fail("%s: pad_head_dim_to_multiple_of=%d more than doubles the %lld-wide heads", owner, pad_multiple,
                       static_cast<long long>(h));
  }
  return 0;
}

// Gives 0 instead of dividing by zero when the head count is not set, and the two functions below
// then give 0 too.
int32_t head_dim(const MoonshineHParams &hp) { return hp.dec_n_heads > 0 ? hp.dec_d_model / hp.dec_n_heads : 0; }

// Must agree with the rounding in `check_head_geometry`. Clearing the lowest bit makes the count
// even: a 26-wide head at 0.9 gives 23.4, then 23, then 22.
int32_t rotary_dims(const MoonshineHParams &hp) {
  return static_cast<int32_t>(static_cast<float>(head_dim(hp)) * hp.partial_rotary_factor) & ~1;
}

// Rounds the decoder's head width up to the multiple: 36 with multiple 8 gives (36 + 7) / 8 * 8 =
// 40. A multiple of 0 means no padding and returns 36.
int32_t padded_head_dim(const MoonshineHParams &hp) {
  const int32_t h = head_dim(hp), p = hp.pad_head_dim_to_multiple_of;
  return p > 0 && h > 0 ? (h + p - 1) / p * p : h;
}

// Fields are written as they are read, so after a failure `hp` is partly filled and must not be
// used. Only a return of 0 means that the values also passed `check_hparams`.
int load_hparams(const gguf_context *g, MoonshineHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (int st = gguf_require_u32(g, key("encoder.n_layers").c_str(), kOwner, hp.enc_n_layers)) return st;
  if (int st = gguf_require_u32(g, key("encoder.d_model").c_str(), kOwner, hp.enc_d_model)) return st;
  if (int st = gguf_require_u32(g, key("encoder.n_heads").c_str(), kOwner, hp.enc_n_heads)) return st;
  // The default is the head count read on the line before, so this read has to stay after it; the
  // decoder's pair works the same way.
  if (int st = read_optional_u32(g, kOwner, key("encoder.n_kv_heads"), hp.enc_n_heads, hp.enc_n_kv_heads)) return st;
  if (int st = gguf_require_u32(g, key("encoder.ffn_dim").c_str(), kOwner, hp.enc_ffn_dim)) return st;
  if (int st = gguf_require_string(g, key("encoder.activation").c_str(), kOwner, hp.enc_activation)) return st;
  if (int st = gguf_require_u32(g, key("decoder.n_layers").c_str(), kOwner, hp.dec_n_layers)) return st;
  if (int st = gguf_require_u32(g, key("decoder.d_model").c_str(), kOwner, hp.dec_d_model)) return st;
  if (int st = gguf_require_u32(g, key("decoder.n_heads").c_str(), kOwner, hp.dec_n_heads)) return st;
  if (int st = read_optional_u32(g, kOwner, key("decoder.n_kv_heads"), hp.dec_n_heads, hp.dec_n_kv_heads)) return st;
  if (int st = gguf_require_u32(g, key("decoder.ffn_dim").c_str(), kOwner, hp.dec_ffn_dim)) return st;
  if (int st = gguf_require_string(g, key("decoder.activation").c_str(), kOwner, hp.dec_activation)) return st;
  if (int st = gguf_require_u32(g, key("decoder.vocab_size").c_str(), kOwner, hp.vocab_size)) return st;
  if (int st = gguf_require_u32(g, key("decoder.max_position_embeddings").c_str(), kOwner, hp.max_position_embeddings))
    return st;
  // An absent key counts as tied. An explicit false is read without complaint here and refused
  // later by `check_hparams`, as is a true `attention_bias`.
  if (int st = gguf_optional_bool(g, key("decoder.tie_word_embeddings").c_str(), kOwner, true, hp.tie_word_embeddings))
    return st;
  if (int st = gguf_require_u32(g, key("bos_token_id").c_str(), kOwner, hp.bos_id)) return st;
  if (int st = gguf_require_u32(g, key("eos_token_id").c_str(), kOwner, hp.eos_id)) return st;
  if (int st = gguf_require_u32(g, key("pad_token_id").c_str(), kOwner, hp.pad_id)) return st;
  if (int st = gguf_require_u32(g, key("decoder_start_token_id").c_str(), kOwner, hp.decoder_start_id)) return st;
  if (int st = read_optional_f32(g, kOwner, key("partial_rotary_factor"), 0.9f, hp.partial_rotary_factor)) return st;
  if (int st = read_optional_f32(g, kOwner, key("rope_theta"), 10000.0f, hp.rope_theta)) return st;
  if (int st = gguf_optional_bool(g, key("attention_bias").c_str(), kOwner, false, hp.attention_bias)) return st;
  if (int st = read_optional_u32(g, kOwner, key("pad_head_dim_to_multiple_of"), 0, hp.pad_head_dim_to_multiple_of)) return st;
  if (int st = read_u32_array(g, kOwner, key("conv_stem.channels"), hp.stem_channels)) return st;
  if (int st = read_u32_array(g, kOwner, key("conv_stem.kernel_sizes"), hp.stem_kernels)) return st;
  if (int st = read_u32_array(g, kOwner, key("conv_stem.strides"), hp.stem_strides)) return st;
  if (int st = read_optional_u32(g, kOwner, key("conv_stem.groupnorm_num_groups"), 1, hp.groupnorm_groups)) return st;
  if (int st = read_optional_f32(g, kOwner, key("conv_stem.groupnorm_eps"), 1e-5f, hp.groupnorm_eps)) return st;
  // The frontend and capability keys lie outside the model's own prefix, so they are spelled out
  // in full and do not go through `key`.
  if (int st = gguf_require_string(g, "stt.frontend.type", kOwner, hp.frontend_type)) return st;
  if (int st = gguf_require_u32(g, "stt.frontend.sample_rate", kOwner, hp.sample_rate)) return st;
  if (int st = gguf_optional_bool(g, "stt.capability.lang_detect", kOwner, false, hp.cap_lang_detect)) return st;
  if (int st = gguf_optional_bool(g, "stt.capability.translate", kOwner, false, hp.cap_translate)) return st;
  if (int st = gguf_optional_bool(g, "stt.capability.timestamps", kOwner, false, hp.cap_timestamps)) return st;
  // The checks wait until everything is read because many of them compare fields with each other.
  return check_hparams(hp);
}

// `A` is the total attention width over all heads, kept apart from the model width `D`;
// `load_tensors` passes the same number for both. Shapes are in ggml order, inputs first, so {D,
// A} takes D values to A. The loop stops once a binding has failed, so on failure `layers` may be
// shorter than `n_layers`.
void bind_encoder_layers(enc_dec::TensorBinder &bind, int32_t n_layers, int64_t D, int64_t A, int64_t Fe,
                         std::vector<MoonshineEncoderLayer> &layers) {
  const std::vector<ggml_type> &kF32 = enc_dec::kF32Types, &kMatrix = enc_dec::kMatrixTypes;
  layers.clear();
  for (int32_t i = 0; i < n_layers && bind.ok; ++i) {
    // The reference is good for this pass only: the next `emplace_back` may move the layers to new
    // memory.
    MoonshineEncoderLayer &l = layers.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    bind(l.norm_attn_w, p + "norm_attn.weight", kF32, {D});
    bind(l.q_w, p + "attn.q.weight", kMatrix, {D, A});
    bind(l.k_w, p + "attn.k.weight", kMatrix, {D, A});
    bind(l.v_w, p + "attn.v.weight", kMatrix, {D, A});
    bind(l.o_w, p + "attn.out.weight", kMatrix, {A, D});
    bind(l.norm_ffn_w, p + "norm_ffn.weight", kF32, {D});
    bind(l.fc1_w, p + "ffn.fc1.weight", kMatrix, {D, Fe});
    bind(l.fc1_b, p + "ffn.fc1.bias", kF32, {Fe});
    bind(l.fc2_w, p + "ffn.fc2.weight", kMatrix, {Fe, D});
    bind(l.fc2_b, p + "ffn.fc2.bias", kF32, {D});
  }
}

void bind_decoder_layers(enc_dec::TensorBinder &bind, int32_t n_layers, int64_t D, int64_t Fd,
                         std::vector<MoonshineDecoderLayer> &layers) {
  const std::vector<ggml_type> &kF32 = enc_dec::kF32Types, &kMatrix = enc_dec::kMatrixTypes;
  layers.clear();
  for (int32_t i = 0; i < n_layers && bind.ok; ++i) {
    MoonshineDecoderLayer &l = layers.emplace_back();
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    bind(l.norm1_w, p + "norm_self.weight", kF32, {D});
    bind(l.self_q_w, p + "self_attn.q.weight", kMatrix, {D, D});
    bind(l.self_k_w, p + "self_attn.k.weight", kMatrix, {D, D});
    bind(l.self_v_w, p + "self_attn.v.weight", kMatrix, {D, D});
    bind(l.self_o_w, p + "self_attn.out.weight", kMatrix, {D, D});
    bind(l.norm2_w, p + "norm_cross.weight", kF32, {D});
    bind(l.cross_q_w, p + "cross_attn.q.weight", kMatrix, {D, D});
    bind(l.cross_k_w, p + "cross_attn.k.weight", kMatrix, {D, D});
    bind(l.cross_v_w, p + "cross_attn.v.weight", kMatrix, {D, D});
    bind(l.cross_o_w, p + "cross_attn.out.weight", kMatrix, {D, D});
    bind(l.norm3_w, p + "norm_ffn.weight", kF32, {D});
    // The gated feed-forward needs two halves of `Fd` values, one scaling the other, so this
    // matrix yields 2 * Fd while the next takes only Fd. With Fd = 1024 it has 2048 outputs and
    // `ffn_down_w` has 1024 inputs.
    bind(l.ffn_up_w, p + "ffn.fc1.weight", kMatrix, {D, 2 * Fd});
    bind(l.ffn_up_b, p + "ffn.fc1.bias", kF32, {2 * Fd});
    bind(l.ffn_down_w, p + "ffn.fc2.weight", kMatrix, {Fd, D});
    bind(l.ffn_down_b, p + "ffn.fc2.bias", kF32, {D});
  }
}

// Needs hyperparameters that passed `check_hparams`, as it indexes the three stem entries without
// testing their number. `load` calls it before the weight bytes are loaded, so it must work from
// names, types and shapes and not read data.
int load_tensors(ggml_context *ctx, const MoonshineHParams &hp, MoonshineWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> &kF32 = enc_dec::kF32Types, &kF32F16 = enc_dec::kF32F16Types,
                               &kMatrix = enc_dec::kMatrixTypes;
  const int64_t D = hp.enc_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, V = hp.vocab_size;
  const int64_t C1 = hp.stem_channels[0], C2 = hp.stem_channels[1], C3 = hp.stem_channels[2];
  const int64_t K1 = hp.stem_kernels[0], K2 = hp.stem_kernels[1], K3 = hp.stem_kernels[2];
  enc_dec::TensorBinder bind{ctx, kOwner};
  // The input is raw audio, hence one input channel. This convolution has no bias slot, unlike the
  // other two.
  bind(w.conv0_w, "enc.conv.0.weight", kF32F16, {K1, 1, C1});
  bind(w.conv1_w, "enc.conv.1.weight", kF32F16, {K2, C1, C2});
  bind(w.conv1_b, "enc.conv.1.bias", kF32, {C2});
  bind(w.conv2_w, "enc.conv.2.weight", kF32F16, {K3, C2, C3});
  bind(w.conv2_b, "enc.conv.2.bias", kF32, {C3});
  // One scale and one shift per channel of the first convolution; `D` fits because `C1` was
  // checked to equal it.
  bind(w.norm_w, "enc.conv.norm.weight", kF32, {D});
  bind(w.norm_b, "enc.conv.norm.bias", kF32, {D});
  bind(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {D});
  bind_encoder_layers(bind, hp.enc_n_layers, D, D, Fe, w.enc_layers);
  // The same matrix serves as the output head, which is why an untied model is refused earlier.
  bind(w.token_embedding, "dec.token_embd.weight", kMatrix, {D, V});
  bind(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {D});
  bind_decoder_layers(bind, hp.dec_n_layers, D, Fd, w.dec_layers);
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// The null tests let a model be destroyed after `load` stopped at any step. The tensors of
// `qkv_ctx` own no bytes, as they lie over the weight storage, so only their context is freed. The
// plan goes last, because the stem buffer was allocated on its primary backend.
MoonshineModel::~MoonshineModel() {
  if (stem_buffer != nullptr) free_buffer_contained(stem_buffer);
  if (stem_ctx != nullptr) ggml_free(stem_ctx);
  if (qkv_ctx != nullptr) ggml_free(qkv_ctx);
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  load_common::free_weight_storage(storage);
  plan.clear();
}

namespace {

// A kernel [K, C_in, C_out] of elements E into `out` as [C_in x K, C_out], read and
// written in place when both are in host memory.
template <class E>
void reorder_kernel(const ggml_tensor *kernel, ggml_tensor *out) {
  const int64_t K = kernel->ne[0], C = kernel->ne[1], O = kernel->ne[2];
  // Both buffers must be host memory for direct access. Otherwise the `data` pointers are not to
  // be followed, and the kernel goes through two vectors, which replace `from` and `to` before
  // anything is read.
  const bool host = ggml_backend_buffer_is_host(kernel->buffer) && ggml_backend_buffer_is_host(out->buffer);
  std::vector<E> in, re;
  const E *from = static_cast<const E *>(kernel->data);
  E *to = static_cast<E *>(out->data);
  if (!host) {
    in.resize(static_cast<size_t>(ggml_nelements(kernel)));
    re.resize(in.size());
    ggml_backend_tensor_get(kernel, in.data(), 0, in.size() * sizeof(E));
    from = in.data();
    to = re.data();
  }
  // Taps run fastest in the source and channels in the result. With K = 3 and C = 2, tap 1 of
  // channel 1 in output 0 moves from (0 * 2 + 1) * 3 + 1 = 4 to (0 * 3 + 1) * 2 + 1 = 3.
  for (int64_t o = 0; o < O; ++o)
    for (int64_t k = 0; k < K; ++k)
      for (int64_t c = 0; c < C; ++c) to[(o * K + k) * C + c] = from[(o * C + c) * K + k];
  if (!host) ggml_backend_tensor_set(out, re.data(), 0, re.size() * sizeof(E));
}

// The first stem kernel [K, 1, C] into `out` [K', 1, C] (F32, K' >= K): each output
// channel's taps widened to F32 and followed by zeros.
void widen_sample_kernel(const ggml_tensor *kernel, ggml_tensor *out) {
  const int64_t K = kernel->ne[0], C = kernel->ne[2], Kp = out->ne[0];
  std::vector<float> taps(static_cast<size_t>(K * C)), wide(static_cast<size_t>(Kp * C), 0.0f);
  if (kernel->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(taps.size());
    ggml_backend_tensor_get(kernel, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    ggml_fp16_to_fp32_row(half.data(), taps.data(), static_cast<int64_t>(half.size()));
  } else {
    ggml_backend_tensor_get(kernel, taps.data(), 0, taps.size() * sizeof(float));
  }
  // `wide` starts as zeros, so copying K taps per channel leaves the tail zero. With K = 127 and
  // K' = 128, channel 1 moves from 127..253 to 128..254 and element 255 stays 0.
  for (int64_t c = 0; c < C; ++c)
    std::copy_n(taps.begin() + c * K, K, wide.begin() + c * Kp);
  ggml_backend_tensor_set(out, wide.data(), 0, wide.size() * sizeof(float));
}

// The kernels [K, C_in, C_out] of the second and third stem convolutions as [C_in x K,
// C_out] copies (channels fastest) on a CPU primary, so that no run reorders them, and
// the first one widened (`conv0_wide`) when its width is not a multiple of 16; the
// originals' file pages are released. 0, or 7 when the copies cannot be had.
int reorder_stem_kernels(MoonshineModel &m) {
  // On other devices this succeeds without touching `conv1_cf`, `conv2_cf` or `conv0_wide`, and
  // the kernels stay in their original layout.
  if (m.plan.primary_kind != kDeviceCpu || m.plan.primary == nullptr) return 0;
  ggml_tensor *src[] = {m.weights.conv1_w, m.weights.conv2_w};
  // The context holds tensor descriptions only (the last field is no_alloc), with room for four
  // while at most three are made.
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  m.stem_ctx = ggml_init(ip);
  if (m.stem_ctx == nullptr) return SONARO_ERR_OUT_OF_MEMORY;
  ggml_tensor *made[2];
  // Input channels and taps fold into one axis: a [7, 288, 576] kernel becomes [2016, 576].
  for (int i = 0; i < 2; ++i)
    made[i] = ggml_new_tensor_2d(m.stem_ctx, src[i]->type, src[i]->ne[0] * src[i]->ne[1], src[i]->ne[2]);
  ggml_tensor *conv0 = m.weights.conv0_w, *wide = nullptr;
  const int64_t K0 = conv0->ne[0], K0p = enc_dec::tiled_head_width(static_cast<int32_t>(K0));
  // Has to be created before the allocation below, which gives memory to the tensors that are in
  // the context at that moment.
  if (K0p > K0) wide = ggml_new_tensor_3d(m.stem_ctx, GGML_TYPE_F32, K0p, 1, conv0->ne[2]);
  m.stem_buffer = ggml_backend_alloc_ctx_tensors(m.stem_ctx, m.plan.primary);
  if (m.stem_buffer == nullptr) {
    engine_log(3, "moonshine: stem kernel buffer allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(m.stem_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  for (int i = 0; i < 2; ++i) {
    // F16 values are only moved, so they are copied as 16-bit patterns with no conversion. The
    // pages are released after the copy because the copy reads them.
    if (src[i]->type == GGML_TYPE_F16) reorder_kernel<uint16_t>(src[i], made[i]);
    else reorder_kernel<float>(src[i], made[i]);
    m.storage.release_pages(src[i]);
  }
  m.weights.conv1_cf = made[0];
  m.weights.conv2_cf = made[1];
  if (wide != nullptr) {
    widen_sample_kernel(conv0, wide);
    m.storage.release_pages(conv0);
    m.weights.conv0_wide = wide;
  }
  return 0;
}

// Matrices [D, D] of one type lying back to back in one buffer as one [D, n D] tensor
// over their own bytes (in `ctx`), or null when they lie otherwise.
ggml_tensor *join_matrices(ggml_context *ctx, std::initializer_list<const ggml_tensor *> parts) {
  // `parts` must not be empty. Their order is the order of the rows in the joined tensor.
  const ggml_tensor *first = *parts.begin();
  const char *at = static_cast<const char *>(first->data);
  if (at == nullptr) return nullptr;
  // `at` is where the next matrix has to begin. For 288 x 288 F16 matrices of 165888 bytes, the
  // second must start 165888 bytes after the first and the third 331776 bytes after it; any gap,
  // such as alignment padding, gives null.
  for (const ggml_tensor *t : parts) {
    if (t->buffer == nullptr || t->buffer != first->buffer || t->view_src != nullptr || t->type != first->type ||
        !ggml_is_contiguous(t) || !ggml_are_same_shape(t, first) || t->data != at)
      return nullptr;
    at += ggml_nbytes(first);
  }
  const int64_t n = static_cast<int64_t>(parts.size());
  ggml_tensor *joined = ggml_new_tensor_2d(ctx, first->type, first->ne[0], n * first->ne[1]);
  // The joined tensor must cover exactly the bytes of its parts. The allocation size is compared
  // too, since a backend may want more room than the plain byte count, and that room would run
  // into whatever follows. After a refusal the unused description stays in `ctx` until that is
  // freed.
  if (joined == nullptr || ggml_nbytes(joined) != static_cast<size_t>(n) * ggml_nbytes(first) ||
      ggml_backend_buffer_get_alloc_size(first->buffer, joined) != ggml_nbytes(joined) ||
      ggml_backend_tensor_alloc(first->buffer, joined, first->data) != GGML_STATUS_SUCCESS)
    return nullptr;
  return joined;
}

// Each encoder layer's query, key and value matrices, and each decoder layer's cross
// keys and values, as one tensor over their own bytes where they lie back to back (as
// the file writes them), so that one product computes them all: every output row is
// the same dot product as in its own matrix. Layers stored otherwise keep a product
// per matrix. 0, or 7.
int join_projections(MoonshineModel &m) {
  MoonshineWeights &w = m.weights;
  // Room for one joined tensor per layer, the most that the loops below can create.
  ggml_init_params ip{(w.enc_layers.size() + w.dec_layers.size()) * ggml_tensor_overhead() + 256, nullptr, true};
  m.qkv_ctx = ggml_init(ip);
  if (m.qkv_ctx == nullptr) return SONARO_ERR_OUT_OF_MEMORY;
  // Output rows follow the list: with D = 288, rows 0 to 287 are the query, 288 to 575 the key and
  // 576 to 863 the value. Code that splits the product depends on this order.
  for (MoonshineEncoderLayer &l : w.enc_layers) l.qkv_w = join_matrices(m.qkv_ctx, {l.q_w, l.k_w, l.v_w});
  w.cross_kv_w.clear();
  // Each decoder layer gets an entry, null where nothing was joined, so that the index stays the
  // layer number. A layer with a key or value bias is not joined.
  for (const MoonshineDecoderLayer &l : w.dec_layers)
    w.cross_kv_w.push_back(l.cross_k_b == nullptr && l.cross_v_b == nullptr
                               ? join_matrices(m.qkv_ctx, {l.cross_k_w, l.cross_v_w})
                               : nullptr);
  return 0;
}

}  // namespace

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new MoonshineModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kMoonshineOps;
  m->variant = file.variant.empty() ? "moonshine" : file.variant;
  // Defaults, set before `read_capability_flags` is handed the same struct.
  m->caps.sample_rate = 16000;
  m->caps.translate = 0;
  m->caps.timestamps = 0;
  m->features = 1ull << 3;
  gguf_context *g = file.gguf;
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  MoonshineHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // The embedding has one row per token id and the tokenizer one piece, so unequal counts would
  // leave ids without text or text without a row.
  if (static_cast<int64_t>(m->tok.pieces.size()) != hp.vocab_size)
    return static_cast<sonaro_status>(load_fail("moonshine: tokenizer vocab (%zu) != stt.moonshine.decoder.vocab_size (%d)",
                                                m->tok.pieces.size(), hp.vocab_size));
  // Allows 250 ms of audio per decoder position: 194 positions give 48500 ms. The `ll` constant
  // makes the product 64 bits wide.
  m->caps.max_audio_ms = 250ll * hp.max_position_embeddings;
  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Binding comes before device planning, so a file with missing or misshapen tensors fails before
  // any weights are loaded.
  if (int st = load_tensors(m->weight_ctx, hp, m->weights)) return static_cast<sonaro_status>(st);
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan))
    return static_cast<sonaro_status>(st);
  // The same handle as in the plan, not a second one to free.
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  if (int st = load_common::load_model_weights(g, m->weight_ctx, m->plan, file, &params, kOwner, m->storage))
    return static_cast<sonaro_status>(st);
  // This and the joining below read tensor data and buffers, so they must follow
  // `load_model_weights`.
  if (int st = reorder_stem_kernels(*m)) return static_cast<sonaro_status>(st);
  if (int st = join_projections(*m)) return static_cast<sonaro_status>(st);
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::moonshine
