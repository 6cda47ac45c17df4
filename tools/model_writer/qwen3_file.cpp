/*
 * Describes a Qwen3-ASR model file: a byte-level vocabulary with merges, metadata keys, an audio
 * encoder and a language-model decoder. The encoder up to its last projection is seeded noise; the
 * decoder is seeded too or, when scripted, wired by hand to spell one of several fixed answers.
 * For that, build_qwen3 numbers the scripted tokens and selector words with codes, sizes the
 * decoder to hold them, and hands over tables of which token opens each script and which follows
 * each token. The vocabulary has to be complete before codes are given out, and the codes before
 * widths, keys and tensors.
 */
#include "model_writer/qwen3_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "model_writer/byte_level.h"
#include "model_writer/scripted_lm.h"

namespace parlivo::tools {

// Words that choose a script when they occur in the context. Each needs a Script of the same name,
// since the code lookup in build_qwen3 throws on a word without one.
const char *const kQwen3Selectors[5] = {"klingon", "bare", "silent", "count", "loop"};

namespace {

struct Script {
  std::string selector;  // "audio" for the default
  std::vector<std::string> pieces;  // spelled pieces ("<asr_text>" as itself)
  // With -1 the last piece gets no successor here and keeps the one another script gave it: in the
  // klingon script <asr_text> goes on to "Hello", as in the default.
  int loop_to = -2;                 // -2: end of text after the last; >= 0: cycle back
};

// Successors are stored per token, not per script, so a piece shared by two scripts must be
// followed by the same token in both. "lang" and "uage" keep clear of "language", which is already
// followed by " English".
std::vector<Script> scripts() {
  std::vector<Script> s = {
      {"audio", {"language", spelled(" English"), "<asr_text>", "Hello", spelled(" world"), "."}},
      {"klingon", {"lang", "uage", spelled(" Klingon"), "<asr_text>"}, -1},  // then "Hello world."
      {"bare", {"Just", spelled(" text")}},
      {"silent", {}},
      {"count", {}, 0},
      {"loop", {spelled(" La"), spelled(" da")}, 0},
  };
  // Index 4 is the "count" row and depends on the order of the list above. It gets c0 to c64, and
  // its loop_to of 0 leads from c64 back to c0.
  for (int i = 0; i < 65; ++i) s[4].pieces.push_back("c" + std::to_string(i));
  return s;
}

const char *const kSpecial[] = {"<|endoftext|>", "<|im_start|>",    "<|im_end|>",   "<|audio_start|>",
                                "<|audio_end|>", "<|audio_pad|>", "<asr_text>"};

}  // namespace

Qwen3Desc qwen3_release_desc() {
  Qwen3Desc d;
  d.enc_layers = 24;
  d.enc_d = 1024;
  d.enc_heads = 16;
  d.enc_ff = 4096;
  d.mel_bins = 128;
  d.stem = 480;
  d.n_window = 50;
  d.dec_layers = 28;
  d.hidden = 2048;
  d.inter = 6144;
  // 16 heads of 128 make the full width of 2048, while the 8 key and value heads make 1024.
  d.heads = 16;
  d.kv_heads = 8;
  d.head_dim = 128;
  d.max_pos = 65536;
  d.rope_theta = 1e6f;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.vocab_size = 151936;
  return d;
}

FileDesc build_qwen3(const Qwen3Desc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // One piece for each byte value, so that text without a longer piece can still be tokenized.
  for (int b = 0; b < 256; ++b) vocab.add(byte_char(b), 1);
  for (const char *s : kSpecial) vocab.add(s, 3);
  // Text pieces with every prefix, and merges that build each from its prefixes; the
  // hint's and the selectors' words first, so that they win over later merges.
  std::vector<std::string> text = {"language", spelled(" English"), "system", "user", "assistant"};
  for (const char *w : kQwen3Selectors) {
    text.push_back(w);
    text.push_back(spelled(std::string(" ") + w));
  }
  const std::vector<Script> sc = scripts();
  // <asr_text> is skipped because it is already a special piece; merges would let ordinary text
  // build it.
  if (d.scripted)
    for (const Script &s : sc)
      for (const std::string &p : s.pieces)
        if (p != "<asr_text>") text.push_back(p);
  for (const std::string &p : d.extra_pieces) text.push_back(spelled(p));
  std::vector<std::string> merges;
  std::set<std::string> merge_seen;
  for (const std::string &t : text) {
    const std::vector<std::string> pre = prefixes(t);
    for (size_t i = 1; i < pre.size(); ++i) {
      // For "user" this gives "u s", "us e" and "use r".
      const std::string m = pre[i - 1] + " " + pre[i].substr(pre[i - 1].size());
      // The first occurrence keeps its place and so its rank: "lang" adds nothing once "language"
      // has given the same merges.
      if (merge_seen.insert(m).second) merges.push_back(m);
    }
  }
  vocab.add_text(text, d.vocab_size);
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  auto id = [&](const std::string &s) { return require_piece(f, s); };

  // Codes of the scripted decoder.
  std::map<int32_t, int> code;  // token -> code
  std::map<std::string, int> selector_code, selector_slot;
  auto code_of = [&](int32_t t) {
    auto it = code.find(t);
    if (it != code.end()) return it->second;
    // selector_code is still empty while tokens are numbered, so token codes run from 0 without
    // gaps and the selectors' codes come after them.
    const int k = static_cast<int>(code.size() + selector_code.size());
    code.emplace(t, k);
    return k;
  };
  const int32_t eos = id("<|endoftext|>"), newline = id(byte_char('\n'));
  if (d.scripted) {
    code_of(eos);
    code_of(newline);
    for (const Script &s : sc)
      for (const std::string &p : s.pieces) code_of(id(p));
    for (const Script &s : sc) {
      selector_slot[s.selector] = static_cast<int>(selector_slot.size());
      selector_code[s.selector] = static_cast<int>(code.size() + selector_code.size());
    }
  }
  const int n_codes = static_cast<int>(code.size() + selector_code.size());
  const int n_sel = static_cast<int>(selector_slot.size());
  const int ctx_base = 2 * n_codes;
  // The scripts use 80 distinct tokens and 6 selectors, so 86 codes take 172 dimensions and the
  // selectors' context 12 more; 184 is rounded up to 192.
  const int H = d.hidden > 0 ? d.hidden : d.scripted ? (ctx_base + 2 * n_sel + 31) / 32 * 32 : 48;
  if (H < ctx_base + 2 * n_sel) throw std::invalid_argument("decoder too narrow for the scripts");
  // Each selector takes a + and a - value dimension, so 6 selectors need 12.
  if (d.scripted && 2 * n_sel > d.kv_heads * d.head_dim) throw std::invalid_argument("too few value dimensions");
  const int n_units = d.scripted ? n_sel + static_cast<int>(code.size()) : 0;
  // One unit for each selector and each token code: 6 + 80 = 86, rounded up to 96 unless the
  // description asks for more.
  const int I = std::max(d.inter, (n_units + 15) / 16 * 16);

  const std::string q = "stt.qwen3_asr.";
  f.set("general.architecture", std::string("qwen3_asr"));
  f.set("general.languages", std::vector<std::string>{"en", "ro", "de"});
  set_byte_level_tokenizer_keys(f, "qwen2", vocab.types, merges);
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
  f.set("tokenizer.chat_template", std::string("{% for m in messages %}{{ m.content }}{% endfor %}"));
  // output_dim is H, which may have been derived above, because the encoder's last projection must
  // end at the decoder's width.
  const std::pair<const char *, uint32_t> enc_keys[] = {
      {"encoder.n_layers", d.enc_layers}, {"encoder.d_model", d.enc_d},
      {"encoder.n_heads", d.enc_heads},   {"encoder.ffn_dim", d.enc_ff},
      {"encoder.num_mel_bins", d.mel_bins}, {"encoder.downsample_hidden", d.stem},
      {"encoder.output_dim", H},          {"encoder.max_source_positions", 1500},
      {"encoder.n_window", d.n_window},   {"encoder.n_window_infer", 800},
      {"encoder.conv_chunksize", 500},
  };
  for (const auto &[k, v] : enc_keys) f.set(q + k, v);
  f.set(q + "encoder.activation", std::string("gelu"));
  const uint32_t half = d.head_dim / 2;
  set_lm_decoder_keys(f, q, {d.dec_layers, H, I, d.heads, d.kv_heads, d.head_dim, 1e-6f, d.rope_theta});
  // The three sections add up to half the head width: 128 gives 64 = 32 + 16 + 16. Taking
  // differences keeps the sum right when the halves do not divide evenly: 12 gives 6 = 3 + 1 + 2.
  f.set(q + "decoder.rope_mrope_section_t", half - half / 2);
  f.set(q + "decoder.rope_mrope_section_h", half / 4);
  f.set(q + "decoder.rope_mrope_section_w", half / 2 - half / 4);
  f.set(q + "decoder.rope_mrope_interleaved", true);
  set_lm_head_keys(f, q, d.max_pos, true, V);
  f.set(q + "audio_token_id", static_cast<uint32_t>(id("<|audio_pad|>")));
  f.set(q + "audio_start_token_id", static_cast<uint32_t>(id("<|audio_start|>")));
  f.set(q + "audio_end_token_id", static_cast<uint32_t>(id("<|audio_end|>")));
  // frontend_mels changes the front end's key alone; the encoder's own key and shapes keep to
  // mel_bins.
  set_whisper_frontend_keys(f, d.frontend_mels > 0 ? d.frontend_mels : d.mel_bins, "global");

  // Encoder.
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const int64_t C = d.stem, E = d.enc_d;
  int64_t Fq = d.mel_bins;
  // Each halving rounds up: 128 bins become 64, 32 and 16, so at the release sizes conv_out takes
  // 480 * 16 = 7680 inputs.
  for (int i = 0; i < 3; ++i) Fq = (Fq + 1) / 2;
  T("enc.conv.0.weight", d.conv_type, {3, 3, 1, C}, T.random("enc.conv.0.weight", 0.3f));
  T.vector("enc.conv.0.bias", C, 0.05f);
  for (int i = 1; i < 3; ++i) {
    const std::string n = "enc.conv." + std::to_string(i) + ".";
    T(n + "weight", d.conv_type, {3, 3, C, C}, T.random(n + "weight", 0.3f / std::sqrt(static_cast<float>(C))));
    T.vector(n + "bias", C, 0.05f);
  }
  T.matrix("enc.conv_out.weight", C * Fq, E);
  for (int l = 0; l < d.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    T.vector(p + "norm_attn.weight", E, 0.1f, 1.0f);
    T.vector(p + "norm_attn.bias", E, 0.05f);
    for (const char *m : {"q", "k", "v", "out"}) {
      T.matrix(p + "attn." + m + ".weight", E, E);
      T.vector(p + "attn." + m + ".bias", E, 0.05f);
    }
    T.vector(p + "norm_ffn.weight", E, 0.1f, 1.0f);
    T.vector(p + "norm_ffn.bias", E, 0.05f);
    T.matrix(p + "ffn.fc1.weight", E, d.enc_ff);
    T.vector(p + "ffn.fc1.bias", d.enc_ff, 0.05f);
    T.matrix(p + "ffn.fc2.weight", d.enc_ff, E);
    T.vector(p + "ffn.fc2.bias", E, 0.05f);
  }
  T.vector("enc.ln_post.weight", E, 0.1f, 1.0f);
  T.vector("enc.ln_post.bias", E, 0.05f);
  T.matrix("enc.proj1.weight", E, E);
  T.vector("enc.proj1.bias", E, 0.05f);
  const int64_t QW = static_cast<int64_t>(d.heads) * d.head_dim, KW = static_cast<int64_t>(d.kv_heads) * d.head_dim;
  if (!d.scripted) {
    T.matrix("enc.proj2.weight", E, H);
    T.vector("enc.proj2.bias", H, 0.05f);
    T.matrix("dec.token_embd.weight", H, V);
    add_seeded_lm_blocks(T, d.dec_layers, H, QW, KW, d.head_dim, I);
    T.vector("dec.output_norm.weight", H, 0.1f, 1.0f);
    return f;
  }

  // Scripted decoder. Code k lives in dimensions 2k (+1) and 2k + 1 (-1); selector j's
  // context in ctx_base + 2j (+) and + 1 (-).
  std::vector<float> audio_row(static_cast<size_t>(H), 0.0f);
  audio_row[2 * selector_code.at("audio")] = 1.0f;
  audio_row[2 * selector_code.at("audio") + 1] = -1.0f;
  // Zero weights leave only the bias, so each audio position reaches the decoder as the same
  // vector, the code of the default selector, whatever was recorded.
  T("enc.proj2.weight", GGML_TYPE_F32, {E, H}, constant(0.0f));
  T("enc.proj2.bias", GGML_TYPE_F32, {H}, values(audio_row));
  std::vector<float> emb(static_cast<size_t>(H) * V, 0.0f);
  for (auto [t, k] : code) put_code(emb, H, t, k, 1.0f);
  // Both spellings share one code, so a selector works at the start of a text and after a space.
  // "audio" is not in this list: its code comes from the projection's bias.
  for (const char *w : kQwen3Selectors)
    for (const std::string &form : {std::string(w), spelled(std::string(" ") + w)})
      put_code(emb, H, id(form), selector_code.at(w), 1.0f);
  // Script openings: the closing newline and the selector in context. Any selector
  // word in context switches the default off.
  std::vector<ScriptOpening> openings;
  std::map<int32_t, int32_t> successor;
  for (const Script &s : sc) {
    std::vector<int32_t> ids;
    for (const std::string &p : s.pieces) ids.push_back(id(p));
    for (size_t i = 0; i + 1 < ids.size(); ++i) successor[ids[i]] = ids[i + 1];
    // -2 leads to end of text, while 0 or more jumps back, so " da" is followed by " La" again.
    // The silent script has no pieces, and its opening below goes straight to end of text.
    if (!ids.empty() && s.loop_to != -1) successor[ids.back()] = s.loop_to >= 0 ? ids[s.loop_to] : eos;
    openings.push_back({{code.at(newline)}, s.selector, ids.empty() ? eos : ids[0]});
  }
  add_scripted_decoder(T, {H, V, I, d.heads, d.kv_heads, d.head_dim, d.dec_layers}, emb, code, selector_code,
                       selector_slot, ctx_base, openings, successor, {400.0f, 20.0f, 2000.0f});
  return f;
}

}  // namespace parlivo::tools
