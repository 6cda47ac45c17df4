/*
 * Builds voxtral model files as a FileDesc: tokenizer and keys first, then the encoder, projector
 * and decoder tensors. Without `scripted` the weights are seeded and the build returns early. With
 * it, the table in scripts() drives everything: tokens and selectors get codes, each code owns a
 * pair of hidden dimensions, and openings and successors say which token comes next. The order of
 * steps matters, since ids need the complete vocabulary, codes need ids, widths need the number of
 * codes, and keys and shapes need the widths.
 */
#include "model_writer/voxtral_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "model_writer/byte_level.h"
#include "model_writer/scripted_lm.h"

namespace parlivo::tools {

namespace {

// One row of the script table, chosen by the prompt's last token together with the selector in
// context. Empty `pieces` means end of text at once; `loop_to` is an index into `pieces`.
struct Script {
  std::string trigger;              // "T": after [TRANSCRIBE]; "I": after [/INST]
  std::string selector;             // "audio" for the default
  std::vector<std::string> pieces;  // texts of the pieces
  int loop_to = -1;                 // -1: end of text after the last; >= 0: cycle back
};

// Must agree with the selectors in scripts(), "audio" aside: a word missing here gets no embedding
// code, and a word that no script uses makes selector_code.at() throw.
const char *const kSelectors[] = {"fr", "German", "English", "sv", "Summarize", "silent", "count", "loop"};

// Successors are stored per token, not per script, so a piece used in several scripts needs the
// same follower in each. "count" and "loop" meet this by giving both triggers the same pieces.
std::vector<Script> scripts() {
  std::vector<std::string> count;
  for (int i = 0; i < 200; ++i) count.push_back("c" + std::to_string(i));
  return {
      {"T", "audio", {"hello", " world"}},
      {"T", "fr", {"bonjour", " le", " monde"}},
      {"I", "audio", {"nothing", " asked"}},
      {"I", "German", {"hallo", " welt"}},
      {"I", "English", {"hi", " there"}},
      {"I", "sv", {"hej", " du"}},
      {"I", "Summarize", {"short", " summary"}},
      {"T", "silent", {}},
      {"I", "silent", {}},
      {"T", "count", count, 0},
      {"I", "count", count, 0},
      {"T", "loop", {" La", " da"}, 0},
      {"I", "loop", {" La", " da"}, 0},
  };
}

const char *const kSpecial[] = {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"};

}  // namespace

// 32 heads of 128 make the queries 4096 wide, more than the hidden 3072, so the two widths must be
// kept apart. The projector reads 4 x 1280 = 5120 inputs.
VoxtralDesc voxtral_release_desc() {
  VoxtralDesc d;
  d.enc_layers = 32;
  d.enc_d = 1280;
  d.enc_heads = 20;
  d.enc_ff = 5120;
  d.mel_bins = 128;
  d.max_source_positions = 1500;
  d.downsample = 4;
  d.chunk_length = 30;
  d.dec_layers = 30;
  d.hidden = 3072;
  d.inter = 8192;
  d.heads = 32;
  d.kv_heads = 8;
  d.head_dim = 128;
  d.max_pos = 32768;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.vocab_size = 131072;
  return d;
}

FileDesc build_voxtral(const VoxtralDesc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  for (const char *s : kSpecial) vocab.add(s, 3);
  // A piece for each byte value lets any text be encoded, even where no merge applies.
  for (int b = 0; b < 256; ++b) vocab.add(byte_char(b), 1);
  // Selector words get merges in each spelling (so that one encodes to one piece); the
  // script's pieces are only decoded.
  std::vector<std::string> merged = {"lang"};
  for (const char *w : kSelectors)
    for (const std::string &form : {std::string(w), spelled(std::string(" ") + w), std::string(":") + w})
      merged.push_back(form);
  std::vector<std::string> merges = prefix_merges(merged);
  std::vector<std::string> text = merged;
  const std::vector<Script> sc = scripts();
  if (d.scripted)
    for (const Script &s : sc)
      for (const std::string &p : s.pieces) text.push_back(spelled(p));
  vocab.add_text(text, d.vocab_size);
  // Fixes the class count for the embedding, the head and the keys, so no piece may be added after
  // this point.
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  auto id = [&](const std::string &s) { return require_piece(f, s); };
  const int32_t eos = id("</s>");
  const std::map<std::string, int32_t> trigger = {{"T", id("[TRANSCRIBE]")}, {"I", id("[/INST]")}};

  // Codes of the scripted decoder.
  std::map<int32_t, int> code;  // token -> code
  std::map<std::string, int> selector_code, selector_slot;
  // Gives a token the next free number at first sight and the same one afterwards, so "c0" has one
  // code for both "count" scripts.
  auto code_of = [&](int32_t t) {
    auto it = code.find(t);
    if (it != code.end()) return it->second;
    const int k = static_cast<int>(code.size());
    code.emplace(t, k);
    return k;
  };
  if (d.scripted) {
    // End of text gets code 0; map order then gives [/INST] 1 and [TRANSCRIBE] 2, and the pieces
    // follow from 3. The present table makes 220 token codes.
    code_of(eos);
    for (const auto &[name, t] : trigger) code_of(t);
    for (const Script &s : sc)
      for (const std::string &p : s.pieces) code_of(id(spelled(p)));
    for (const Script &s : sc)
      if (!selector_slot.count(s.selector)) {
        // Selector codes start after the last token code, so `code` must be complete here. The
        // right side is evaluated before operator[] inserts (C++17), so "audio" gets code 220 and
        // slot 0.
        selector_code[s.selector] = static_cast<int>(code.size() + selector_code.size());
        selector_slot[s.selector] = static_cast<int>(selector_slot.size());
      }
  }
  const int n_codes = static_cast<int>(code.size() + selector_code.size());
  const int n_sel = static_cast<int>(selector_slot.size());
  const int ctx_base = 2 * n_codes;
  // A given `hidden` is taken as it is and checked below. Otherwise there are two dimensions per
  // code and two per selector context, rounded up to a multiple of 32: 229 codes and 9 selectors
  // need 458 + 18 = 476, giving 480.
  const int H = d.hidden > 0 ? d.hidden : d.scripted ? (ctx_base + 2 * n_sel + 31) / 32 * 32 : 48;
  if (H < ctx_base + 2 * n_sel) throw std::invalid_argument("decoder too narrow for the scripts");
  if (d.scripted && 2 * n_sel > d.kv_heads * d.head_dim) throw std::invalid_argument("too few value dimensions");
  // Room for one feed-forward unit per script and one per token code: 13 + 220 = 233, rounded up
  // to 240 below unless `inter` is larger.
  const int n_units = d.scripted ? static_cast<int>(sc.size() + code.size()) : 0;
  const int I = std::max(d.inter, (n_units + 15) / 16 * 16);
  const int E = d.enc_d, M = d.mel_bins, Sp = d.max_source_positions;
  // Window length in samples, 160 to a frame: 20 positions give 6400, 1500 give 480000.
  const int64_t window = int64_t(2) * Sp * 160;

  const std::string q = "stt.voxtral.";
  f.set("general.architecture", std::string("voxtral"));
  set_byte_level_tokenizer_keys(f, "qwen2", vocab.types, merges);
  f.set("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(id("<s>")));
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
  const std::pair<const char *, uint32_t> enc_keys[] = {
      {"encoder.n_layers", d.enc_layers},  {"encoder.d_model", E},
      {"encoder.n_heads", d.enc_heads},    {"encoder.head_dim", E / d.enc_heads},
      {"encoder.ffn_dim", d.enc_ff},       {"encoder.num_mel_bins", M},
      {"encoder.max_source_positions", Sp},
  };
  for (const auto &[k, v] : enc_keys) f.set(q + k, v);
  f.set(q + "encoder.activation", std::string("gelu"));
  f.set(q + "projector.downsample_factor", static_cast<uint32_t>(d.downsample));
  f.set(q + "projector.input_dim", static_cast<uint32_t>(E * d.downsample));
  f.set(q + "projector.hidden_act", std::string("gelu"));
  set_lm_decoder_keys(f, q, {d.dec_layers, H, I, d.heads, d.kv_heads, d.head_dim, 1e-5f, d.rope_theta});
  set_lm_head_keys(f, q, d.max_pos, false, V);
  f.set(q + "audio_token_id", static_cast<uint32_t>(id("[AUDIO]")));
  set_whisper_frontend_keys(f, d.frontend_mels > 0 ? d.frontend_mels : M, d.normalize);
  if (d.chunk_length > 0) f.set("stt.frontend.chunk_length", static_cast<uint32_t>(d.chunk_length));
  f.set("stt.frontend.n_samples", static_cast<uint32_t>(window));
  f.set("stt.frontend.nb_max_frames", static_cast<uint32_t>(2 * Sp));

  // Encoder and projector.
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  add_audio_encoder_tensors(T, d.conv_type, M, E, d.enc_ff, Sp, d.enc_layers, "enc.ln_post");
  const int64_t Ip = int64_t(E) * d.downsample;
  const int64_t QW = static_cast<int64_t>(d.heads) * d.head_dim, KW = static_cast<int64_t>(d.kv_heads) * d.head_dim;
  if (!d.scripted) {
    T.matrix("proj.linear_1.weight", Ip, H);
    T.matrix("proj.linear_2.weight", H, H);
    T.matrix("dec.token_embd.weight", H, V);
    T.matrix("dec.output.weight", H, V);
    add_seeded_lm_blocks(T, d.dec_layers, H, QW, KW, 0, I);
    T.vector("dec.output_norm.weight", H, 0.1f, 1.0f);
    return f;
  }

  // Every encoder frame is the final norm's bias (e0); the projector turns the stacked
  // frames into the code of "audio".
  std::vector<float> ln_bias(static_cast<size_t>(E), 0.0f);
  ln_bias[0] = 1.0f;
  // The zero weight cancels whatever the encoder layers computed, so the audio's content cannot
  // change the output.
  f.tensor("enc.ln_post.weight")->fill = constant(0.0f);
  f.tensor("enc.ln_post.bias")->fill = values(ln_bias);
  std::vector<float> p1(static_cast<size_t>(Ip) * H, 0.0f), p2(static_cast<size_t>(H) * H, 0.0f);
  p1[0] = 1.0f;  // hidden 0 reads input 0
  const float g1 = 0.5f * (1.0f + std::erf(1.0f / std::sqrt(2.0f)));  // GELU(1)
  const int ka = selector_code.at("audio");
  // Hidden unit 0 alone is non-zero, at GELU(1), about 0.841. Dividing by that puts +1 and -1 into
  // the dimension pair of "audio", the form a code has in the embedding.
  p2[static_cast<size_t>(2 * ka) * H] = 1.0f / g1;
  p2[static_cast<size_t>(2 * ka + 1) * H] = -1.0f / g1;
  T("proj.linear_1.weight", GGML_TYPE_F32, {Ip, H}, values(p1));
  T("proj.linear_2.weight", GGML_TYPE_F32, {H, H}, values(p2));

  // Scripted decoder. Code k lives in dimensions 2k (+1) and 2k + 1 (-1); selector j's
  // context in ctx_base + 2j (+) and + 1 (-).
  std::vector<float> emb(static_cast<size_t>(H) * V, 0.0f);
  for (auto [t, k] : code) put_code(emb, H, t, k, 1.0f);
  // The three spellings of a selector share its code, so the decoder cannot tell them apart.
  // Tokens without a code, such as [INST], keep a zero row.
  for (const char *w : kSelectors)
    for (const std::string &form : {std::string(w), spelled(std::string(" ") + w), std::string(":") + w})
      put_code(emb, H, id(form), selector_code.at(w), 1.0f);
  // Script openings: the prompt's last token ([TRANSCRIBE] or [/INST]) and the selector
  // in context. A default is switched off by any selector word, however long the prompt.
  std::vector<ScriptOpening> openings;
  std::map<int32_t, int32_t> successor;
  for (const Script &s : sc) {
    std::vector<int32_t> ids;
    for (const std::string &p : s.pieces) ids.push_back(id(spelled(p)));
    // Links each piece to the next: "hello" to " world", whose own successor is end of text, while
    // "c199" goes back to "c0". Adding 1 to i, not subtracting from size(), keeps an empty list
    // from wrapping around.
    for (size_t i = 0; i + 1 < ids.size(); ++i) successor[ids[i]] = ids[i + 1];
    if (!ids.empty()) successor[ids.back()] = s.loop_to >= 0 ? ids[static_cast<size_t>(s.loop_to)] : eos;
    // Trigger and selector decide together: "fr" after [TRANSCRIBE] opens with "bonjour". A script
    // without pieces opens with end of text.
    openings.push_back({{code.at(trigger.at(s.trigger))}, s.selector, ids.empty() ? eos : ids[0]});
  }
  ScriptedLmShape shape{H, V, I, d.heads, d.kv_heads, d.head_dim, d.dec_layers};
  shape.qk_norm = false;
  shape.output_head = true;
  add_scripted_decoder(T, shape, emb, code, selector_code, selector_slot, ctx_base, openings, successor, {});
  return f;
}

}  // namespace parlivo::tools
