/*
 * Turns a FunAsrDesc into a FileDesc: vocabulary, metadata keys, and tensors with the fillers that
 * produce their values. build_funasr depends on its order: the vocabulary supplies token ids, the
 * ids give a scripted decoder its codes, and the number of codes and transitions sets the decoder
 * widths that keys and tensors share. The encoder and adaptor are seeded in both modes, while the
 * decoder's tensors are either seeded or set by hand. The two preset functions fill in
 * descriptions that a caller may still change before building.
 */
#include "model_writer/funasr_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "model_writer/byte_level.h"

namespace parlivo::tools {

namespace {

const char *const kSpecial[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};

// Q8_0 packs 32 values to a block. The release shape's first layer reads rows of 80 * 7 = 560
// values, 16 over a multiple of 32, so it needs another type.
bool needs_blocks(ggml_type t, int64_t row) { return t == GGML_TYPE_Q8_0 && row % 32 != 0; }

}  // namespace

// Zero tp and adaptor blocks skip those loops, but the encoder norms and the adaptor's two linear
// layers remain. The stacked input is 2 * 2 = 4 wide, the same as d_model.
FunAsrDesc funasr_smallest_desc(uint32_t seed) {
  FunAsrDesc d;
  d.num_mels = 2;
  d.lfr_m = 2;
  d.lfr_n = 2;
  d.n_blocks = 2;
  d.tp_blocks = 0;
  d.d_model = 4;
  d.n_heads = 1;
  d.d_ff = 4;
  d.kernel_size = 1;
  d.adaptor_blocks = 0;
  d.adaptor_heads = 1;
  d.pre_ffn = 4;
  d.block_ffn = 4;
  d.dec_layers = 1;
  d.hidden = 8;
  d.inter = 8;
  d.heads = 1;
  d.kv_heads = 1;
  d.head_dim = 2;
  d.max_pos = 512;
  d.seed = seed;
  return d;
}

FunAsrDesc funasr_release_desc() {
  FunAsrDesc d;
  d.num_mels = 80;
  d.lfr_m = 7;
  d.lfr_n = 6;
  d.n_blocks = 50;
  d.tp_blocks = 20;
  d.d_model = 512;
  d.n_heads = 4;
  d.d_ff = 2048;
  d.kernel_size = 11;
  d.adaptor_blocks = 2;
  d.adaptor_heads = 8;
  d.pre_ffn = 2048;
  d.block_ffn = 2048;
  d.dec_layers = 28;
  d.hidden = 1024;
  d.inter = 3072;
  d.heads = 16;
  d.kv_heads = 8;
  d.head_dim = 128;
  d.max_pos = 40960;
  d.rope_theta = 1e6f;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.vocab_size = 151936;
  d.weight_scale = 0.3f;
  d.variant = "fun-asr-nano-2512";
  return d;
}

FileDesc build_funasr(const FunAsrDesc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // Each byte gets a piece of its own, so text that no merge covers can still be encoded. The line
  // feed looked up below is one of them.
  for (int b = 0; b < 256; ++b) vocab.add(byte_char(b), 1);
  for (const char *s : kSpecial) vocab.add(s, 3);
  std::vector<std::string> text = {"system", "user", "assistant"};
  for (const std::string &p : d.script) text.push_back(spelled(p));
  for (const std::string &p : d.extra_pieces) text.push_back(spelled(p));
  // Merges and pieces come from the same list: add_text adds the character prefixes that the
  // merges build.
  const std::vector<std::string> merges = prefix_merges(text);
  vocab.add_text(text, d.vocab_size);
  // Counted after add_text, so prefixes and filler pieces are included. Adding a piece later would
  // leave the embedding and the vocab_size key too small.
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  auto id = [&](const std::string &s) { return require_piece(f, s); };
  const int32_t eos = id("<|endoftext|>"), newline = id(byte_char('\n'));

  // Codes of the scripted decoder: the end of text, the line feed, the script's pieces.
  std::map<int32_t, int> code;
  std::vector<int32_t> script_ids;
  if (d.scripted) {
    code.emplace(eos, 0);
    code.emplace(newline, 1);
    for (const std::string &p : d.script) {
      script_ids.push_back(id(spelled(p)));
      // The code is the map's size before the insertion, so the first piece gets 2 and the next 3.
      // A repeated piece keeps its first code.
      code.emplace(script_ids.back(), static_cast<int>(code.size()));
    }
  }
  const int n_codes = static_cast<int>(code.size());
  // Each code takes two dimensions, rounded up to a multiple of 16 and at least 32: 18 pieces make
  // 20 codes, need 40 dimensions and get 48. An explicit hidden size is used unchanged, hence the
  // check that follows.
  const int H = d.hidden > 0 ? d.hidden : d.scripted ? std::max(32, (2 * n_codes + 15) / 16 * 16) : 32;
  if (H < 2 * n_codes) throw std::invalid_argument("decoder too narrow for the script");
  // The d_head key is H / adaptor_heads, so the division must be exact.
  if (H % d.adaptor_heads != 0) throw std::invalid_argument("hidden size not a multiple of the adaptor heads");
  // One unit for the line feed and one for each script piece. 50 pieces give 51 units, which round
  // up to 64 and replace the default inter of 48.
  const int n_units = d.scripted ? static_cast<int>(script_ids.size()) + 1 : 0;
  const int I = std::max(d.inter, (n_units + 15) / 16 * 16);
  const int64_t Din = int64_t(d.num_mels) * d.lfr_m, D = d.d_model, F = d.d_ff, K = d.kernel_size;

  f.set("general.architecture", std::string("funasr_nano"));
  if (!d.variant.empty()) f.set("stt.variant", d.variant);
  f.set("tokenizer.ggml.model", std::string("gpt2"));
  f.set("tokenizer.ggml.pre", std::string("qwen2"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  f.set("tokenizer.ggml.merges", merges);
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
  f.set("tokenizer.chat_template", std::string("{% for m in messages %}{{ m.content }}{% endfor %}"));
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", dec = "stt.funasr_nano.decoder.";
  const std::pair<const char *, int64_t> enc_keys[] = {{"n_blocks", d.n_blocks}, {"tp_blocks", d.tp_blocks},
                                                       {"d_model", D},           {"d_input", Din},
                                                       {"n_heads", d.n_heads},   {"d_ff", F},
                                                       {"kernel_size", K},       {"sanm_shift", 0}};
  // The cast selects the variant's uint32_t alternative; a plain int would be stored as int32_t
  // and change the key's type.
  for (const auto &[k, v] : enc_keys) f.set(e + k, static_cast<uint32_t>(v));
  f.set(e + "attention_type", std::string("sanm"));
  f.set(e + "normalize_before", true);
  const std::pair<const char *, int64_t> ada_keys[] = {
      {"n_blocks", d.adaptor_blocks}, {"encoder_dim", D},          {"llm_dim", H},
      {"pre_ffn_dim", d.pre_ffn},     {"block_ffn_dim", d.block_ffn}, {"n_heads", d.adaptor_heads},
      {"d_head", H / d.adaptor_heads}};
  for (const auto &[k, v] : ada_keys) f.set(a + k, static_cast<uint32_t>(v));
  f.set(a + "layer_norm_eps", 1e-5f);
  f.set(a + "activation", std::string("relu"));
  f.set(a + "downsample_rate", 1u);
  f.set(a + "use_low_frame_rate", d.low_frame_rate);
  const std::pair<const char *, int64_t> dec_keys[] = {
      {"n_layers", d.dec_layers}, {"hidden_size", H},        {"intermediate_size", I},
      {"n_heads", d.heads},       {"n_kv_heads", d.kv_heads}, {"head_dim", d.head_dim},
      {"vocab_size", V},          {"max_position_embeddings", d.max_pos}};
  for (const auto &[k, v] : dec_keys) f.set(dec + k, static_cast<uint32_t>(v));
  f.set(dec + "rms_norm_eps", 1e-6f);
  f.set(dec + "rope_theta", d.rope_theta);
  f.set(dec + "tie_word_embeddings", true);
  f.set(dec + "activation", std::string("silu"));
  f.set("stt.frontend.type", std::string("kaldi_fbank_lfr"));
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(d.num_mels));
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.n_fft", 512u);
  f.set("stt.frontend.win_length", static_cast<uint32_t>(d.win_length));
  f.set("stt.frontend.hop_length", static_cast<uint32_t>(d.hop_length));
  f.set("stt.frontend.window", std::string("hamming"));
  f.set("stt.frontend.normalize", std::string("none"));
  f.set("stt.frontend.fbank_style", std::string("kaldi_htk"));
  f.set("stt.frontend.dither", 0.0f);
  f.set("stt.frontend.upscale_samples", true);
  f.set("stt.frontend.snip_edges", true);
  f.set("stt.frontend.lfr_m", static_cast<uint32_t>(d.lfr_m));
  f.set("stt.frontend.lfr_n", static_cast<uint32_t>(d.lfr_n));
  f.set("stt.frontend.apply_cmvn", false);

  const TensorAdder add{f, d.seed, d.weight_scale, d.matrix_type};
  // A matrix of the description's type, or F16 where Q8_0 blocks do not fit a row.
  auto matrix = [&](const std::string &name, int64_t in, int64_t out) {
    const ggml_type t = needs_blocks(d.matrix_type, in) ? GGML_TYPE_F16 : d.matrix_type;
    // The range shrinks with the square root of the input width, so that sums over long rows do
    // not grow with it: 0.3 * 3 / sqrt(16) = 0.225.
    add(name, t, {in, out}, add.random(name, d.weight_scale * 3.0f / std::sqrt(static_cast<float>(in))));
  };
  auto norm = [&](const std::string &p, int64_t n) {
    add.vector(p + ".weight", n, 0.1f, 1.0f);
    add.vector(p + ".bias", n, 0.05f);
  };
  auto linear = [&](const std::string &p, int64_t in, int64_t out) {
    matrix(p + ".weight", in, out);
    add.vector(p + ".bias", out, 0.05f);
  };
  // Takes W values and returns D, so W matters just to the first norm and the input of qkv, whose
  // single matrix yields q, k and v together.
  auto sanm_layer = [&](const std::string &p, int64_t W) {
    norm(p + ".norm_attn", W);
    linear(p + ".attn.qkv", W, 3 * D);
    linear(p + ".attn.out", D, D);
    add(p + ".attn.fsmn.weight", d.fsmn_type, {K, 1, D}, add.random(p + ".fsmn", 0.3f));
    norm(p + ".norm_ffn", D);
    linear(p + ".ffn.fc1", D, F);
    linear(p + ".ffn.fc2", F, D);
  };
  sanm_layer("enc.encoders0.0", Din);
  // encoders0.0 counts towards n_blocks as the layer that goes from Din to D, so 50 blocks give
  // encoders0.0 and encoders.0 to encoders.48.
  for (int i = 0; i + 1 < d.n_blocks; ++i) sanm_layer("enc.encoders." + std::to_string(i), D);
  norm("enc.after_norm", D);
  for (int i = 0; i < d.tp_blocks; ++i) sanm_layer("enc.tp_encoders." + std::to_string(i), D);
  norm("enc.tp_norm", D);
  linear("adaptor.linear1", D, d.pre_ffn);
  linear("adaptor.linear2", d.pre_ffn, H);
  for (int i = 0; i < d.adaptor_blocks; ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i);
    norm(p + ".norm_attn", H);
    for (const char *m : {".attn.q", ".attn.k", ".attn.v", ".attn.out"}) linear(p + m, H, H);
    norm(p + ".norm_ffn", H);
    linear(p + ".ffn.fc1", H, d.block_ffn);
    linear(p + ".ffn.fc2", d.block_ffn, H);
  }
  // The attention widths are independent of H, so attn.o has to map QW back: the release shape has
  // QW = 16 * 128 = 2048 and H = 1024.
  const int64_t QW = int64_t(d.heads) * d.head_dim, KW = int64_t(d.kv_heads) * d.head_dim;
  if (!d.scripted) {
    matrix("dec.token_embd.weight", H, V);
    for (int l = 0; l < d.dec_layers; ++l) {
      const std::string p = "dec.layers." + std::to_string(l) + ".";
      add.vector(p + "norm_attn.weight", H, 0.1f, 1.0f);
      add.vector(p + "norm_ffn.weight", H, 0.1f, 1.0f);
      matrix(p + "attn.q.weight", H, QW);
      matrix(p + "attn.k.weight", H, KW);
      matrix(p + "attn.v.weight", H, KW);
      matrix(p + "attn.o.weight", QW, H);
      add.vector(p + "attn.q_norm.weight", d.head_dim, 0.2f, 1.0f);
      add.vector(p + "attn.k_norm.weight", d.head_dim, 0.2f, 1.0f);
      matrix(p + "ffn.gate.weight", H, I);
      matrix(p + "ffn.up.weight", H, I);
      matrix(p + "ffn.down.weight", I, H);
    }
    add.vector("dec.output_norm.weight", H, 0.1f, 1.0f);
    return f;
  }

  // Scripted decoder: one feed-forward unit per transition of the chain.
  std::vector<float> emb(static_cast<size_t>(H) * V, 0.0f);
  for (auto [t, k] : code) {
    emb[static_cast<size_t>(t) * H + 2 * k] = 1.0f;
    emb[static_cast<size_t>(t) * H + 2 * k + 1] = -1.0f;
  }
  std::vector<float> gate(static_cast<size_t>(H) * I, 0.0f), up(gate.size(), 0.0f), down(static_cast<size_t>(I) * H, 0.0f);
  int unit = 0;
  // With H = 32 a lone code has an RMS of sqrt(2 / 32) = 0.25, so the norm scales its pair to 4
  // and -4. gate and up each give 4 + 4 = 8, and SiLU(8) * 8 is about 64, which down adds as +64
  // and -64 to the target's pair, far above the source's remaining +1 and -1. For any other code
  // gate and up give 0, and the unit stays silent.
  auto transition = [&](int32_t from, int32_t to) {
    const int kf = code.at(from), kt = code.at(to);
    for (std::vector<float> *m : {&gate, &up}) {
      (*m)[static_cast<size_t>(unit) * H + 2 * kf] = 1.0f;
      (*m)[static_cast<size_t>(unit) * H + 2 * kf + 1] = -1.0f;
    }
    down[static_cast<size_t>(2 * kt) * I + unit] = 1.0f;
    down[static_cast<size_t>(2 * kt + 1) * I + unit] = -1.0f;
    ++unit;
  };
  transition(newline, script_ids.empty() ? eos : script_ids[0]);
  for (size_t i = 0; i < script_ids.size(); ++i) {
    const bool last = i + 1 == script_ids.size();
    // loop_to is an index into the script and must be below its length. Pieces A, B, C with
    // loop_to 1 produce A B C B C and so on.
    const int32_t next = !last ? script_ids[i + 1] : d.loop_to >= 0 ? script_ids[static_cast<size_t>(d.loop_to)] : eos;
    transition(script_ids[i], next);
  }
  const ggml_type mt = GGML_TYPE_F32;
  add("dec.token_embd.weight", mt, {H, V}, values(emb));
  for (int l = 0; l < d.dec_layers; ++l) {
    const std::string p = "dec.layers." + std::to_string(l) + ".";
    const bool first = l == 0;
    add(p + "norm_attn.weight", GGML_TYPE_F32, {H}, constant(1.0f));
    add(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, constant(1.0f));
    // Zero attention matrices add nothing to the residual, so the next token depends on the
    // current one alone.
    add(p + "attn.q.weight", mt, {H, QW}, constant(0.0f));
    add(p + "attn.k.weight", mt, {H, KW}, constant(0.0f));
    add(p + "attn.v.weight", mt, {H, KW}, constant(0.0f));
    add(p + "attn.o.weight", mt, {QW, H}, constant(0.0f));
    add(p + "attn.q_norm.weight", GGML_TYPE_F32, {d.head_dim}, constant(1.0f));
    add(p + "attn.k_norm.weight", GGML_TYPE_F32, {d.head_dim}, constant(1.0f));
    // Later layers must stay zero: a second copy of the chain would fire on the target just
    // written and skip ahead a step.
    add(p + "ffn.gate.weight", mt, {H, I}, first ? values(gate) : constant(0.0f));
    add(p + "ffn.up.weight", mt, {H, I}, first ? values(up) : constant(0.0f));
    add(p + "ffn.down.weight", mt, {I, H}, first ? values(down) : constant(0.0f));
  }
  add("dec.output_norm.weight", GGML_TYPE_F32, {H}, constant(1.0f));
  return f;
}

}  // namespace parlivo::tools
