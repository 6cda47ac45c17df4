/*
 * Builds an ecapa_tdnn model in memory and writes it as GGUF. tensor_shapes turns a description
 * into one list of names, types, sizes and value ranges; the constructor walks that list twice,
 * first to size the ggml context, then to create and fill the tensors. The ggml context owns the
 * bytes, while the GGUF context holds the keys and points at those bytes until write() puts them
 * on disk. stored() reads the ggml context, so neither drop() nor data swapped in through gguf()
 * changes its result.
 */
#include "ecapa_writer/ecapa_file.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace parlivo::tools {

namespace {

struct TensorShape {
  std::string name;
  ggml_type type;
  std::vector<int64_t> ne;
  float scale;
  float offset;
};

// 64-bit FNV-1a. The loop takes unsigned char because a signed byte of 0x80 or more would be
// sign-extended and flip the upper bits of h as well.
uint64_t fnv1a(const std::string &s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Keeps a sum over fan random weights at a similar size whatever the width: fan 16 gives 0.25, fan
// 1024 gives 0.03125.
float inv_sqrt(int64_t fan) { return 1.0f / std::sqrt(static_cast<float>(fan)); }

// Only channels[0] sizes tensors, while the constructor writes all five channels as a key. A
// description must therefore keep channels[1..3] equal to it and channels[4] at three times it,
// like 16 and 48 in the defaults. ch has to be a multiple of 8, since w drops the remainder.
std::vector<TensorShape> tensor_shapes(const EcapaDesc &d) {
  const int64_t ch = d.channels[0], w = ch / 8, c3 = 3 * ch, S = d.se_channels, A = d.attention_channels,
                E = d.embedding_dim, H = d.classifier_hidden, L = static_cast<int64_t>(d.codes.size());
  // With Q8_0 and the default widths only fc.weight, whose rows hold 96 values, ends up quantized;
  // the other linear rows hold 4, 8, 16 or 48 and fall back to F32 at the end.
  const ggml_type lin = d.linear_type, conv = d.conv_type, f32 = GGML_TYPE_F32;
  std::vector<TensorShape> v;
  auto vec = [&](const std::string &name, int64_t n, float scale, float offset) {
    v.push_back({name, f32, {n}, scale, offset});
  };
  // Scales fall between 0.75 and 1.25, so they cannot reach zero or change sign.
  auto bn = [&](const std::string &p, int64_t n) {
    vec(p + ".bn.scale", n, 0.25f, 1.0f);
    vec(p + ".bn.shift", n, 0.1f, 0.0f);
  };
  v.push_back({"frontend.mel_filterbank", f32, {d.n_fft / 2 + 1, d.num_mels}, 0.5f, 0.5f});
  v.push_back({"blk.0.conv.weight", conv, {d.num_mels, ch, d.kernels[0]}, inv_sqrt(d.num_mels * d.kernels[0]), 0});
  vec("blk.0.conv.bias", ch, 0.1f, 0.0f);
  bn("blk.0", ch);
  for (int b = 1; b <= 3; ++b) {
    const std::string p = "blk." + std::to_string(b);
    v.push_back({p + ".tdnn1.weight", lin, {ch, ch}, inv_sqrt(ch), 0});
    vec(p + ".tdnn1.bias", ch, 0.1f, 0.0f);
    bn(p + ".tdnn1", ch);
    // Seven convolutions for eight slices of width w: one slice has none of its own. The
    // res2net_scale key of 8 must agree with this count and with w.
    for (int j = 0; j < 7; ++j) {
      const std::string r = p + ".res2." + std::to_string(j);
      v.push_back({r + ".conv.weight", conv, {w, w, d.kernels[b]}, inv_sqrt(w * d.kernels[b]), 0});
      vec(r + ".conv.bias", w, 0.1f, 0.0f);
      bn(r, w);
    }
    v.push_back({p + ".tdnn2.weight", lin, {ch, ch}, inv_sqrt(ch), 0});
    vec(p + ".tdnn2.bias", ch, 0.1f, 0.0f);
    bn(p + ".tdnn2", ch);
    v.push_back({p + ".se.c1.weight", lin, {ch, S}, inv_sqrt(ch), 0});
    vec(p + ".se.c1.bias", S, 0.1f, 0.0f);
    v.push_back({p + ".se.c2.weight", lin, {S, ch}, inv_sqrt(S), 0});
    vec(p + ".se.c2.bias", ch, 0.1f, 0.0f);
  }
  // The three matrices share one output and one bias, so the scale counts all c3 = 3 * ch inputs,
  // not just the ch that each matrix takes.
  for (int i = 1; i <= 3; ++i) v.push_back({"mfa.w" + std::to_string(i) + ".weight", lin, {ch, c3}, inv_sqrt(c3), 0});
  vec("mfa.bias", c3, 0.1f, 0.0f);
  bn("mfa", c3);
  v.push_back({"asp.tdnn.x.weight", lin, {c3, A}, inv_sqrt(c3), 0});
  v.push_back({"asp.tdnn.mean.weight", lin, {c3, A}, inv_sqrt(c3), 0});
  v.push_back({"asp.tdnn.std.weight", lin, {c3, A}, inv_sqrt(c3), 0});
  vec("asp.tdnn.bias", A, 0.1f, 0.0f);
  bn("asp.tdnn", A);
  v.push_back({"asp.attn.weight", lin, {A, c3}, inv_sqrt(A), 0});
  vec("asp.attn.bias", c3, 0.1f, 0.0f);
  v.push_back({"fc.weight", lin, {2 * c3, E}, inv_sqrt(2 * c3), 0});
  vec("fc.bias", E, 0.1f, 0.0f);
  v.push_back({"cls.l1.weight", lin, {E, H}, inv_sqrt(E), 0});
  vec("cls.l1.bias", H, 0.1f, 0.0f);
  v.push_back({"cls.out.weight", lin, {H, L}, inv_sqrt(H), 0});
  vec("cls.out.bias", L, 0.1f, 0.0f);
  // Q8_0 needs rows of whole blocks; a row that cannot be split so stays F32.
  for (TensorShape &s : v)
    if (s.type == GGML_TYPE_Q8_0 && s.ne[0] % 32 != 0) s.type = GGML_TYPE_F32;
  return v;
}

}  // namespace

// The generator restarts for each tensor, so its values do not depend on which other tensors exist
// or in what order they are made.
std::vector<float> EcapaValues::weight(const std::string &name, uint64_t seed, size_t n, float scale, float offset) {
  uint64_t state = fnv1a(name) ^ (seed * 0x9E3779B97F4A7C15ull);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits divided by 2^24 fit a float exactly and stay below 1. With scale 0.25 and
    // offset 1, r = 0 gives 0.75 and r = 0.5 gives 1.
    const float r = static_cast<float>(state >> 40) / 16777216.0f;
    out[i] = (2.0f * r - 1.0f) * scale + offset;
  }
  return out;
}

EcapaDesc ecapa_tiny_desc() { return EcapaDesc{}; }

// Changes a key and no tensor, since no shape depends on the dilations. Index 3 is the third
// block, whose kernel of 3 needs dilation * (3 - 1) / 2 frames of padding per side.
EcapaDesc ecapa_padding_desc(int32_t dilation) {
  EcapaDesc d = ecapa_tiny_desc();
  d.dilations = {1, 2, 3, dilation, 1};
  return d;
}

EcapaDesc ecapa_voxlingua107_desc() {
  EcapaDesc d;
  d.num_mels = 60;
  d.channels = {1024, 1024, 1024, 1024, 3072};
  d.se_channels = 128;
  d.attention_channels = 128;
  d.embedding_dim = 256;
  d.classifier_hidden = 512;
  d.codes.clear();
  d.names.clear();
  d.codes = {"en", "ro"};
  d.names = {"English", "Romanian"};
  // Placeholder labels x002 to x106 bring the count to 107. The aliases inherited from the
  // defaults name only en and ro, which are kept.
  for (int i = 2; i < 107; ++i) {
    char code[8], name[24];
    std::snprintf(code, sizeof code, "x%03d", i);
    std::snprintf(name, sizeof name, "Language %d", i);
    d.codes.emplace_back(code);
    d.names.emplace_back(name);
  }
  d.linear_type = GGML_TYPE_F16;
  d.conv_type = GGML_TYPE_F32;
  d.variant = "lang-id-voxlingua107-ecapa";
  return d;
}

EcapaFile::EcapaFile(const EcapaDesc &d) {
  const std::vector<TensorShape> shapes = tensor_shapes(d);
  size_t bytes = 0;
  for (const TensorShape &s : shapes) {
    int64_t n = 1;
    for (int64_t e : s.ne) n *= e;
    // Room for the data, the tensor header and alignment. Counting all n elements as one row works
    // for Q8_0 because each row is already whole blocks: fc.weight at 96 by 8 is 24 blocks.
    bytes += ggml_row_size(s.type, n) + ggml_tensor_overhead() + 64;
  }
  ggml_init_params ip{bytes + 1024, nullptr, false};
  data_ = ggml_init(ip);
  gguf_ = gguf_init_empty();
  if (data_ == nullptr || gguf_ == nullptr) throw std::runtime_error("ecapa_file: out of memory");

  gguf_set_val_str(gguf_, "general.architecture", "ecapa_tdnn");
  if (!d.variant.empty()) gguf_set_val_str(gguf_, "stt.variant", d.variant.c_str());
  gguf_set_val_u32(gguf_, "stt.frontend.sample_rate", 16000);
  gguf_set_val_u32(gguf_, "stt.frontend.n_fft", static_cast<uint32_t>(d.n_fft));
  gguf_set_val_u32(gguf_, "stt.frontend.hop_length", static_cast<uint32_t>(d.hop_length));
  gguf_set_val_u32(gguf_, "stt.frontend.win_length", static_cast<uint32_t>(d.win_length));
  gguf_set_val_u32(gguf_, "stt.frontend.num_mels", static_cast<uint32_t>(d.num_mels));
  gguf_set_val_str(gguf_, "stt.frontend.window", "hamming_periodic");
  gguf_set_val_str(gguf_, "stt.frontend.pad_mode", "constant");
  gguf_set_val_f32(gguf_, "stt.frontend.log_clamp_min", d.log_clamp_min);
  gguf_set_val_f32(gguf_, "stt.frontend.top_db", d.top_db);
  gguf_set_val_str(gguf_, "stt.frontend.normalize", "sentence_mean");
  gguf_set_arr_data(gguf_, "stt.ecapa_tdnn.channels", GGUF_TYPE_INT32, d.channels.data(), 5);
  gguf_set_arr_data(gguf_, "stt.ecapa_tdnn.kernel_sizes", GGUF_TYPE_INT32, d.kernels.data(), 5);
  gguf_set_arr_data(gguf_, "stt.ecapa_tdnn.dilations", GGUF_TYPE_INT32, d.dilations.data(), 5);
  gguf_set_val_u32(gguf_, "stt.ecapa_tdnn.res2net_scale", 8);
  gguf_set_val_u32(gguf_, "stt.ecapa_tdnn.se_channels", static_cast<uint32_t>(d.se_channels));
  gguf_set_val_u32(gguf_, "stt.ecapa_tdnn.attention_channels", static_cast<uint32_t>(d.attention_channels));
  gguf_set_val_f32(gguf_, "stt.ecapa_tdnn.asp_eps", d.asp_eps);
  gguf_set_val_u32(gguf_, "stt.ecapa_tdnn.embedding_dim", static_cast<uint32_t>(d.embedding_dim));
  gguf_set_val_u32(gguf_, "stt.ecapa_tdnn.classifier_hidden", static_cast<uint32_t>(d.classifier_hidden));
  gguf_set_val_f32(gguf_, "stt.ecapa_tdnn.classifier_leaky_slope", d.leaky_slope);
  auto str_array = [this](const char *key, const std::vector<std::string> &v) {
    std::vector<const char *> p;
    for (const std::string &s : v) p.push_back(s.c_str());
    gguf_set_arr_str(gguf_, key, p.data(), p.size());
  };
  str_array("stt.langid.labels.codes", d.codes);
  str_array("stt.langid.labels.names", d.names);
  if (!d.aliases.empty()) str_array("stt.langid.labels.aliases", d.aliases);

  for (const TensorShape &s : shapes) {
    ggml_tensor *t = ggml_new_tensor(data_, s.type, static_cast<int>(s.ne.size()), s.ne.data());
    ggml_set_name(t, s.name.c_str());
    const std::vector<float> v = EcapaValues::weight(s.name, d.seed, static_cast<size_t>(ggml_nelements(t)), s.scale,
                                                     s.offset);
    if (s.type == GGML_TYPE_F32) {
      std::copy(v.begin(), v.end(), static_cast<float *>(t->data));
    } else if (s.type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t *>(t->data), ggml_nelements(t));
    } else {
      ggml_quantize_chunk(s.type, v.data(), t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
    }
    // Records the tensor's description and data pointer, not its bytes, so data_ must live until
    // the file is written.
    gguf_add_tensor(gguf_, t);
  }
}

EcapaFile::~EcapaFile() {
  if (gguf_ != nullptr) gguf_free(gguf_);
  if (data_ != nullptr) ggml_free(data_);
}

std::vector<float> EcapaFile::stored(const std::string &name) const {
  ggml_tensor *t = ggml_get_tensor(data_, name.c_str());
  if (t == nullptr) throw std::runtime_error("ecapa_file: no tensor " + name);
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    const float *p = static_cast<const float *>(t->data);
    std::copy(p, p + out.size(), out.begin());
  } else {
    ggml_get_type_traits(t->type)->to_float(t->data, out.data(), ggml_nelements(t));
  }
  return out;
}

// Replaces the GGUF context, so a pointer taken from gguf() earlier is no longer valid. Changed
// keys are copied over, but tensors are added again from data_: bytes set through
// gguf_set_tensor_data, as FixedLogits does, are lost, so drop first. An unknown name leaves the
// tensor list as it was.
void EcapaFile::drop(const std::string &name) {
  // ggml's GGUF writer has no removal: rebuild the tensor list without it.
  gguf_context *g = gguf_init_empty();
  gguf_set_kv(g, gguf_);
  for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
    const char *n = gguf_get_tensor_name(gguf_, i);
    if (name != n) gguf_add_tensor(g, ggml_get_tensor(data_, n));
  }
  // Freed only after the loop, because n points into the old context.
  gguf_free(gguf_);
  gguf_ = g;
}

void EcapaFile::write(const std::string &path) {
  if (!gguf_write_to_file(gguf_, path.c_str(), false)) throw std::runtime_error("ecapa_file: cannot write " + path);
}

}  // namespace parlivo::tools
