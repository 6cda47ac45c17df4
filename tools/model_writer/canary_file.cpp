#include "model_writer/canary_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

namespace parlivo::tools {

namespace {

const char *const kSpecialNames[] = {"startoftranscript", "endoftext", "pad", "startofcontext", "nospeech", "pnc",
                                     "nopnc", "itn", "noitn", "timestamp", "notimestamp", "diarize", "nodiarize",
                                     "spkchange", "audioseparator", "transcribe", "translate"};

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

uint64_t name_hash(const std::string &s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// Uniform values in [offset - scale, offset + scale], the same for a name and seed.
Filler uniform(uint32_t seed, const std::string &name, float scale, float offset = 0.0f) {
  const uint64_t base = mix(name_hash(name) ^ (static_cast<uint64_t>(seed) << 32));
  return [=](std::vector<float> &v) {
    uint64_t s = base | 1;
    for (float &x : v) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      x = offset + scale * (static_cast<float>(s >> 40) / 8388608.0f - 1.0f);
    }
  };
}

Filler constant(float c) {
  return [c](std::vector<float> &v) { std::fill(v.begin(), v.end(), c); };
}

Filler values(std::vector<float> data) {
  return [data = std::move(data)](std::vector<float> &v) { std::copy_n(data.begin(), std::min(v.size(), data.size()), v.begin()); };
}

// The UTF-8 character prefixes of a piece, shortest first.
std::vector<std::string> prefixes(const std::string &s) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= s.size(); ++i)
    if (i == s.size() || (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) out.push_back(s.substr(0, i));
  return out;
}

}  // namespace

Key *CanaryFile::key(const std::string &name) {
  for (Key &k : keys)
    if (k.name == name) return &k;
  return nullptr;
}
TensorSpec *CanaryFile::tensor(const std::string &name) {
  for (TensorSpec &t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}
void CanaryFile::set(const std::string &name, KeyValue value) {
  if (Key *k = key(name)) {
    k->value = std::move(value);
  } else {
    keys.push_back({name, std::move(value)});
  }
}
void CanaryFile::erase_key(const std::string &name) {
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const Key &k) { return k.name == name; }), keys.end());
}
void CanaryFile::erase_tensor(const std::string &name) {
  tensors.erase(std::remove_if(tensors.begin(), tensors.end(), [&](const TensorSpec &t) { return t.name == name; }),
                tensors.end());
}
int32_t CanaryFile::id(const std::string &piece) const {
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i] == piece) return static_cast<int32_t>(i);
  return -1;
}

namespace {

void fill_out(const CanaryFile &f, GgufOut &out) {
  for (const Key &k : f.keys) {
    std::visit(
        [&](const auto &v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, uint32_t>) out.set_u32(k.name, v);
          else if constexpr (std::is_same_v<T, int32_t>) out.set_i32(k.name, v);
          else if constexpr (std::is_same_v<T, float>) out.set_f32(k.name, v);
          else if constexpr (std::is_same_v<T, bool>) out.set_bool(k.name, v);
          else if constexpr (std::is_same_v<T, std::string>) out.set_str(k.name, v);
          else if constexpr (std::is_same_v<T, std::vector<std::string>>) out.set_str_array(k.name, v);
          else out.set_i32_array(k.name, v);
        },
        k.value);
  }
  for (const TensorSpec &t : f.tensors) out.add_tensor(t.name, t.type, t.shape, t.fill);
}

}  // namespace

uint64_t CanaryFile::file_size() const {
  GgufOut out;
  fill_out(*this, out);
  return out.file_size();
}

void CanaryFile::write(const std::filesystem::path &path) const {
  GgufOut out;
  fill_out(*this, out);
  out.write(path);
}

CanaryFile build_canary(const CanaryDesc &d) {
  CanaryFile f;
  // Vocabulary: specials, languages, the word marker, text pieces (with every
  // character prefix, so that the encoder can reach them), padding.
  std::vector<std::string> &p = f.pieces;
  std::vector<int32_t> types;
  auto add = [&](const std::string &s, int32_t type) {
    if (std::find(p.begin(), p.end(), s) != p.end()) return;
    p.push_back(s);
    types.push_back(type);
  };
  add("<unk>", 2);
  add("<|endoftext|>", 3);
  for (const char *n : kSpecialNames)
    if (std::string(n) != "endoftext") add(std::string("<|") + n + "|>", 3);
  add("<|emo:undefined|>", 3);
  for (const std::string &l : d.languages) add("<|" + l + "|>", 3);
  add("\xE2\x96\x81", 1);
  std::vector<std::string> text = d.extra_pieces;
  for (const Script &s : d.scripts) text.insert(text.end(), s.pieces.begin(), s.pieces.end());
  for (const std::string &t : text)
    for (const std::string &pre : prefixes(t)) add(pre, 1);
  for (int i = static_cast<int>(p.size()); i < d.vocab_size; ++i) add("tok" + std::to_string(i), 1);
  const int32_t V = static_cast<int32_t>(p.size());
  auto id = [&](const std::string &s) { return f.id(s); };

  // Decoder width.
  std::map<int32_t, int> chain_code, prompt_code;
  int n_codes = 0;
  if (!d.scripts.empty()) {
    std::set<int32_t> chain;
    for (const Script &s : d.scripts)
      for (const std::string &piece : s.pieces) chain.insert(id(piece));
    for (int32_t t : chain) chain_code[t] = n_codes++;
    for (const std::string &l : d.languages) prompt_code[id("<|" + l + "|>")] = n_codes++;
    for (const char *n : {"<|transcribe|>", "<|translate|>", "<|pnc|>", "<|nopnc|>"}) prompt_code[id(n)] = n_codes++;
  }
  int D = d.enc_d;
  int Dd = d.dec_d > 0 ? d.dec_d : (d.scripts.empty() ? D : std::max(64, (2 * n_codes + 15) / 16 * 16));
  if (Dd < 2 * n_codes) throw std::invalid_argument("decoder too narrow for the scripts");
  const bool proj = d.enc_dec_proj || Dd != D;

  const std::string c = "stt.canary.";
  f.set("general.architecture", std::string("canary"));
  f.set("general.languages", d.languages);
  if (!d.translation_pairs.empty()) f.set("stt.translation.pairs", d.translation_pairs);
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", p);
  f.set("tokenizer.ggml.token_type", types);
  f.set("tokenizer.ggml.unknown_token_id", static_cast<uint32_t>(kUnkId));
  if (d.tokenizer_eos) f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(kEndOfTextId));
  f.set(c + "encoder.n_layers", static_cast<uint32_t>(d.enc_layers));
  f.set(c + "encoder.d_model", static_cast<uint32_t>(D));
  f.set(c + "encoder.n_heads", static_cast<uint32_t>(d.enc_heads));
  f.set(c + "encoder.d_ff", static_cast<uint32_t>(d.enc_ff));
  f.set(c + "encoder.conv_kernel", static_cast<uint32_t>(d.conv_kernel));
  f.set(c + "encoder.subsampling_factor", 8u);
  f.set(c + "encoder.subsampling_channels", static_cast<uint32_t>(d.sub_channels));
  f.set(c + "encoder.pos_emb_max_len", static_cast<uint32_t>(d.pos_emb_max_len));
  f.set(c + "decoder.n_layers", static_cast<uint32_t>(d.dec_layers));
  f.set(c + "decoder.d_model", static_cast<uint32_t>(Dd));
  f.set(c + "decoder.n_heads", static_cast<uint32_t>(d.dec_heads));
  f.set(c + "decoder.d_ff", static_cast<uint32_t>(d.dec_ff));
  f.set(c + "decoder.max_position", static_cast<uint32_t>(d.max_position));
  f.set(c + "decoder.vocab_size", static_cast<uint32_t>(V));
  f.set(c + "decoder.activation", d.activation);
  if (proj) f.set(c + "decoder.encoder_decoder_proj", true);
  f.set(c + "tokenizer.prompt_format", d.prompt_format);
  if (d.single_sp) f.set(c + "tokenizer.single_sp", true);
  f.set(c + "tokenizer.lang_codes", d.languages);
  f.set(c + "tokenizer.lang_offsets", std::vector<int32_t>(d.languages.size(), 0));
  f.set(c + "tokenizer.lang_sizes", std::vector<int32_t>(d.languages.size(), V));
  for (const char *n : kSpecialNames) f.set(c + "special." + n + "_id", static_cast<uint32_t>(id(std::string("<|") + n + "|>")));
  for (const std::string &l : d.languages) f.set(c + "special.lang." + l + "_id", static_cast<uint32_t>(id("<|" + l + "|>")));
  f.set("stt.frontend.type", std::string("mel"));
  f.set("stt.frontend.num_mels", 128u);
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.n_fft", 512u);
  f.set("stt.frontend.win_length", 400u);
  f.set("stt.frontend.hop_length", 160u);
  f.set("stt.frontend.window", std::string("hann"));
  f.set("stt.frontend.normalize", std::string("per_feature"));
  f.set("stt.frontend.dither", 1e-5f);
  f.set("stt.frontend.pre_emphasis", 0.97f);
  f.set("stt.frontend.f_min", 0.0f);
  f.set("stt.frontend.f_max", 8000.0f);
  f.set("stt.frontend.pad_mode", std::string("constant"));

  // Tensors.
  const float s = d.weight_scale;
  const int64_t Ch = d.sub_channels, F = d.enc_ff, K = d.conv_kernel, H = d.enc_heads;
  auto T = [&](const std::string &name, ggml_type type, std::vector<int64_t> shape, Filler fill) {
    f.tensors.push_back({name, type, std::move(shape), std::move(fill)});
  };
  auto rnd = [&](const std::string &name, float scale, float offset = 0.0f) { return uniform(d.seed, name, scale, offset); };
  auto mat = [&](const std::string &name, int64_t in, int64_t out) {
    T(name, d.matrix_type, {in, out}, rnd(name, s * 3.0f / std::sqrt(static_cast<float>(in))));
  };
  auto vec = [&](const std::string &name, int64_t n, float scale, float offset = 0.0f) {
    T(name, GGML_TYPE_F32, {n}, rnd(name, scale, offset));
  };
  const std::string pe = "enc.pre_encode.";
  for (int i : {0, 2, 5}) {
    T(pe + "conv." + std::to_string(i) + ".weight", d.conv_type, {3, 3, 1, Ch}, rnd(pe + std::to_string(i), 0.3f));
    vec(pe + "conv." + std::to_string(i) + ".bias", Ch, 0.05f);
    if (i != 0) {
      const int j = i + 1;
      T(pe + "conv." + std::to_string(j) + ".weight", d.conv_type, {1, 1, Ch, Ch}, rnd(pe + std::to_string(j), 0.4f));
      vec(pe + "conv." + std::to_string(j) + ".bias", Ch, 0.05f);
    }
  }
  mat(pe + "out.weight", Ch * 16, D);
  vec(pe + "out.bias", D, 0.05f);
  for (int b = 0; b < d.enc_layers; ++b) {
    const std::string q = "enc.blocks." + std::to_string(b) + ".";
    auto norm = [&](const std::string &n) {
      vec(q + n + ".weight", D, 0.1f, 1.0f);
      vec(q + n + ".bias", D, 0.05f);
    };
    norm("norm_ff1");
    mat(q + "ff1.linear1.weight", D, F);
    vec(q + "ff1.linear1.bias", F, 0.05f);
    mat(q + "ff1.linear2.weight", F, D);
    vec(q + "ff1.linear2.bias", D, 0.05f);
    norm("norm_attn");
    for (const char *n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      mat(q + "attn." + n + ".weight", D, D);
      vec(q + "attn." + n + ".bias", D, 0.05f);
    }
    mat(q + "attn.linear_pos.weight", D, D);
    T(q + "attn.pos_bias_u", GGML_TYPE_F32, {D / H, H}, rnd(q + "u", 0.1f));
    T(q + "attn.pos_bias_v", GGML_TYPE_F32, {D / H, H}, rnd(q + "v", 0.1f));
    norm("norm_conv");
    T(q + "conv.pointwise1.weight", d.conv_type, {1, D, 2 * D}, rnd(q + "pw1", s * 3.0f / std::sqrt(float(D))));
    vec(q + "conv.pointwise1.bias", 2 * D, 0.05f);
    T(q + "conv.depthwise.weight", d.conv_type, {K, 1, D}, rnd(q + "dw", 0.3f));
    vec(q + "conv.depthwise.bias", D, 0.05f);
    T(q + "conv.pointwise2.weight", d.conv_type, {1, D, D}, rnd(q + "pw2", s * 3.0f / std::sqrt(float(D))));
    vec(q + "conv.pointwise2.bias", D, 0.05f);
    vec(q + "conv.bn.weight", D, 0.1f, 1.0f);
    vec(q + "conv.bn.bias", D, 0.05f);
    vec(q + "conv.bn.running_mean", D, 0.05f);
    vec(q + "conv.bn.running_var", D, 0.2f, 1.0f);
    norm("norm_ff2");
    mat(q + "ff2.linear1.weight", D, F);
    vec(q + "ff2.linear1.bias", F, 0.05f);
    mat(q + "ff2.linear2.weight", F, D);
    vec(q + "ff2.linear2.bias", D, 0.05f);
    norm("norm_out");
  }
  if (proj) {
    mat("enc.proj.weight", D, Dd);
    vec("enc.proj.bias", Dd, 0.05f);
  }
  const int64_t P = d.max_position, Fd = d.dec_ff;
  if (d.scripts.empty()) {
    T("dec.embed.token.weight", d.matrix_type, {Dd, V}, rnd("emb", 1.0f));
    T("dec.embed.pos_enc", GGML_TYPE_F32, {Dd, P}, rnd("pos", 0.5f));
    vec("dec.embed.norm.weight", Dd, 0.1f, 1.0f);
    vec("dec.embed.norm.bias", Dd, 0.05f);
    for (int l = 0; l < d.dec_layers; ++l) {
      const std::string q = "dec.layer." + std::to_string(l) + ".";
      auto norm = [&](const std::string &n) {
        vec(q + n + ".weight", Dd, 0.1f, 1.0f);
        vec(q + n + ".bias", Dd, 0.05f);
      };
      norm("norm1");
      for (const char *n : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.o"}) {
        mat(q + n + ".weight", Dd, Dd);
        vec(q + n + ".bias", Dd, 0.05f);
      }
      norm("norm2");
      for (const char *n : {"cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.o"}) {
        mat(q + n + ".weight", Dd, Dd);
        vec(q + n + ".bias", Dd, 0.05f);
      }
      norm("norm3");
      mat(q + "ffn.up.weight", Dd, Fd);
      vec(q + "ffn.up.bias", Fd, 0.05f);
      mat(q + "ffn.down.weight", Fd, Dd);
      vec(q + "ffn.down.bias", Dd, 0.05f);
    }
    vec("dec.norm.weight", Dd, 0.1f, 1.0f);
    vec("dec.norm.bias", Dd, 0.05f);
    mat("dec.head.weight", Dd, V);
    vec("dec.head.bias", V, 0.05f);
    return f;
  }

  // Scripted decoder.
  auto code = [&](std::vector<float> &row, int k, float scale) {
    row[static_cast<size_t>(2 * k)] += scale;
    row[static_cast<size_t>(2 * k + 1)] -= scale;
  };
  std::vector<float> emb(static_cast<size_t>(Dd) * V, 0.0f);
  std::vector<float> emb_norm(static_cast<size_t>(Dd), 1.0f);
  std::vector<float> head(static_cast<size_t>(Dd) * V, 0.0f);
  auto row_of = [&](std::vector<float> &m, int32_t r) { return m.begin() + static_cast<std::ptrdiff_t>(r) * Dd; };
  auto put = [&](std::vector<float> &m, int32_t r, int k, float scale) {
    std::vector<float> tmp(row_of(m, r), row_of(m, r) + Dd);
    code(tmp, k, scale);
    std::copy(tmp.begin(), tmp.end(), row_of(m, r));
  };
  for (auto [t, k] : chain_code) {
    put(emb, t, k, 1.0f);
    emb_norm[static_cast<size_t>(2 * k)] = emb_norm[static_cast<size_t>(2 * k + 1)] = 50.0f;
  }
  for (auto [t, k] : prompt_code) put(emb, t, k, 1.0f);
  std::map<int32_t, int32_t> successor;
  const bool canary2 = d.prompt_format == "canary2";
  std::set<std::map<int32_t, int>> triggers;
  for (const Script &sc : d.scripts) {
    std::vector<int32_t> ids;
    for (const std::string &piece : sc.pieces) ids.push_back(id(piece));
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      auto [it, fresh] = successor.emplace(ids[i], ids[i + 1]);
      if (!fresh && it->second != ids[i + 1]) throw std::invalid_argument("a piece has two successors: " + sc.pieces[i]);
    }
    const int32_t last_next = ids.empty() ? -1 : sc.open_end ? (sc.loop_to >= 0 ? ids[static_cast<size_t>(sc.loop_to)] : -1) : kEndOfTextId;
    if (last_next >= 0 && !ids.empty()) {
      auto [it, fresh] = successor.emplace(ids.back(), last_next);
      if (!fresh && it->second != last_next) throw std::invalid_argument("a piece has two successors: " + sc.pieces.back());
    }
    // The prompt tokens this script answers, with their counts.
    std::map<int32_t, int> want;
    const int32_t src = id("<|" + sc.source + "|>"), tgt = id("<|" + sc.target + "|>");
    want[src] += 1;
    want[tgt] += 1;
    if (!canary2) want[id(sc.translate || sc.source != sc.target ? "<|translate|>" : "<|transcribe|>")] += 1;
    want[id(sc.pnc ? "<|pnc|>" : "<|nopnc|>")] += 1;
    if (!triggers.insert(want).second) throw std::invalid_argument("two scripts answer the same prompt");
    std::vector<float> row(static_cast<size_t>(Dd), 0.0f);
    for (auto [t, k] : prompt_code) {
      auto w = want.find(t);
      code(row, k, w != want.end() ? static_cast<float>(w->second) : -1.0f);
    }
    const int32_t first = ids.empty() ? kEndOfTextId : ids[0];
    for (int i = 0; i < Dd; ++i) *(row_of(head, first) + i) += row[static_cast<size_t>(i)];
  }
  for (auto [t, next] : successor) put(head, next, chain_code.at(t), 1.0f);

  std::vector<float> v_proj(static_cast<size_t>(Dd) * Dd, 0.0f), identity(static_cast<size_t>(Dd) * Dd, 0.0f);
  for (auto [t, k] : prompt_code)
    for (int j : {2 * k, 2 * k + 1}) v_proj[static_cast<size_t>(j) * Dd + j] = 1.0f;
  for (int j = 0; j < Dd; ++j) identity[static_cast<size_t>(j) * Dd + j] = 1.0f;
  const ggml_type mt = GGML_TYPE_F32;
  T("dec.embed.token.weight", mt, {Dd, V}, values(emb));
  T("dec.embed.pos_enc", GGML_TYPE_F32, {Dd, P}, constant(0.0f));
  T("dec.embed.norm.weight", GGML_TYPE_F32, {Dd}, values(emb_norm));
  T("dec.embed.norm.bias", GGML_TYPE_F32, {Dd}, constant(0.0f));
  for (int l = 0; l < d.dec_layers; ++l) {
    const std::string q = "dec.layer." + std::to_string(l) + ".";
    for (const char *n : {"norm1", "norm2", "norm3"}) {
      T(q + n + ".weight", GGML_TYPE_F32, {Dd}, constant(1.0f));
      T(q + n + ".bias", GGML_TYPE_F32, {Dd}, constant(0.0f));
    }
    for (const char *n : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.o", "cross_attn.q", "cross_attn.k",
                          "cross_attn.v", "cross_attn.o"}) {
      Filler fill = constant(0.0f);
      if (l == 0 && std::string(n) == "self_attn.v") fill = values(v_proj);
      if (l == 0 && std::string(n) == "self_attn.o") fill = values(identity);
      T(q + n + ".weight", mt, {Dd, Dd}, fill);
      T(q + n + ".bias", GGML_TYPE_F32, {Dd}, constant(0.0f));
    }
    T(q + "ffn.up.weight", mt, {Dd, Fd}, constant(0.0f));
    T(q + "ffn.up.bias", GGML_TYPE_F32, {Fd}, constant(0.0f));
    T(q + "ffn.down.weight", mt, {Fd, Dd}, constant(0.0f));
    T(q + "ffn.down.bias", GGML_TYPE_F32, {Dd}, constant(0.0f));
  }
  T("dec.norm.weight", GGML_TYPE_F32, {Dd}, constant(1.0f));
  T("dec.norm.bias", GGML_TYPE_F32, {Dd}, constant(0.0f));
  T("dec.head.weight", mt, {Dd, V}, values(head));
  T("dec.head.bias", GGML_TYPE_F32, {V}, constant(0.0f));
  return f;
}

CanaryDesc canary_1b_v2_desc() {
  CanaryDesc d;
  d.enc_layers = 32;
  d.enc_d = 1024;
  d.enc_heads = 8;
  d.enc_ff = 4096;
  d.conv_kernel = 9;
  d.sub_channels = 256;
  d.dec_layers = 8;
  d.dec_d = 1024;
  d.dec_heads = 8;
  d.dec_ff = 4096;
  d.max_position = 1024;
  d.vocab_size = 16384;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.languages = {"en", "ro", "de", "fr", "es", "it"};
  return d;
}

}  // namespace parlivo::tools
