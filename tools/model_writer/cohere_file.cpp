/*
 * Turns a CohereDesc into a FileDesc for a cohere_asr model, with a decoder that is either random
 * or computed to follow scripts. The vocabulary comes first, since token ids index the embedding
 * rows and the scripts' codes decide how wide the decoder must be. Keys and encoder tensors are
 * the same for both kinds of decoder; the random one returns early. The scripted one collects
 * first pieces and successors, rejects contradictions, and places the resulting links in layer 0
 * while the other layers pass their input through.
 */
#include "model_writer/cohere_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

namespace parlivo::tools {

namespace {

// These take ids 2 to 8, right after the two fixed pieces, and the languages follow from 9.
// "<|startoftranscript|>" must stay in the list, because its id is written as the decoder's start
// token.
const char *const kPromptPieces[] = {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|pnc|>",
                                     "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};

// The scripted branch recognises tensors by parts of these names, such as "self_attn.v." and
// "ff.dense_in.", so a rename here must be repeated there or the weights silently stay zero.
const DecoderLayout kCohereLayout = {"dec.blocks.",  {"norm_self", "norm_cross", "norm_ff"},
                                     {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"},
                                     {"cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.out"},
                                     "ff.dense_in",  "ff.dense_out"};

// Strength of the feed-forward's push from a language to its script's first piece and
// from a piece to its successor; the successor must win over the language, whose
// signal the self-attention keeps in every later position.
constexpr float kLanguagePush = 8.0f;
constexpr float kChainPush = 50.0f;

}  // namespace

FileDesc build_cohere(const CohereDesc &d) {
  FileDesc f;
  // Vocabulary: unknown, end of text, the prompt's pieces, languages, the word marker,
  // text pieces (with every character prefix, so that the encoder can reach them),
  // padding.
  VocabularyBuilder vocab{f, {}};
  auto add = [&](const std::string &s, int32_t type) { vocab.add(s, type); };
  // These two must be added first: their positions have to equal kCohereUnkId (0) and
  // kCohereEndOfTextId (1), which the header keys and the scripts use directly.
  add("<unk>", 2);
  add("<|endoftext|>", 3);
  for (const char *n : kPromptPieces) add(n, 3);
  for (const std::string &l : d.languages) add("<|" + l + "|>", 3);
  add("\xE2\x96\x81", 1);
  std::vector<std::string> text = d.extra_pieces;
  for (const CohereScript &s : d.scripts) text.insert(text.end(), s.pieces.begin(), s.pieces.end());
  vocab.add_text(text, d.vocab_size);
  const std::vector<std::string> &p = f.pieces;
  const std::vector<int32_t> &types = vocab.types;
  const int32_t V = static_cast<int32_t>(p.size());
  // Gives -1 for a missing piece instead of throwing, so look up only what was added above.
  auto id = [&](const std::string &s) { return f.id(s); };

  // Codes of the scripted decoder: every piece it emits or reads, end of text, and the
  // languages.
  std::map<int32_t, int> code;
  std::map<std::string, int> lang_code;
  if (!d.scripts.empty()) {
    // End of text is in the set from the start, so it has a code even when a script has no pieces
    // or is open-ended. The set also removes repeats, giving one code per token however often
    // scripts use it.
    std::set<int32_t> emitted = {kCohereEndOfTextId};
    for (const CohereScript &s : d.scripts)
      for (const std::string &piece : s.pieces) emitted.insert(id(piece));
    for (int32_t t : emitted) code.emplace(t, static_cast<int>(code.size()));
    // Language codes follow the token codes. The right side of an assignment is evaluated before
    // the left, so lang_code.size() does not yet count the new entry: with 3 token codes, en, ro
    // and de get 3, 4 and 5.
    for (const std::string &l : d.languages) lang_code[l] = static_cast<int>(code.size() + lang_code.size());
  }
  const int n_codes = static_cast<int>(code.size() + lang_code.size());
  const int D = d.enc_d;
  // A code takes two dimensions, so the width is at least twice the code count, rounded up to a
  // multiple of 16: 40 codes give 80, while 6 codes stay at the minimum of 64.
  const int Dd = d.dec_d > 0 ? d.dec_d : (d.scripts.empty() ? D : std::max(64, (2 * n_codes + 15) / 16 * 16));
  // Can fail only for an explicit `dec_d`, as the computed width has room and without scripts
  // there are no codes.
  if (Dd < 2 * n_codes) throw std::invalid_argument("decoder too narrow for the scripts");
  // An upper bound on the units used: each language starts at most one script and each coded token
  // has at most one successor.
  const int n_units = static_cast<int>(code.size() + lang_code.size());
  const int Fd = std::max(d.dec_ff, (n_units + 15) / 16 * 16);

  const std::string c = "stt.cohere.";
  f.set("general.architecture", std::string("cohere_asr"));
  f.set("general.languages", d.languages);
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", p);
  f.set("tokenizer.ggml.token_type", types);
  f.set("tokenizer.ggml.unknown_token_id", static_cast<uint32_t>(kCohereUnkId));
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(kCohereEndOfTextId));
  const EncoderShape enc{d.enc_layers, D,           d.enc_heads, d.enc_ff, d.conv_kernel, d.sub_channels,
                         d.matrix_type, d.conv_type, d.seed,      d.weight_scale};
  set_encoder_keys(f, c, enc, d.pos_emb_max_len);
  f.set(c + "decoder.n_layers", static_cast<uint32_t>(d.dec_layers));
  f.set(c + "decoder.hidden_size", static_cast<uint32_t>(Dd));
  f.set(c + "decoder.n_heads", static_cast<uint32_t>(d.dec_heads));
  f.set(c + "decoder.inner_size", static_cast<uint32_t>(Fd));
  f.set(c + "decoder.max_seq_len", static_cast<uint32_t>(d.max_seq_len));
  f.set(c + "decoder.activation", d.activation);
  f.set(c + "decoder_start_token_id", static_cast<uint32_t>(id("<|startoftranscript|>")));
  // Written only when switched off, so a default description produces no such key.
  if (!d.log_softmax) f.set(c + "head.log_softmax", false);
  set_frontend_keys(f);

  // Tensors.
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  add_encoder_tensors(f, enc);
  T.matrix("enc_dec_proj.weight", D, Dd);
  T.vector("enc_dec_proj.bias", Dd, 0.05f);
  const int64_t P = d.max_seq_len;
  if (d.scripts.empty()) {
    add_seeded_decoder(T, kCohereLayout, "dec.final_norm", d.dec_layers, Dd, Fd, V, P);
    T.vector("head.bias", V, 0.05f);
    return f;
  }

  // Scripted decoder. Code k lives in dimensions 2k (+1) and 2k + 1 (-1).
  auto row = [&](std::vector<float> &m, int64_t r, int64_t width) { return m.data() + r * width; };
  std::vector<float> emb(static_cast<size_t>(Dd) * V, 0.0f);
  // The opposite signs give a code a mean of zero, so layer norm scales it without shifting it.
  // Against the tied head a code scores 2 * scale on its own token and 0 on the others.
  auto put_code = [&](float *r, int k, float scale) {
    r[2 * k] += scale;
    r[2 * k + 1] -= scale;
  };
  for (auto [t, k] : code) put_code(row(emb, t, Dd), k, 1.0f);
  for (const std::string &l : d.languages) put_code(row(emb, id("<|" + l + "|>"), Dd), lang_code.at(l), 1.0f);
  // Successors and first pieces.
  std::map<int32_t, int32_t> successor;
  std::map<std::string, int32_t> first_of;
  for (const CohereScript &sc : d.scripts) {
    std::vector<int32_t> ids;
    for (const std::string &piece : sc.pieces) ids.push_back(id(piece));
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      // emplace leaves an existing entry alone, so a repeated pair is accepted and a different
      // successor is caught. The pieces a b a b are fine with open_end and loop_to 0, but without
      // open_end the last b would need end of text as well as a, which throws.
      auto [it, fresh] = successor.emplace(ids[i], ids[i + 1]);
      if (!fresh && it->second != ids[i + 1]) throw std::invalid_argument("a piece has two successors: " + sc.pieces[i]);
    }
    // -1 means no link: the script is empty, or it is open-ended without a loop. ids.back() below
    // is therefore reached only when there are pieces.
    const int32_t last_next =
        ids.empty() ? -1 : sc.open_end ? (sc.loop_to >= 0 ? ids[static_cast<size_t>(sc.loop_to)] : -1) : kCohereEndOfTextId;
    if (last_next >= 0) {
      auto [it, fresh] = successor.emplace(ids.back(), last_next);
      if (!fresh && it->second != last_next) throw std::invalid_argument("a piece has two successors: " + sc.pieces.back());
    }
    // An empty script maps its language straight to end of text.
    if (!first_of.emplace(sc.language, ids.empty() ? kCohereEndOfTextId : ids[0]).second)
      throw std::invalid_argument("two scripts for the language " + sc.language);
  }
  // Layer 0: uniform self-attention (zero queries and keys) that passes the language
  // dimensions; a feed-forward with one unit per language and one per piece.
  std::vector<float> v_proj(static_cast<size_t>(Dd) * Dd, 0.0f), identity(static_cast<size_t>(Dd) * Dd, 0.0f);
  // Only language dimensions pass through the values, so earlier pieces never enter the average
  // and the residual alone tells which piece was just read.
  for (auto [l, k] : lang_code)
    for (int j : {2 * k, 2 * k + 1}) v_proj[static_cast<size_t>(j) * Dd + j] = 1.0f;
  for (int j = 0; j < Dd; ++j) identity[static_cast<size_t>(j) * Dd + j] = 1.0f;
  std::vector<float> ff_in(static_cast<size_t>(Dd) * Fd, 0.0f), ff_out(static_cast<size_t>(Fd) * Dd, 0.0f);
  int unit = 0;
  // Uses up one feed-forward unit per call. Linking code 3 to code 1 with push 8 puts +1 and -1 at
  // inputs 6 and 7, and +8 and -8 at outputs 2 and 3. ff_in holds a unit as a row, ff_out holds it
  // as a column, hence the loop over rows.
  auto connect = [&](int from_code, int to_code, float push) {
    float *in = row(ff_in, unit, Dd);  // unit `unit` reads code `from_code`
    in[2 * from_code] = 1.0f;
    in[2 * from_code + 1] = -1.0f;
    for (int j = 0; j < Dd; ++j) {
      const float w = j == 2 * to_code ? push : j == 2 * to_code + 1 ? -push : 0.0f;
      row(ff_out, j, Fd)[unit] = w;
    }
    ++unit;
  };
  // at() throws std::out_of_range if a script names a language that is not in d.languages.
  for (auto [l, t] : first_of) connect(lang_code.at(l), code.at(t), kLanguagePush);
  for (auto [t, next] : successor) connect(code.at(t), code.at(next), kChainPush);
  // The scripted decoder's matrices are F32 whatever `matrix_type` says; the encoder and the
  // projection still follow it.
  const ggml_type mt = GGML_TYPE_F32;
  T("dec.embed.token.weight", mt, {Dd, V}, values(emb));
  T("dec.embed.pos_enc", GGML_TYPE_F32, {Dd, P}, constant(0.0f));
  T("dec.embed.norm.weight", GGML_TYPE_F32, {Dd}, constant(1.0f));
  T("dec.embed.norm.bias", GGML_TYPE_F32, {Dd}, constant(0.0f));
  int layer = -1;
  add_decoder_layers(
      kCohereLayout, d.dec_layers, Dd, Fd,
      [&](const std::string &name, int64_t in, int64_t out) {
        // The layer number is counted from the callbacks, which works because add_decoder_layers
        // asks for self_attn.q before any other matrix of a layer.
        if (name.find("self_attn.q.") != std::string::npos) ++layer;
        // Zero is the default, which also silences cross-attention: the audio has no influence on
        // the scripted tokens.
        Filler fill = constant(0.0f);
        if (layer == 0 && name.find("self_attn.v.") != std::string::npos) fill = values(v_proj);
        if (layer == 0 && name.find("self_attn.out.") != std::string::npos) fill = values(identity);
        if (layer == 0 && name.find("ff.dense_in.") != std::string::npos) fill = values(ff_in);
        if (layer == 0 && name.find("ff.dense_out.") != std::string::npos) fill = values(ff_out);
        T(name, mt, {in, out}, fill);
      },
      [&](const std::string &name, int64_t n, bool norm) { T(name, GGML_TYPE_F32, {n}, constant(norm ? 1.0f : 0.0f)); });
  T("dec.final_norm.weight", GGML_TYPE_F32, {Dd}, constant(1.0f));
  T("dec.final_norm.bias", GGML_TYPE_F32, {Dd}, constant(0.0f));
  T("head.bias", GGML_TYPE_F32, {V}, constant(0.0f));
  return f;
}

}  // namespace parlivo::tools
