/*
 * Turns a moonshine description into a FileDesc that holds metadata keys, vocabulary and tensors;
 * the two presets only fill in descriptions. build_moonshine adds the vocabulary first, because
 * the vocabulary size and the script's piece ids are read back from it, then the keys, the seeded
 * encoder and last the decoder. The vocabulary and decoder steps take plain arguments rather than
 * a MoonshineDesc, so a writer with a different encoder can call them too. They all work on the
 * same FileDesc.
 */
#include "model_writer/moonshine_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

namespace parlivo::tools {

namespace {

// Strength of the feed-forward's push from a token's code to its successor's.
constexpr float kChainPush = 50.0f;

}  // namespace

// Each distinct script piece needs a code two dimensions wide, as do the start and end tokens.
// Width 288 therefore holds 144 codes and `tokens` can be at most 142; beyond that
// add_moonshine_decoder throws. Setting `scripted` explicitly makes zero tokens mean an immediate
// end of text instead of seeded decoder weights.
MoonshineDesc moonshine_release_desc(int tokens) {
  MoonshineDesc d;
  d.enc_layers = 6;
  d.dec_layers = 6;
  d.d = 288;
  d.heads = 8;
  d.enc_ff = 1152;
  d.dec_ff = 1152;
  d.max_positions = 448;
  d.pad_head_multiple = 8;
  d.stem_channels = {288, 576, 288};
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.vocab_size = 32768;
  d.scripted = true;
  for (int i = 0; i < tokens; ++i) d.script.push_back("\xE2\x96\x81w" + std::to_string(i));
  return d;
}

// Not scripted, so the decoder gets seeded weights. The last stem channel equals the width because
// the norm after the stem is sized by the width.
MoonshineDesc moonshine_smallest_desc() {
  MoonshineDesc d;
  d.enc_layers = 1;
  d.dec_layers = 1;
  d.d = 8;
  d.heads = 2;
  d.enc_ff = 8;
  d.dec_ff = 4;
  d.max_positions = 8;
  d.pad_head_multiple = 0;
  d.stem_channels = {8, 4, 8};
  d.stem_kernels = {3, 3, 3};
  d.stem_strides = {2, 2, 2};
  d.vocab_size = 8;
  return d;
}

void add_moonshine_vocabulary(FileDesc &f, const std::vector<std::string> &extra, const std::vector<std::string> &script,
                              int vocab_size) {
  VocabularyBuilder vocab{f, {}};
  // The order of these calls matters: the first three pieces must land on ids 0, 1 and 2, the
  // constants that the id keys below and the decoder's codes rely on.
  vocab.add("<unk>", 2);
  vocab.add("<s>", 3);
  vocab.add("</s>", 3);
  vocab.add("\xE2\x96\x81", 1);
  std::vector<std::string> text = extra;
  text.insert(text.end(), script.begin(), script.end());
  vocab.add_text(text, vocab_size);
  f.set("general.languages", std::vector<std::string>{"en"});
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  f.set("tokenizer.ggml.unknown_token_id", static_cast<uint32_t>(kMoonshineUnkId));
  f.set("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(kMoonshineBosId));
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(kMoonshineEosId));
}

void add_moonshine_decoder(FileDesc &f, const TensorAdder &T, const MoonshineDecoderShape &d) {
  // The decoder's weights: seeded, or zero but for the scripted codes and chain.
  std::vector<float> emb, fc1, fc1_b, fc2;
  // An empty script still counts as scripted when `scripted` or `open_end` is set. With `scripted`
  // alone the chain is then just start token to end of text.
  const bool scripted = d.scripted || !d.script.empty() || d.open_end;
  const int64_t D = d.d, Fd = d.ff, V = static_cast<int64_t>(f.pieces.size());
  if (scripted) {
    std::vector<int32_t> ids;
    for (const std::string &piece : d.script) ids.push_back(f.id(piece));
    std::map<int32_t, int> code;
    // A set, so a piece that occurs twice in the script still gets one code, and codes follow the
    // order of token ids. The start and end tokens are coded even if the script is empty.
    std::set<int32_t> coded = {kMoonshineBosId, kMoonshineEosId};
    coded.insert(ids.begin(), ids.end());
    for (int32_t t : coded) code.emplace(t, static_cast<int>(code.size()));
    // Two dimensions per code: a width of 8 holds four codes, which are start, end and two
    // distinct pieces.
    if (D < 2 * static_cast<int64_t>(code.size())) throw std::invalid_argument("decoder too narrow for the script");
    std::map<int32_t, int32_t> successor;
    // Repeating the same pair is harmless, a different successor is an error. The script A B A B
    // links A to B twice, which passes, but then B already leads to A and cannot also lead to end
    // of text, so it throws unless `open_end` is set.
    auto link = [&](int32_t from, int32_t to) {
      auto [it, fresh] = successor.emplace(from, to);
      if (!fresh && it->second != to) throw std::invalid_argument("a piece has two successors: " + f.pieces[from]);
    };
    int32_t prev = kMoonshineBosId;
    for (int32_t t : ids) {
      link(prev, t);
      prev = t;
    }
    // A closed script ends in end of text. With `open_end`, `loop_to` is an index into the script,
    // not a token id: A B C with `loop_to` 1 links C to B and cycles through B and C. An index
    // past the script's end throws from at(), and a negative one adds no link.
    if (!d.open_end) link(prev, kMoonshineEosId);
    else if (d.loop_to >= 0) link(prev, ids.at(static_cast<size_t>(d.loop_to)));
    // Each token with a successor takes one feed-forward unit, so a closed script of n distinct
    // pieces needs n + 1.
    if (Fd < static_cast<int64_t>(successor.size())) throw std::invalid_argument("feed-forward too narrow for the script");
    emb.assign(static_cast<size_t>(D * V), 0.0f);
    // Two different codes share no dimension, so their dot product is 0, while a code with itself
    // gives 2. Rows of tokens outside the script stay zero and score 0 against any state. The +1
    // and -1 cancel, which keeps the mean of every row at zero.
    for (auto [t, k] : code) {
      emb[static_cast<size_t>(t * D + 2 * k)] = 1.0f;
      emb[static_cast<size_t>(t * D + 2 * k + 1)] = -1.0f;
    }
    // Unit u reads its token's code in the value half and is opened by a constant gate.
    fc1.assign(static_cast<size_t>(D * 2 * Fd), 0.0f);
    // The first Fd entries belong to the value half and the next Fd to the gate half. The gate's
    // weights stay zero and only its bias is set, so the gate does not depend on the token.
    fc1_b.assign(static_cast<size_t>(2 * Fd), 0.0f);
    fc2.assign(static_cast<size_t>(Fd * D), 0.0f);
    int unit = 0;
    for (auto [from, to] : successor) {
      const int a = code.at(from), b = code.at(to);
      fc1[static_cast<size_t>(unit * D + 2 * a)] = 1.0f;
      fc1[static_cast<size_t>(unit * D + 2 * a + 1)] = -1.0f;
      fc1_b[static_cast<size_t>(Fd + unit)] = 4.0f;
      // fc2 is stored with its Fd inputs as the fast dimension, so the row is the output dimension
      // and the column is the unit. Both rows of code b are written with opposite signs to
      // reproduce its +1 and -1 pattern, at a strength well above the embedding's own 1.
      fc2[static_cast<size_t>((2 * b) * Fd + unit)] = kChainPush;
      fc2[static_cast<size_t>((2 * b + 1) * Fd + unit)] = -kChainPush;
      ++unit;
    }
  }
  // Attention matrices pass a null pointer and so become zero in a scripted decoder; fc1 and fc2
  // carry the chain in the first layer only and are zero in later ones.
  auto dec_matrix = [&](const std::string &name, int64_t in, int64_t out, const std::vector<float> *scripted_values,
                        bool first_layer) {
    if (!scripted) return T.matrix(name, in, out);
    T(name, d.matrix_type, {in, out}, first_layer && scripted_values != nullptr ? values(*scripted_values) : constant(0.0f));
  };
  if (scripted) T("dec.token_embd.weight", d.matrix_type, {D, V}, values(emb));
  else T("dec.token_embd.weight", d.matrix_type, {D, V}, T.random("emb", 1.0f));
  T.vector("dec.final_norm.weight", D, scripted ? 0.0f : 0.1f, 1.0f);
  if (d.lm_head) {
    // Reusing the embedding makes a state that holds the code of some token score highest for that
    // same token, exactly as a tied head would.
    if (scripted) T("dec.lm_head.weight", d.matrix_type, {D, V}, values(emb));
    else T("dec.lm_head.weight", d.matrix_type, {D, V}, T.random("lm_head", 1.0f));
  }
  for (int l = 0; l < d.layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    const bool first = l == 0;
    T.vector(p + "norm_self.weight", D, scripted ? 0.0f : 0.1f, 1.0f);
    for (const char *n : {"q", "k", "v", "out"}) dec_matrix(p + "self_attn." + n + ".weight", D, D, nullptr, first);
    T.vector(p + "norm_cross.weight", D, scripted ? 0.0f : 0.1f, 1.0f);
    for (const char *n : {"q", "k", "v", "out"}) dec_matrix(p + "cross_attn." + n + ".weight", D, D, nullptr, first);
    T.vector(p + "norm_ffn.weight", D, scripted ? 0.0f : 0.1f, 1.0f);
    dec_matrix(p + "ffn.fc1.weight", D, 2 * Fd, &fc1, first);
    // The open gates belong to the chain's units, so only the first layer has them.
    if (scripted) T(p + "ffn.fc1.bias", GGML_TYPE_F32, {2 * Fd}, first ? values(fc1_b) : constant(0.0f));
    else T.vector(p + "ffn.fc1.bias", 2 * Fd, 0.05f);
    dec_matrix(p + "ffn.fc2.weight", Fd, D, &fc2, first);
    if (scripted) T(p + "ffn.fc2.bias", GGML_TYPE_F32, {D}, constant(0.0f));
    else T.vector(p + "ffn.fc2.bias", D, 0.05f);
  }
}

FileDesc build_moonshine(const MoonshineDesc &d) {
  FileDesc f;
  const int64_t D = d.d, Fe = d.enc_ff, Fd = d.dec_ff;
  // An explicit list must end in d, because the stem's norm and the encoder blocks are sized by
  // it.
  const std::vector<int32_t> ch = d.stem_channels.empty() ? std::vector<int32_t>{d.d, 2 * d.d, d.d} : d.stem_channels;

  const std::string c = "stt.moonshine.";
  f.set("general.architecture", std::string("moonshine"));
  add_moonshine_vocabulary(f, d.extra_pieces, d.script, d.vocab_size);
  // Counted from the pieces actually added, since `vocab_size` may be 0.
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  f.set(c + "encoder.n_layers", static_cast<uint32_t>(d.enc_layers));
  f.set(c + "encoder.d_model", static_cast<uint32_t>(D));
  f.set(c + "encoder.n_heads", static_cast<uint32_t>(d.heads));
  f.set(c + "encoder.ffn_dim", static_cast<uint32_t>(Fe));
  f.set(c + "encoder.activation", std::string("gelu"));
  f.set(c + "decoder.n_layers", static_cast<uint32_t>(d.dec_layers));
  f.set(c + "decoder.d_model", static_cast<uint32_t>(D));
  f.set(c + "decoder.n_heads", static_cast<uint32_t>(d.heads));
  f.set(c + "decoder.ffn_dim", static_cast<uint32_t>(Fd));
  f.set(c + "decoder.activation", std::string("silu"));
  f.set(c + "decoder.vocab_size", static_cast<uint32_t>(V));
  f.set(c + "decoder.max_position_embeddings", static_cast<uint32_t>(d.max_positions));
  f.set(c + "decoder.tie_word_embeddings", true);
  f.set(c + "bos_token_id", static_cast<uint32_t>(kMoonshineBosId));
  f.set(c + "eos_token_id", static_cast<uint32_t>(kMoonshineEosId));
  f.set(c + "pad_token_id", static_cast<uint32_t>(kMoonshineEosId));
  f.set(c + "decoder_start_token_id", static_cast<uint32_t>(kMoonshineBosId));
  f.set(c + "partial_rotary_factor", d.partial_rotary);
  f.set(c + "rope_theta", 10000.0f);
  f.set(c + "attention_bias", false);
  f.set(c + "pad_head_dim_to_multiple_of", static_cast<uint32_t>(d.pad_head_multiple));
  f.set(c + "conv_stem.channels", ch);
  f.set(c + "conv_stem.kernel_sizes", d.stem_kernels);
  f.set(c + "conv_stem.strides", d.stem_strides);
  f.set(c + "conv_stem.groupnorm_num_groups", 1u);
  f.set(c + "conv_stem.groupnorm_eps", 1e-5f);
  f.set("stt.frontend.type", std::string("raw"));
  f.set("stt.frontend.sample_rate", 16000u);

  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  // The scale shrinks with the square root of the inputs feeding one output, so wide kernels do
  // not blow up the activations. With the default description the first kernel gets 0.9 / sqrt(127
  // * 1), about 0.08, and the second 0.9 / sqrt(7 * 96), about 0.035.
  auto kernel = [&](const std::string &name, int64_t k, int64_t in, int64_t out) {
    T(name, d.conv_type, {k, in, out}, T.random(name, d.weight_scale * 3.0f / std::sqrt(static_cast<float>(k * in))));
  };
  kernel("enc.conv.0.weight", d.stem_kernels[0], 1, ch[0]);
  kernel("enc.conv.1.weight", d.stem_kernels[1], ch[0], ch[1]);
  T.vector("enc.conv.1.bias", ch[1], 0.05f);
  kernel("enc.conv.2.weight", d.stem_kernels[2], ch[1], ch[2]);
  T.vector("enc.conv.2.bias", ch[2], 0.05f);
  T.vector("enc.conv.norm.weight", D, 0.1f, 1.0f);
  T.vector("enc.conv.norm.bias", D, 0.05f);
  T.vector("enc.final_norm.weight", D, 0.1f, 1.0f);
  for (int l = 0; l < d.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    T.vector(p + "norm_attn.weight", D, 0.1f, 1.0f);
    for (const char *n : {"q", "k", "v", "out"}) T.matrix(p + "attn." + n + ".weight", D, D);
    T.vector(p + "norm_ffn.weight", D, 0.1f, 1.0f);
    T.matrix(p + "ffn.fc1.weight", D, Fe);
    T.vector(p + "ffn.fc1.bias", Fe, 0.05f);
    T.matrix(p + "ffn.fc2.weight", Fe, D);
    T.vector(p + "ffn.fc2.bias", D, 0.05f);
  }

  // `lm_head` keeps its default of false, which agrees with the tie_word_embeddings key written
  // above.
  MoonshineDecoderShape dec;
  dec.layers = d.dec_layers;
  dec.d = D;
  dec.ff = Fd;
  dec.matrix_type = d.matrix_type;
  dec.script = d.script;
  dec.scripted = d.scripted;
  dec.open_end = d.open_end;
  dec.loop_to = d.loop_to;
  add_moonshine_decoder(f, T, dec);
  return f;
}

}  // namespace parlivo::tools
