/*
 * Builds the in-memory description of a canary_qwen model: vocabulary and merges, then header
 * keys, then encoder, projection and decoder tensors. The order matters, because the finished
 * piece list fixes V and the script's codes may widen the hidden and feed-forward sizes, which
 * later keys and tensors repeat. The decoder is either filled with seeded random weights or, when
 * scripted, made of one-hot embeddings and a lookup in layer 0. The caller gets a FileDesc that
 * holds a filler for each tensor, and writing it is a separate step.
 */
#include "model_writer/canary_qwen_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "model_writer/byte_level.h"

namespace parlivo::tools {

const char *const kCanaryQwenLocator = "<|audio_locator|>";

// Leaves `scripted` off, so the decoder gets random weights, and the vocabulary is padded with
// "tok<i>" pieces up to 151936.
CanaryQwenDesc canary_qwen_release_desc() {
  CanaryQwenDesc d;
  d.enc_layers = 32;
  d.enc_d = 1024;
  d.enc_heads = 8;
  d.enc_ff = 4096;
  d.conv_kernel = 9;
  d.sub_channels = 256;
  d.dec_layers = 28;
  d.hidden = 2048;
  d.inter = 6144;
  d.heads = 16;
  d.kv_heads = 8;
  d.max_pos = 40960;
  d.rope_theta = 1e6f;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.vocab_size = 151936;
  return d;
}

FileDesc build_canary_qwen(const CanaryQwenDesc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // The byte characters go in before the text pieces, so the prefixes that add_text creates later
  // reuse these entries instead of getting new ids. Type 1 marks a normal token and type 3 a
  // control token.
  for (int b = 0; b < 256; ++b) vocab.add(byte_char(b), 1);
  for (const char *s : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", kCanaryQwenLocator}) vocab.add(s, 3);
  std::vector<std::string> text = {"user", "assistant", "Transcribe", spelled(" the"),
                                   spelled(" following")};
  for (const std::string &p : d.script) text.push_back(p);
  // Merges come from the same list that add_text expands into prefixes, so the result of every
  // merge is also a piece.
  const std::vector<std::string> merges = prefix_merges(text);
  // `vocab_size` is a lower bound: a longer piece list is kept whole, which is why V is read back
  // from the list.
  vocab.add_text(text, d.vocab_size);
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  auto id = [&](const std::string &s) { return require_piece(f, s); };
  const int32_t eos = id("<|endoftext|>"), newline = id(byte_char('\n'));

  // Codes of the scripted decoder: one dimension per token it reads or writes.
  std::map<int32_t, int> code;
  std::vector<std::pair<int32_t, int32_t>> next;  // token -> its successor
  if (d.scripted) {
    // The chain starts at the newline because that is the last prompt token, the one whose output
    // must be the first piece. With script {a, b} and loop_to 0 the codes are newline 0, a 1, b 2,
    // end of text 3, and the pairs are newline->a, a->b, b->a.
    std::vector<int32_t> chain = {newline};
    for (const std::string &p : d.script) chain.push_back(id(p));
    for (int32_t t : chain) code.emplace(t, static_cast<int>(code.size()));
    code.emplace(eos, static_cast<int>(code.size()));
    for (size_t i = 0; i + 1 < chain.size(); ++i) next.emplace_back(chain[i], chain[i + 1]);
    // The +1 skips the newline at chain[0], so loop_to counts script pieces from 0.
    const int32_t after_last = d.loop_to >= 0 ? chain[static_cast<size_t>(d.loop_to) + 1] : eos;
    next.emplace_back(chain.back(), after_last);
  }
  const int n_codes = static_cast<int>(code.size());
  // Each code needs a dimension and each successor pair a feed-forward unit, so both sizes grow if
  // needed, rounded up to a multiple of 8: 9 codes need 16, but the default of 32 still wins.
  const int H = std::max(d.hidden, (n_codes + 7) / 8 * 8);
  const int I = std::max(d.inter, (static_cast<int>(next.size()) + 7) / 8 * 8);
  // Rotary position embedding turns dimensions in pairs, so the head size must be even as well as
  // whole.
  if (H % d.heads != 0 || (H / d.heads) % 2 != 0) throw std::invalid_argument("hidden must split into even heads");
  const int hd = H / d.heads;

  const std::string c = "stt.canary_qwen.";
  f.set("general.architecture", std::string("canary_qwen"));
  f.set("tokenizer.ggml.model", std::string("gpt2"));
  f.set("tokenizer.ggml.pre", std::string("qwen2"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  f.set("tokenizer.ggml.merges", merges);
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
  EncoderShape e{d.enc_layers, d.enc_d,     d.enc_heads, d.enc_ff,         d.conv_kernel,
                 d.sub_channels, d.matrix_type, d.conv_type, d.seed, d.weight_scale};
  set_encoder_keys(f, c, e, d.pos_emb_max_len);
  f.set(c + "perception.output_dim", static_cast<uint32_t>(H));
  f.set(c + "perception.audio_locator_id", static_cast<uint32_t>(id(kCanaryQwenLocator)));
  const std::pair<const char *, int> dec_keys[] = {
      {"decoder.n_layers", d.dec_layers}, {"decoder.hidden_size", H}, {"decoder.intermediate_size", I},
      {"decoder.n_heads", d.heads},       {"decoder.n_kv_heads", d.kv_heads}, {"decoder.head_dim", hd},
      {"decoder.max_position_embeddings", d.max_pos}, {"decoder.vocab_size", static_cast<int>(V)},
  };
  for (const auto &[k, v] : dec_keys) f.set(c + k, static_cast<uint32_t>(v));
  f.set(c + "decoder.rms_norm_eps", 1e-6f);
  f.set(c + "decoder.rope_theta", d.rope_theta);
  // The output head is the token embedding, so neither branch below adds a head tensor.
  f.set(c + "decoder.tie_word_embeddings", true);
  set_frontend_keys(f);

  add_encoder_tensors(f, e);
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  T.matrix("enc.proj.weight", d.enc_d, H);
  T.vector("enc.proj.bias", H, 0.05f);
  // Total width of the keys and values over the shared heads: 2 heads of size 8 give 16 beside a
  // hidden size of 32.
  const int64_t KV = int64_t(d.kv_heads) * hd;
  // Tensors keep the order in which they are added. With `gate_up_apart` the down matrix lands
  // between gate and up, so those two are not neighbours; `down` is then copied, not moved, as the
  // later branch still names it.
  auto ffn = [&](const std::string &p, Filler gate, Filler up, Filler down) {
    T(p + "ffn.gate.weight", d.matrix_type, {H, I}, std::move(gate));
    if (d.gate_up_apart) T(p + "ffn.down.weight", d.matrix_type, {I, H}, down);
    T(p + "ffn.up.weight", d.matrix_type, {H, I}, std::move(up));
    if (!d.gate_up_apart) T(p + "ffn.down.weight", d.matrix_type, {I, H}, std::move(down));
  };
  if (!d.scripted) {
    T.matrix("dec.token_embd.weight", H, V);
    T.vector("dec.output_norm.weight", H, 0.1f, 1.0f);
    for (int l = 0; l < d.dec_layers; ++l) {
      const std::string p = "dec.blocks." + std::to_string(l) + ".";
      T.vector(p + "norm_attn.weight", H, 0.1f, 1.0f);
      T.vector(p + "norm_ffn.weight", H, 0.1f, 1.0f);
      T.matrix(p + "attn.q.weight", H, H);
      T.matrix(p + "attn.k.weight", H, KV);
      T.matrix(p + "attn.v.weight", H, KV);
      T.matrix(p + "attn.o.weight", H, H);
      T.vector(p + "attn.q_norm.weight", hd, 0.2f, 1.0f);
      T.vector(p + "attn.k_norm.weight", hd, 0.2f, 1.0f);
      const float s = d.weight_scale * 3.0f;
      ffn(p, T.random(p + "ffn.gate.weight", s / std::sqrt(float(H))), T.random(p + "ffn.up.weight", s / std::sqrt(float(H))),
          T.random(p + "ffn.down.weight", s / std::sqrt(float(I))));
    }
    return f;
  }

  // Scripted: token t embeds as dimension code(t); unit j of layer 0's feed-forward
  // opens on the code of a token and writes its successor's code, much stronger than
  // the residual.
  std::vector<float> emb(static_cast<size_t>(H * V), 0.0f);
  for (const auto &[t, k] : code) emb[static_cast<size_t>(t) * H + k] = 1.0f;
  T("dec.token_embd.weight", d.matrix_type, {H, V}, values(emb));
  T("dec.output_norm.weight", GGML_TYPE_F32, {H}, constant(1.0f));
  // Rows are as wide as the input: gate has one H-wide row per unit, down one I-wide row per
  // output dimension. In the example above, b->a is unit 2, which reads dimension 2 and writes
  // dimension 1.
  std::vector<float> gate(static_cast<size_t>(H * I), 0.0f), down(static_cast<size_t>(I * H), 0.0f);
  for (size_t j = 0; j < next.size(); ++j) {
    gate[j * H + static_cast<size_t>(code.at(next[j].first))] = 1.0f;
    down[static_cast<size_t>(code.at(next[j].second)) * I + j] = 1.0f;
  }
  for (int l = 0; l < d.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    T(p + "norm_attn.weight", GGML_TYPE_F32, {H}, constant(1.0f));
    T(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, constant(1.0f));
    for (const auto &[n, out] : {std::pair<const char *, int64_t>{"q", H}, {"k", KV}, {"v", KV}, {"o", H}})
      T(p + "attn." + n + ".weight", d.matrix_type, {H, out}, constant(0.0f));
    T(p + "attn.q_norm.weight", GGML_TYPE_F32, {hd}, constant(1.0f));
    T(p + "attn.k_norm.weight", GGML_TYPE_F32, {hd}, constant(1.0f));
    // Gate and up share one matrix, so a unit multiplies its activated input by the same input. At
    // H = 32 RMS norm lifts the single 1 to about 5.7, and with a SiLU gate the product is about
    // 32 against a residual of 1. Later layers add zero and pass this on.
    if (l == 0)
      ffn(p, values(gate), values(gate), values(down));
    else
      ffn(p, constant(0.0f), constant(0.0f), constant(0.0f));
  }
  return f;
}

}  // namespace parlivo::tools
