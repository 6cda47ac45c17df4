/*
 * Shared building blocks for describing a model file and turning the description into GGUF output.
 * Helpers append header keys, vocabulary pieces and tensors to a FileDesc, where a tensor is a
 * name, type, shape and a filler that produces its numbers. file_size and write then replay keys
 * and tensors, in stored order, into a fresh GgufOut. Random fillers depend only on a seed and a
 * name, so adding or reordering tensors leaves the values of the others unchanged.
 */
#include "model_writer/file_desc.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <cmath>
#include <type_traits>
#include <utility>

namespace parlivo::tools {

namespace {

// Every step can be undone (xor with a shifted self, multiplication by an odd number), so
// different inputs never collide here, while a small change in the input spreads over the whole
// word.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// The multiplication after each xor makes the result depend on character order. The cast to
// uint8_t keeps bytes above 127 from being sign-extended, so the hash is the same whether char is
// signed or not.
uint64_t name_hash(const std::string &s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

}  // namespace

// The seed goes into the upper 32 bits before mixing, so one name gives unrelated streams under
// different seeds. The state restarts from `base` on every call, so running a filler twice yields
// the same numbers.
Filler uniform(uint32_t seed, const std::string &name, float scale, float offset) {
  const uint64_t base = mix(name_hash(name) ^ (static_cast<uint64_t>(seed) << 32));
  return [=](std::vector<float> &v) {
    // The xorshift steps below would stay at zero forever if they started there; setting the
    // lowest bit rules that out.
    uint64_t s = base | 1;
    for (float &x : v) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      // The top 24 bits, which a float holds exactly, are divided by 2^23 and shifted to [-1, 1).
      // Bits of 0 give offset - scale, and 8388608 gives offset itself.
      x = offset + scale * (static_cast<float>(s >> 40) / 8388608.0f - 1.0f);
    }
  };
}

Filler constant(float c) {
  return [c](std::vector<float> &v) { std::fill(v.begin(), v.end(), c); };
}

// Copies the shorter of the two lengths: surplus data is ignored, and elements beyond the data
// keep what the buffer already held. The filler owns its data, so the caller's vector may go away.
Filler values(std::vector<float> data) {
  return [data = std::move(data)](std::vector<float> &v) { std::copy_n(data.begin(), std::min(v.size(), data.size()), v.begin()); };
}

// Cuts only where the next byte does not continue a UTF-8 character (10xxxxxx), so no prefix ends
// inside one. "▁a" is four bytes but gives just "▁" and "▁a"; an empty string gives nothing.
std::vector<std::string> prefixes(const std::string &s) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= s.size(); ++i)
    if (i == s.size() || (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) out.push_back(s.substr(0, i));
  return out;
}


// The pointer goes into the `keys` vector, so it is good only until a key is added or erased.
Key *FileDesc::key(const std::string &name) {
  for (Key &k : keys)
    if (k.name == name) return &k;
  return nullptr;
}
// Returns the first match. TensorAdder does not check for repeated names, so a second tensor of
// the same name would not be found here.
TensorDesc *FileDesc::tensor(const std::string &name) {
  for (TensorDesc &t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}
// An existing key is replaced in place, keeping its position but possibly changing its type. This
// lets callers apply defaults first and then override single keys.
void FileDesc::set(const std::string &name, KeyValue value) {
  if (Key *k = key(name)) {
    k->value = std::move(value);
  } else {
    keys.push_back({name, std::move(value)});
  }
}
void FileDesc::erase_key(const std::string &name) {
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const Key &k) { return k.name == name; }), keys.end());
}
// Removes every tensor of that name, not just the first, and does nothing if there is none.
void FileDesc::erase_tensor(const std::string &name) {
  tensors.erase(std::remove_if(tensors.begin(), tensors.end(), [&](const TensorDesc &t) { return t.name == name; }),
                tensors.end());
}
// The index in `pieces` is the token id. Callers must handle -1 for an unknown piece or go through
// require_piece.
int32_t FileDesc::id(const std::string &piece) const {
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i] == piece) return static_cast<int32_t>(i);
  return -1;
}

namespace {

// The alternative held by each key selects the setter, and so the type stored in the file: 8u and
// 8 are written differently. The last branch takes whatever is left as an int32 array, so a new
// alternative in KeyValue needs its own branch above it.
void fill_out(const FileDesc &f, GgufOut &out) {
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
          else if constexpr (std::is_same_v<T, std::vector<float>>) out.set_f32_array(k.name, v);
          else out.set_i32_array(k.name, v);
        },
        k.value);
  }
  for (const TensorDesc &t : f.tensors) out.add_tensor(t.name, t.type, t.shape, t.fill);
}

}  // namespace

// Builds a throwaway GgufOut on each call, so the result reflects the description as it is now.
uint64_t FileDesc::file_size() const {
  GgufOut out;
  fill_out(*this, out);
  return out.file_size();
}

void FileDesc::write(const std::filesystem::path &path) const {
  GgufOut out;
  fill_out(*this, out);
  out.write(path);
}


// At 16000 samples per second the window of 400 is 25 ms and the hop of 160 is 10 ms; f_max is
// half the sample rate. The window is shorter than the FFT here.
void set_frontend_keys(FileDesc &f) {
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
}

void set_whisper_frontend_keys(FileDesc &f, int num_mels, const std::string &normalize) {
  // The defaults must come first, since the lines below overwrite some of them. Window length,
  // hop, dither and frequency limits are kept, and n_fft now equals the window length.
  set_frontend_keys(f);
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
  f.set("stt.frontend.n_fft", 400u);
  f.set("stt.frontend.window", std::string("hann_periodic"));
  f.set("stt.frontend.normalize", normalize);
  f.set("stt.frontend.pre_emphasis", 0.0f);
  f.set("stt.frontend.pad_mode", std::string("reflect"));
}

// Call this once the vocabulary is complete: f.pieces is copied into the key, so later pieces
// would not reach it. `types` must run parallel to the pieces.
void set_byte_level_tokenizer_keys(FileDesc &f, const std::string &pre, const std::vector<int32_t> &types,
                                   const std::vector<std::string> &merges) {
  f.set("tokenizer.ggml.model", std::string("gpt2"));
  f.set("tokenizer.ggml.pre", pre);
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", types);
  f.set("tokenizer.ggml.merges", merges);
}

// `prefix` is joined as it stands, so it has to end with a dot. The sizes are cast because the
// key's stored type follows the C++ type.
void set_lm_decoder_keys(FileDesc &f, const std::string &prefix, const LmDecoderKeys &k) {
  const std::pair<const char *, int> sizes[] = {
      {"decoder.n_layers", k.layers}, {"decoder.hidden_size", k.hidden},   {"decoder.intermediate_size", k.inter},
      {"decoder.n_heads", k.heads},   {"decoder.n_kv_heads", k.kv_heads}, {"decoder.head_dim", k.head_dim},
  };
  for (const auto &[name, v] : sizes) f.set(prefix + name, static_cast<uint32_t>(v));
  f.set(prefix + "decoder.hidden_act", std::string("silu"));
  f.set(prefix + "decoder.rms_norm_eps", k.rms_norm_eps);
  f.set(prefix + "decoder.rope_theta", k.rope_theta);
}

// `tied` is only recorded in the header; whether a separate head tensor exists is up to the
// caller.
void set_lm_head_keys(FileDesc &f, const std::string &prefix, int max_pos, bool tied, int64_t vocab) {
  f.set(prefix + "decoder.max_position_embeddings", static_cast<uint32_t>(max_pos));
  f.set(prefix + "decoder.tie_word_embeddings", tied);
  f.set(prefix + "decoder.vocab_size", static_cast<uint32_t>(vocab));
}

// Spells each text left to right, adding one character per merge: "the" gives "t h" and "th e".
// Adding "then" afterwards contributes only "he"-free "the n", because the earlier steps are
// already in `seen`. List order is merge priority in a byte-pair tokenizer, so earlier texts rank
// higher.
std::vector<std::string> prefix_merges(const std::vector<std::string> &text) {
  std::vector<std::string> merges;
  std::set<std::string> seen;
  for (const std::string &t : text) {
    const std::vector<std::string> pre = prefixes(t);
    for (size_t i = 1; i < pre.size(); ++i) {
      const std::string m = pre[i - 1] + " " + pre[i].substr(pre[i - 1].size());
      if (seen.insert(m).second) merges.push_back(m);
    }
  }
  return merges;
}

// A known piece keeps its first id and type, and the new type is ignored. Both vectors grow
// together, so types[i] belongs to pieces[i] as long as the list was empty at the start and pieces
// are added only through here.
void VocabularyBuilder::add(const std::string &piece, int32_t type) {
  if (std::find(f.pieces.begin(), f.pieces.end(), piece) != f.pieces.end()) return;
  f.pieces.push_back(piece);
  types.push_back(type);
}

void VocabularyBuilder::add_text(const std::vector<std::string> &pieces, int size) {
  for (const std::string &t : pieces)
    for (const std::string &pre : prefixes(t)) add(pre, 1);
  // Padding is named after its own id: with 10 pieces and size 12 it adds "tok10" and "tok11". A
  // size of 0, or one already reached, adds nothing.
  for (int i = static_cast<int>(f.pieces.size()); i < size; ++i) add("tok" + std::to_string(i), 1);
}

// Shapes are in ggml order, fastest dimension first, so {in, out} means `out` rows of `in` values.
void TensorAdder::operator()(const std::string &name, ggml_type type, std::vector<int64_t> shape, Filler fill) const {
  f.tensors.push_back({name, type, std::move(shape), std::move(fill)});
}

// `name` only selects the random stream and need not be the tensor's name; two tensors given the
// same name and seed get the same sequence.
Filler TensorAdder::random(const std::string &name, float scale, float offset) const {
  return uniform(seed, name, scale, offset);
}

// Dividing by the root of the input width keeps the typical output size steady as layers widen,
// since a sum of `in` random terms grows with that root. At weight_scale 0.08 and in = 16 the
// values lie within 0.24 / 4 = 0.06 of zero.
void TensorAdder::matrix(const std::string &name, int64_t in, int64_t out) const {
  (*this)(name, matrix_type, {in, out}, random(name, weight_scale * 3.0f / std::sqrt(static_cast<float>(in))));
}

// Vectors stay F32 even when matrices are quantized. Norm weights pass an offset of 1 to stay near
// identity, while biases centre on zero.
void TensorAdder::vector(const std::string &name, int64_t n, float scale, float offset) const {
  (*this)(name, GGML_TYPE_F32, {n}, random(name, scale, offset));
}

void set_encoder_keys(FileDesc &f, const std::string &c, const EncoderShape &e, int pos_emb_max_len) {
  f.set(c + "encoder.n_layers", static_cast<uint32_t>(e.layers));
  f.set(c + "encoder.d_model", static_cast<uint32_t>(e.d));
  f.set(c + "encoder.n_heads", static_cast<uint32_t>(e.heads));
  f.set(c + "encoder.d_ff", static_cast<uint32_t>(e.ff));
  f.set(c + "encoder.conv_kernel", static_cast<uint32_t>(e.conv_kernel));
  // A constant, not a field of the shape, because add_encoder_tensors always lays out the same
  // subsampling stack.
  f.set(c + "encoder.subsampling_factor", 8u);
  f.set(c + "encoder.subsampling_channels", static_cast<uint32_t>(e.sub_channels));
  f.set(c + "encoder.pos_emb_max_len", static_cast<uint32_t>(pos_emb_max_len));
}

void add_encoder_tensors(FileDesc &f, const EncoderShape &e) {
  const float s = e.weight_scale;
  const int64_t D = e.d, Ch = e.sub_channels, F = e.ff, K = e.conv_kernel, H = e.heads;
  const TensorAdder T{f, e.seed, e.weight_scale, e.matrix_type};
  auto rnd = [&](const std::string &name, float scale) { return T.random(name, scale); };
  auto mat = [&](const std::string &name, int64_t in, int64_t out) { T.matrix(name, in, out); };
  auto vec = [&](const std::string &name, int64_t n, float scale, float offset = 0.0f) { T.vector(name, n, scale, offset); };
  const std::string pe = "enc.pre_encode.";
  // Convolution 0 takes the single input channel. 2 and 5 are depthwise, one 3 x 3 kernel per
  // channel, and each is followed by a 1 x 1 convolution (3 and 6) that mixes the channels. The
  // skipped indices carry no tensors.
  for (int i : {0, 2, 5}) {
    T(pe + "conv." + std::to_string(i) + ".weight", e.conv_type, {3, 3, 1, Ch}, rnd(pe + std::to_string(i), 0.3f));
    vec(pe + "conv." + std::to_string(i) + ".bias", Ch, 0.05f);
    if (i != 0) {
      const int j = i + 1;
      T(pe + "conv." + std::to_string(j) + ".weight", e.conv_type, {1, 1, Ch, Ch}, rnd(pe + std::to_string(j), 0.4f));
      vec(pe + "conv." + std::to_string(j) + ".bias", Ch, 0.05f);
    }
  }
  // The channels and remaining frequency bins are flattened into one vector per time step, so
  // freq_bins must match what the convolutions leave over.
  mat(pe + "out.weight", Ch * e.freq_bins, D);
  vec(pe + "out.bias", D, 0.05f);
  // Governs only the layers inside the blocks; subsampling, norms and conv.bn keep their biases
  // regardless.
  auto bias = [&](const std::string &name, int64_t n) {
    if (e.biases) vec(name, n, 0.05f);
  };
  for (int b = 0; b < e.layers; ++b) {
    const std::string q = "enc.blocks." + std::to_string(b) + ".";
    auto norm = [&](const std::string &n) {
      vec(q + n + ".weight", D, 0.1f, 1.0f);
      vec(q + n + ".bias", D, 0.05f);
    };
    norm("norm_ff1");
    mat(q + "ff1.linear1.weight", D, F);
    bias(q + "ff1.linear1.bias", F);
    mat(q + "ff1.linear2.weight", F, D);
    bias(q + "ff1.linear2.bias", D);
    norm("norm_attn");
    for (const char *n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      mat(q + "attn." + n + ".weight", D, D);
      bias(q + "attn." + n + ".bias", D);
    }
    mat(q + "attn.linear_pos.weight", D, D);
    // One row of D / H values per head. The division is whole-number, so D must be a multiple of
    // H; 1024 over 8 heads gives 128.
    T(q + "attn.pos_bias_u", GGML_TYPE_F32, {D / H, H}, rnd(q + "u", 0.1f));
    T(q + "attn.pos_bias_v", GGML_TYPE_F32, {D / H, H}, rnd(q + "v", 0.1f));
    norm("norm_conv");
    // Produces 2 * D channels because the gated linear unit after it uses one half to gate the
    // other, leaving D for the depthwise convolution.
    T(q + "conv.pointwise1.weight", e.conv_type, {1, D, 2 * D}, rnd(q + "pw1", s * 3.0f / std::sqrt(float(D))));
    bias(q + "conv.pointwise1.bias", 2 * D);
    T(q + "conv.depthwise.weight", e.conv_type, {K, 1, D}, rnd(q + "dw", 0.3f));
    bias(q + "conv.depthwise.bias", D);
    T(q + "conv.pointwise2.weight", e.conv_type, {1, D, D}, rnd(q + "pw2", s * 3.0f / std::sqrt(float(D))));
    bias(q + "conv.pointwise2.bias", D);
    vec(q + "conv.bn.weight", D, 0.1f, 1.0f);
    vec(q + "conv.bn.bias", D, 0.05f);
    // Running statistics exist only for batch norm. The variance is drawn from about 0.8 to 1.2,
    // so it stays positive for the square root.
    if (e.batch_norm) {
      vec(q + "conv.bn.running_mean", D, 0.05f);
      vec(q + "conv.bn.running_var", D, 0.2f, 1.0f);
    }
    norm("norm_ff2");
    mat(q + "ff2.linear1.weight", D, F);
    bias(q + "ff2.linear1.bias", F);
    mat(q + "ff2.linear2.weight", F, D);
    bias(q + "ff2.linear2.bias", D);
    norm("norm_out");
  }
}

// Fixes the names, shapes and order of the decoder's layers and leaves the contents to the two
// callbacks, which lets random and scripted decoders share one layout. Callers may rely on the
// order, with self-attention's first matrix opening each layer.
void add_decoder_layers(const DecoderLayout &y, int layers, int64_t d, int64_t ff, const MatrixAdd &matrix,
                        const VectorAdd &vector) {
  for (int l = 0; l < layers; ++l) {
    const std::string q = y.layer + std::to_string(l) + ".";
    auto norm = [&](const std::string &n) {
      // The flag is true only for norm weights, which must sit around 1; norm biases and dense
      // biases get false and sit around 0.
      vector(q + n + ".weight", d, true);
      vector(q + n + ".bias", d, false);
    };
    auto dense = [&](const std::string &n, int64_t in, int64_t out) {
      matrix(q + n + ".weight", in, out);
      vector(q + n + ".bias", out, false);
    };
    norm(y.norm[0]);
    for (const std::string &n : y.self_attn) dense(n, d, d);
    norm(y.norm[1]);
    for (const std::string &n : y.cross_attn) dense(n, d, d);
    norm(y.norm[2]);
    dense(y.ff_in, d, ff);
    dense(y.ff_out, ff, d);
  }
}

// Covers the embedding, the layers and the final norm, but adds no output head or head bias; those
// are left to the caller.
void add_seeded_decoder(const TensorAdder &add, const DecoderLayout &layout, const std::string &final_norm, int layers,
                        int64_t d, int64_t ff, int64_t vocab, int64_t positions) {
  add("dec.embed.token.weight", add.matrix_type, {d, vocab}, add.random("emb", 1.0f));
  add("dec.embed.pos_enc", GGML_TYPE_F32, {d, positions}, add.random("pos", 0.5f));
  add.vector("dec.embed.norm.weight", d, 0.1f, 1.0f);
  add.vector("dec.embed.norm.bias", d, 0.05f);
  add_decoder_layers(
      layout, layers, d, ff, [&](const std::string &name, int64_t in, int64_t out) { add.matrix(name, in, out); },
      [&](const std::string &name, int64_t n, bool norm) {
        if (norm) add.vector(name, n, 0.1f, 1.0f);
        else add.vector(name, n, 0.05f);
      });
  add.vector(final_norm + ".weight", d, 0.1f, 1.0f);
  add.vector(final_norm + ".bias", d, 0.05f);
}

}  // namespace parlivo::tools

namespace parlivo::tools {

void add_audio_encoder_tensors(const TensorAdder &T, ggml_type conv_type, int64_t M, int64_t E, int64_t F, int64_t S,
                               int layers, const std::string &final_norm) {
  auto norm = [&](const std::string &name, int64_t n) {
    T.vector(name + ".weight", n, 0.1f, 1.0f);
    T.vector(name + ".bias", n, 0.05f);
  };
  auto dense = [&](const std::string &name, int64_t in, int64_t out, bool bias) {
    T.matrix(name + ".weight", in, out);
    if (bias) T.vector(name + ".bias", out, 0.05f);
  };
  // Follows the rule of TensorAdder::matrix with the kernel counted in: each output sums 3 * M
  // inputs. For M = 128 and weight_scale 0.08 the scale is 0.24 / 19.6, about 0.012.
  T("enc.conv.0.weight", conv_type, {3, M, E}, T.random("conv0", T.weight_scale * 3.0f / std::sqrt(3.0f * M)));
  T.vector("enc.conv.0.bias", E, 0.05f);
  T("enc.conv.1.weight", conv_type, {3, E, E}, T.random("conv1", T.weight_scale * 3.0f / std::sqrt(3.0f * E)));
  T.vector("enc.conv.1.bias", E, 0.05f);
  T("enc.pos_emb.weight", GGML_TYPE_F32, {E, S}, T.random("enc.pos", 0.5f));
  norm(final_norm, E);
  for (int b = 0; b < layers; ++b) {
    const std::string p = "enc.blocks." + std::to_string(b) + ".";
    norm(p + "norm_attn", E);
    dense(p + "attn.q", E, E, true);
    // The key projection is the one dense layer here without a bias.
    dense(p + "attn.k", E, E, false);
    dense(p + "attn.v", E, E, true);
    dense(p + "attn.out", E, E, true);
    norm(p + "norm_ffn", E);
    dense(p + "ffn.fc1", E, F, true);
    dense(p + "ffn.fc2", F, E, true);
  }
}

void add_seeded_lm_blocks(const TensorAdder &add, int layers, int64_t H, int64_t QW, int64_t KW, int64_t head_dim,
                          int64_t I) {
  for (int l = 0; l < layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    add.vector(p + "norm_attn.weight", H, 0.1f, 1.0f);
    add.vector(p + "norm_ffn.weight", H, 0.1f, 1.0f);
    add.matrix(p + "attn.q.weight", H, QW);
    add.matrix(p + "attn.k.weight", H, KW);
    add.matrix(p + "attn.v.weight", H, KW);
    add.matrix(p + "attn.o.weight", QW, H);
    // The query and key norms act on single heads, hence the length head_dim. Passing 0 leaves
    // them out for decoders without them.
    if (head_dim > 0) {
      add.vector(p + "attn.q_norm.weight", head_dim, 0.2f, 1.0f);
      add.vector(p + "attn.k_norm.weight", head_dim, 0.2f, 1.0f);
    }
    add.matrix(p + "ffn.gate.weight", H, I);
    add.matrix(p + "ffn.up.weight", H, I);
    add.matrix(p + "ffn.down.weight", I, H);
  }
}

// For ids that go into a header: a -1 cast to uint32_t would be stored as 4294967295, so a missing
// piece stops the build with its name instead.
int32_t require_piece(const FileDesc &f, const std::string &s) {
  const int32_t i = f.id(s);
  if (i < 0) throw std::invalid_argument("no piece " + s);
  return i;
}

}  // namespace parlivo::tools
