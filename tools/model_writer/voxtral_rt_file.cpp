/*
 * Builds the whole description of a voxtral_realtime model file: vocabulary, metadata keys and
 * tensors, collected in one FileDesc. build_voxtral_rt adds the pieces first, since their order
 * fixes the ids and their count V sizes the embedding, then writes the keys from the same
 * VoxtralRtDesc that later gives the tensor shapes. After that the path splits: a scripted
 * description gets hand-set weights from add_scripted_tensors, any other gets seeded random ones.
 * Both paths write the same tensor names and shapes, so a tensor added or reshaped in one must
 * change in the other too.
 */
#include "model_writer/voxtral_rt_file.h"

#include <algorithm>
#include <cmath>

#include "model_writer/byte_level.h"

namespace parlivo::tools {

namespace {

// A matrix [in, out] (in contiguous) of zeros with the given entries.
struct Sparse {
  int64_t in, out;
  std::vector<float> v;
  Sparse(int64_t i, int64_t o) : in(i), out(o), v(size_t(i * o), 0.0f) {}
  // ggml stores the first dimension contiguously, so the inputs of one output lie together: with
  // in = 16, at(3, 2) is element 2 * 16 + 3 = 35. No bounds are checked; i must stay below in and
  // o below out.
  float &at(int64_t i, int64_t o) { return v[size_t(o * in + i)]; }
};

// The hand-set weights form a small state machine: the audio becomes one number on the last
// decoder dimension, and decoder layer 0 rewrites the current token's code into the next one's.
// The codes take dimensions 0 to 5 and the speech mark D - 1, so D must be at least 7. The four
// units need d.inter of at least 4, and the stem needs two encoder channels.
void add_scripted_tensors(FileDesc &f, const VoxtralRtDesc &d, int64_t V) {
  const int64_t E = d.enc_d, M = d.mel_bins, He = int64_t(d.enc_heads) * d.enc_head_dim, D = d.hidden;
  auto put = [&](const std::string &name, std::vector<int64_t> shape, std::vector<float> v) {
    f.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), values(std::move(v))});
  };
  auto zeros = [&](const std::string &name, std::vector<int64_t> shape) {
    int64_t n = 1;
    for (int64_t x : shape) n *= x;
    put(name, std::move(shape), std::vector<float>(size_t(n), 0.0f));
  };
  auto ones = [&](const std::string &name, int64_t n) { put(name, {n}, std::vector<float>(size_t(n), 1.0f)); };
  // Stem: channel 0 = 10 x (mean log-mel + 0.2) of the current frame (silence is
  // -0.625, the test audio's noise well above 0), channel 1 a constant; the second
  // convolution averages channel 0 over its two newest frames.
  std::vector<float> c0(size_t(3 * M * E), 0.0f), b0(size_t(E), 0.0f);
  // Position 2 is the newest of the kernel's three frames. With M = 16 each bin weighs 0.625; with
  // the bias of 2, silence gives 10 * -0.625 + 2 = -4.25 and a mean of 0 gives 2, so the sign
  // tells them apart.
  for (int64_t m = 0; m < M; ++m) c0[size_t((0 * M + m) * 3 + 2)] = 10.0f / float(M);
  b0[0] = 2.0f;
  // Channel 1 has no input weights in either convolution, so its bias alone sets it, whatever the
  // audio holds.
  b0[1] = 1.0f;
  put("enc.conv.0.weight", {3, M, E}, c0);
  put("enc.conv.0.bias", {E}, b0);
  std::vector<float> c1(size_t(3 * E * E), 0.0f), b1(size_t(E), 0.0f);
  c1[size_t((0 * E + 0) * 3 + 1)] = 0.5f;
  c1[size_t((0 * E + 0) * 3 + 2)] = 0.5f;
  b1[1] = 1.0f;
  put("enc.conv.1.weight", {3, E, E}, c1);
  put("enc.conv.1.bias", {E}, b1);
  ones("enc.final_norm.weight", E);
  for (int l = 0; l < d.enc_layers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    ones(b + "norm_attn.weight", E);
    // With zero output matrices and biases, attention and feed-forward add nothing and the
    // residual leaves the block as it came in.
    zeros(b + "attn.q.weight", {E, He});
    zeros(b + "attn.q.bias", {He});
    zeros(b + "attn.k.weight", {E, He});
    zeros(b + "attn.v.weight", {E, He});
    zeros(b + "attn.v.bias", {He});
    zeros(b + "attn.out.weight", {He, E});
    zeros(b + "attn.out.bias", {E});
    ones(b + "norm_ffn.weight", E);
    zeros(b + "ffn.gate.weight", {E, d.enc_ff});
    zeros(b + "ffn.up.weight", {E, d.enc_ff});
    zeros(b + "ffn.down.weight", {d.enc_ff, E});
    zeros(b + "ffn.down.bias", {E});
  }
  // Projector: the mean of channel 0 over the token's frames into the speech dimension.
  const int64_t speech = D - 1;
  Sparse p1(E * d.downsample, D), p2(D, D);
  // The input is d.downsample encoder frames laid end to end, E values each, so channel 0 of frame
  // k sits at k * E: 0, 16, 32 and 48 by default, each weighted 0.25.
  for (int k = 0; k < d.downsample; ++k) p1.at(k * E, 0) = 1.0f / float(d.downsample);
  // The mean arrives on dimension 0, which in the decoder is the padding token's code, so it has
  // to move to a dimension no token uses.
  p2.at(0, speech) = 0.4f;
  put("proj.linear_1.weight", {p1.in, p1.out}, p1.v);
  put("proj.linear_2.weight", {p2.in, p2.out}, p2.v);

  // Decoder codes: one dimension per token of the script's chain.
  const int32_t pad = kVoxtralRtPadId, eos = 2;
  // These lookups need the vocabulary to be finished: the two words come from the text list in
  // build_voxtral_rt, the full stop is one of the byte pieces.
  std::vector<int32_t> chain = {f.id("Hello"), f.id(spelled(" world")), f.id(".")};
  std::vector<int32_t> coded = {pad, 1, eos};
  coded.insert(coded.end(), chain.begin(), chain.end());
  // A code is the position in coded: padding 0, id 1 at 1, end of text 2, the script's pieces 3 to
  // 5. A token not listed would get 6, so add it to coded before using it here.
  auto code = [&](int32_t t) { return int64_t(std::find(coded.begin(), coded.end(), t) - coded.begin()); };
  Sparse emb(D, V);
  // Coded tokens are one-hot and all other rows stay zero. As the embedding is also the head, a
  // coded token's logit is the normalised residual on its own dimension, and uncoded tokens score
  // 0.
  for (int32_t t : coded) emb.at(code(t), t) = 1.0f;
  put("dec.token_embd.weight", {D, V}, emb.v);
  // Units: (padding, speech) -> first piece; piece i -> piece i + 1; last -> end.
  struct Unit {
    int32_t from, to;
    bool needs_speech;
  };
  std::vector<Unit> units = {{pad, chain[0], true}};
  for (size_t i = 0; i + 1 < chain.size(); ++i) units.push_back({chain[i], chain[i + 1], false});
  // End of text has no unit of its own, so once reached it keeps its code and predicts itself.
  units.push_back({chain.back(), d.script_loops ? pad : eos, false});
  const float G = 20.0f, rD = std::sqrt(float(D));
  const int64_t Hq = int64_t(d.heads) * d.head_dim, Hkv = int64_t(d.kv_heads) * d.head_dim, F = d.inter;
  for (int l = 0; l < d.dec_layers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    ones(b + "norm_attn.weight", D);
    ones(b + "norm_ffn.weight", D);
    zeros(b + "attn.q.weight", {D, Hq});
    zeros(b + "attn.k.weight", {D, Hkv});
    zeros(b + "attn.v.weight", {D, Hkv});
    zeros(b + "attn.o.weight", {Hq, D});
    Sparse gate(D, F), up(D, F), down(F, D);
    // Only layer 0 gets units, one column j each; deeper layers keep a zero down matrix and pass
    // the residual on. Units in a second layer would advance the chain twice for one token.
    for (size_t u = 0; l == 0 && u < units.size(); ++u) {
      const Unit &x = units[u];
      const int64_t j = int64_t(u);
      // The normalised input carries 1 / |x| on the token's code and s / |x| on the
      // speech dimension.
      if (x.needs_speech) {
        // The gate sum is G * (s - 0.3) / |x|, so the unit opens only when the speech mark s
        // exceeds 0.3. With s = 1, |x| is 1.41 and the gate about 9.9; with s = 0.1 it is about
        // -4, and padding follows padding.
        gate.at(speech, j) = G / rD;
        gate.at(code(x.from), j) = -0.3f * G / rD;
      } else {
        gate.at(code(x.from), j) = G / rD;
      }
      // Up reads the source code alone. Speech also opens the first unit's gate while a script
      // piece is the input, but up is then 0 on the padding code and the product adds nothing.
      up.at(code(x.from), j) = 1.0f / rD;
      // For a one-hot input the gate sums to 20 and up to 1, so the old code drops from 1 to about
      // -19 while the new one rises to about 20.
      down.at(j, code(x.to)) = 1.0f;
      down.at(j, code(x.from)) = -1.0f;
    }
    put(b + "ffn.gate.weight", {D, F}, gate.v);
    put(b + "ffn.up.weight", {D, F}, up.v);
    put(b + "ffn.down.weight", {F, D}, down.v);
    zeros(b + "ada.linear_1.weight", {D, d.ada_hidden});
    zeros(b + "ada.linear_2.weight", {d.ada_hidden, D});
  }
  ones("dec.output_norm.weight", D);
  std::vector<float> inv(size_t(D / 2));
  for (size_t j = 0; j < inv.size(); ++j) inv[j] = std::pow(10000.0f, -2.0f * float(j) / float(D));
  put("dec.time_embed.inv_freq", {int64_t(inv.size())}, inv);
}

}  // namespace

// A hidden size of 2 still leaves the time embedding D / 2 = 1 frequency. The weights stay seeded,
// since two dimensions cannot hold the script's codes.
VoxtralRtDesc voxtral_rt_smallest_desc(uint32_t seed) {
  VoxtralRtDesc d;
  d.enc_layers = d.dec_layers = 1;
  d.enc_d = 2, d.enc_heads = 1, d.enc_head_dim = 2, d.enc_ff = 2, d.mel_bins = 2, d.enc_window = 1, d.downsample = 1;
  d.hidden = 2, d.inter = 2, d.heads = 1, d.kv_heads = 1, d.head_dim = 2, d.ada_hidden = 1;
  d.dec_window = 1, d.max_pos = 16, d.default_delay = 1;
  d.seed = seed;
  return d;
}

// The decoder's head_dim cannot be derived from hidden / heads, which is 96: its 32 heads of 128
// span 4096 and its 8 key/value heads 1024, beside a hidden size of 3072.
VoxtralRtDesc voxtral_rt_release_desc(ggml_type type) {
  VoxtralRtDesc d;
  d.enc_layers = 32, d.enc_d = 1280, d.enc_heads = 20, d.enc_head_dim = 64, d.enc_ff = 5120, d.mel_bins = 128;
  d.enc_window = 750, d.downsample = 4;
  d.dec_layers = 26, d.hidden = 3072, d.inter = 9216, d.heads = 32, d.kv_heads = 8, d.head_dim = 128;
  d.ada_hidden = 32, d.dec_window = 8192, d.max_pos = 131072, d.default_delay = 6;
  d.rope_theta = 1e6f;
  d.matrix_type = type;
  // This type also covers the ada matrices, which build_voxtral_rt writes with conv_type.
  d.conv_type = GGML_TYPE_F16;
  d.vocab_size = 131072;
  return d;
}

FileDesc build_voxtral_rt(const VoxtralRtDesc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // A piece's id is its position, so these three must stay first: the bos and eos keys below name
  // ids 1 and 2.
  vocab.add("<unk>", 3);
  vocab.add("<s>", 3);
  vocab.add("</s>", 3);
  // Fillers take ids 3 to 31, each named by its own id, so that [STREAMING_PAD] lands on 32 and
  // [STREAMING_WORD] on 33. Byte b then has id 34 + b.
  while (static_cast<int>(f.pieces.size()) < kVoxtralRtPadId)
    vocab.add("[CONTROL_" + std::to_string(f.pieces.size()) + "]", 3);
  vocab.add("[STREAMING_PAD]", 3);
  vocab.add("[STREAMING_WORD]", 3);
  for (int b = 0; b < 256; ++b) vocab.add(byte_char(b), 1);
  const std::vector<std::string> text = {"Hello", spelled(" world"), spelled(" again")};
  vocab.add_text(text, d.vocab_size);
  // V is read only after the last piece is added, because the head keys and the embedding's shape
  // both depend on it.
  const int64_t V = static_cast<int64_t>(f.pieces.size());

  const std::string p = "stt.voxtral_realtime.";
  f.set("general.architecture", std::string("voxtral_realtime"));
  f.set("general.languages", std::vector<std::string>{"en", "ro"});
  set_byte_level_tokenizer_keys(f, "tekken", vocab.types, prefix_merges(text));
  f.set("tokenizer.ggml.bos_token_id", 1u);
  f.set("tokenizer.ggml.eos_token_id", 2u);
  const uint32_t D = static_cast<uint32_t>(d.hidden);
  const std::pair<const char *, uint32_t> enc[] = {
      {"encoder.n_layers", d.enc_layers},     {"encoder.d_model", d.enc_d},
      {"encoder.n_heads", d.enc_heads},       {"encoder.n_kv_heads", d.enc_heads},
      {"encoder.head_dim", d.enc_head_dim},   {"encoder.ffn_dim", d.enc_ff},
      {"encoder.num_mel_bins", d.mel_bins},   {"encoder.max_position_embeddings", 8192},
      {"encoder.sliding_window", d.enc_window},
  };
  for (const auto &[k, v] : enc) f.set(p + k, v);
  f.set(p + "encoder.rope_theta", 1e6f);
  f.set(p + "encoder.rms_norm_eps", 1e-5f);
  f.set(p + "encoder.hidden_act", std::string("silu"));
  f.set(p + "projector.downsample_factor", static_cast<uint32_t>(d.downsample));
  // This has to equal the input width of proj.linear_1, 16 * 4 = 64 by default.
  f.set(p + "projector.input_dim", static_cast<uint32_t>(d.enc_d * d.downsample));
  f.set(p + "projector.hidden_act", std::string("gelu"));
  f.set(p + "projector.audio_length_per_tok", static_cast<uint32_t>(2 * d.downsample));
  set_lm_decoder_keys(f, p, {d.dec_layers, d.hidden, d.inter, d.heads, d.kv_heads, d.head_dim, 1e-5f, d.rope_theta});
  f.set(p + "decoder.sliding_window", static_cast<uint32_t>(d.dec_window));
  set_lm_head_keys(f, p, d.max_pos, true, V);
  f.set(p + "time.default_num_delay_tokens", static_cast<uint32_t>(d.default_delay));
  f.set(p + "time.embed_theta", 10000.0f);
  f.set(p + "time.embed_dim", D);
  f.set(p + "time.ada_hidden", static_cast<uint32_t>(d.ada_hidden));
  f.set(p + "streaming_pad_token_id", static_cast<uint32_t>(kVoxtralRtPadId));
  set_frontend_keys(f);
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(d.mel_bins));
  f.set("stt.frontend.n_fft", 400u);
  f.set("stt.frontend.window", std::string("hann_periodic"));
  f.set("stt.frontend.normalize", std::string("global"));
  f.set("stt.frontend.global_log_mel_max", 1.5f);
  f.set("stt.frontend.pre_emphasis", 0.0f);
  f.set("stt.frontend.pad_mode", std::string("reflect"));

  // The scripted path writes F32 throughout, so matrix_type, conv_type, seed and weight_scale have
  // no effect on it. It returns here because the code below adds tensors of the same names.
  if (d.scripted) {
    add_scripted_tensors(f, d, V);
    return f;
  }
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const int64_t E = d.enc_d, M = d.mel_bins, He = int64_t(d.enc_heads) * d.enc_head_dim;
  // The scale shrinks with the root of the number of inputs, so wider layers do not give larger
  // sums: 3 * 16 inputs give 0.3 / sqrt(48), about 0.043.
  T("enc.conv.0.weight", d.conv_type, {3, M, E}, T.random("enc.conv.0.weight", 0.3f / std::sqrt(float(3 * M))));
  T.vector("enc.conv.0.bias", E, 0.05f);
  T("enc.conv.1.weight", d.conv_type, {3, E, E}, T.random("enc.conv.1.weight", 0.6f / std::sqrt(float(3 * E))));
  T.vector("enc.conv.1.bias", E, 0.05f);
  T.vector("enc.final_norm.weight", E, 0.1f, 1.0f);
  for (int l = 0; l < d.enc_layers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    T.vector(b + "norm_attn.weight", E, 0.1f, 1.0f);
    T.matrix(b + "attn.q.weight", E, He);
    T.vector(b + "attn.q.bias", He, 0.05f);
    T.matrix(b + "attn.k.weight", E, He);
    T.matrix(b + "attn.v.weight", E, He);
    T.vector(b + "attn.v.bias", He, 0.05f);
    T.matrix(b + "attn.out.weight", He, E);
    T.vector(b + "attn.out.bias", E, 0.05f);
    T.vector(b + "norm_ffn.weight", E, 0.1f, 1.0f);
    T.matrix(b + "ffn.gate.weight", E, d.enc_ff);
    T.matrix(b + "ffn.up.weight", E, d.enc_ff);
    T.matrix(b + "ffn.down.weight", d.enc_ff, E);
    T.vector(b + "ffn.down.bias", E, 0.05f);
  }
  T.matrix("proj.linear_1.weight", E * d.downsample, D);
  T.matrix("proj.linear_2.weight", D, D);
  // The embedding is also the head: larger values give decisive logits.
  T("dec.token_embd.weight", d.matrix_type, {D, V}, T.random("dec.token_embd.weight", 1.0f));
  const int64_t Hq = int64_t(d.heads) * d.head_dim, Hkv = int64_t(d.kv_heads) * d.head_dim;
  for (int l = 0; l < d.dec_layers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    T.vector(b + "norm_attn.weight", D, 0.1f, 1.0f);
    T.vector(b + "norm_ffn.weight", D, 0.1f, 1.0f);
    T.matrix(b + "attn.q.weight", D, Hq);
    T.matrix(b + "attn.k.weight", D, Hkv);
    T.matrix(b + "attn.v.weight", D, Hkv);
    T.matrix(b + "attn.o.weight", Hq, D);
    T.matrix(b + "ffn.gate.weight", D, d.inter);
    T.matrix(b + "ffn.up.weight", D, d.inter);
    T.matrix(b + "ffn.down.weight", d.inter, D);
    // The time projection stays unquantised (its inner width is no block multiple).
    const float ada = d.weight_scale * 3.0f;
    // By default the scales are 0.24 / sqrt(32), about 0.042, here and 0.24 / sqrt(16) = 0.06 for
    // the second matrix.
    T(b + "ada.linear_1.weight", d.conv_type, {D, d.ada_hidden}, T.random(b + "ada.linear_1.weight", ada / std::sqrt(float(D))));
    T(b + "ada.linear_2.weight", d.conv_type, {d.ada_hidden, D},
      T.random(b + "ada.linear_2.weight", ada / std::sqrt(float(d.ada_hidden))));
  }
  T.vector("dec.output_norm.weight", D, 0.1f, 1.0f);
  // With D = 32 there are 16 frequencies, falling from 1 over 0.562 to about 0.00018. The base
  // must match the time.embed_theta key.
  std::vector<float> inv(static_cast<size_t>(D / 2));
  for (size_t j = 0; j < inv.size(); ++j)
    inv[j] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(j) / static_cast<double>(D)));
  T("dec.time_embed.inv_freq", GGML_TYPE_F32, {static_cast<int64_t>(inv.size())}, values(inv));
  return f;
}

}  // namespace parlivo::tools
