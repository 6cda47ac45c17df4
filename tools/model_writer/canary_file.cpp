/*
 * Builds a canary model: the vocabulary first, since it fixes V and the token ids, then the keys,
 * then the tensors. Without scripts the decoder gets seeded weights; with scripts its weights are
 * set by hand so that it ignores the audio and plays back fixed pieces. Each script piece and
 * prompt token has a code k, held as +1 and -1 in dimensions 2k and 2k + 1. The head picks a
 * script's first piece from the codes in the prompt, and each later piece from the code of the
 * piece before it.
 */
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

// Used for the seeded decoder only. The scripted branch of build_canary spells the same tensor
// names itself, so a renamed tensor must change in both places.
const DecoderLayout kCanaryLayout = {"dec.layer.",  {"norm1", "norm2", "norm3"},
                                     {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.o"},
                                     {"cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.o"},
                                     "ffn.up",      "ffn.down"};

}  // namespace

CanaryFile build_canary(const CanaryDesc &d) {
  CanaryFile f;
  // Vocabulary: specials, languages, the word marker, text pieces (with every
  // character prefix, so that the encoder can reach them), padding.
  VocabularyBuilder vocab{f, {}};
  auto add = [&](const std::string &s, int32_t type) { vocab.add(s, type); };
  // The keys and scripts below refer to these two pieces through kUnkId and kEndOfTextId, so their
  // places in the vocabulary must agree with those constants.
  add("<unk>", 2);
  add("<|endoftext|>", 3);
  for (const char *n : kSpecialNames)
    if (std::string(n) != "endoftext") add(std::string("<|") + n + "|>", 3);
  add("<|emo:undefined|>", 3);
  for (const std::string &l : d.languages) add("<|" + l + "|>", 3);
  add("\xE2\x96\x81", 1);
  std::vector<std::string> text = d.extra_pieces;
  for (const Script &s : d.scripts) text.insert(text.end(), s.pieces.begin(), s.pieces.end());
  vocab.add_text(text, d.vocab_size);
  const std::vector<std::string> &p = f.pieces;
  const std::vector<int32_t> &types = vocab.types;
  // Counts the pieces actually added rather than trusting d.vocab_size; the keys and the embedding
  // and head tensors all use it.
  const int32_t V = static_cast<int32_t>(p.size());
  auto id = [&](const std::string &s) { return f.id(s); };

  // Decoder width.
  std::map<int32_t, int> chain_code, prompt_code;
  int n_codes = 0;
  if (!d.scripts.empty()) {
    // A set, so a piece that occurs several times or in several scripts gets a single code.
    std::set<int32_t> chain;
    for (const Script &s : d.scripts)
      for (const std::string &piece : s.pieces) chain.insert(id(piece));
    for (int32_t t : chain) chain_code[t] = n_codes++;
    for (const std::string &l : d.languages) prompt_code[id("<|" + l + "|>")] = n_codes++;
    for (const char *n : {"<|transcribe|>", "<|translate|>", "<|pnc|>", "<|nopnc|>"}) prompt_code[id(n)] = n_codes++;
  }
  int D = d.enc_d;
  // Each code takes two dimensions, rounded up to a multiple of 16 and at least 64: 33 codes need
  // 66 and get 80. A width given in dec_d is used as it is and may fail the check below.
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
  const EncoderShape enc{d.enc_layers, D,           d.enc_heads, d.enc_ff, d.conv_kernel, d.sub_channels,
                         d.matrix_type, d.conv_type, d.seed,      d.weight_scale};
  set_encoder_keys(f, c, enc, d.pos_emb_max_len);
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
  // Each language covers the whole vocabulary: offset 0 and size V.
  f.set(c + "tokenizer.lang_offsets", std::vector<int32_t>(d.languages.size(), 0));
  f.set(c + "tokenizer.lang_sizes", std::vector<int32_t>(d.languages.size(), V));
  for (const char *n : kSpecialNames) f.set(c + "special." + n + "_id", static_cast<uint32_t>(id(std::string("<|") + n + "|>")));
  for (const std::string &l : d.languages) f.set(c + "special.lang." + l + "_id", static_cast<uint32_t>(id("<|" + l + "|>")));
  set_frontend_keys(f);

  // Tensors.
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  add_encoder_tensors(f, enc);
  if (proj) {
    T.matrix("enc.proj.weight", D, Dd);
    T.vector("enc.proj.bias", Dd, 0.05f);
  }
  const int64_t P = d.max_position, Fd = d.dec_ff;
  if (d.scripts.empty()) {
    add_seeded_decoder(T, kCanaryLayout, "dec.norm", d.dec_layers, Dd, Fd, V, P);
    T.matrix("dec.head.weight", Dd, V);
    T.vector("dec.head.bias", V, 0.05f);
    return f;
  }

  // Scripted decoder.
  auto code = [&](std::vector<float> &row, int k, float scale) {
    // The two values cancel out, so subtracting the mean in a layer norm leaves the unused
    // dimensions at zero.
    row[static_cast<size_t>(2 * k)] += scale;
    row[static_cast<size_t>(2 * k + 1)] -= scale;
  };
  std::vector<float> emb(static_cast<size_t>(Dd) * V, 0.0f);
  std::vector<float> emb_norm(static_cast<size_t>(Dd), 1.0f);
  std::vector<float> head(static_cast<size_t>(Dd) * V, 0.0f);
  // The offset is computed as ptrdiff_t, because row times width can exceed 32 bits for a large
  // vocabulary.
  auto row_of = [&](std::vector<float> &m, int32_t r) { return m.begin() + static_cast<std::ptrdiff_t>(r) * Dd; };
  // Adds to the row instead of replacing it, so a piece that follows several different pieces
  // keeps a code for each of them.
  auto put = [&](std::vector<float> &m, int32_t r, int k, float scale) {
    std::vector<float> tmp(row_of(m, r), row_of(m, r) + Dd);
    code(tmp, k, scale);
    std::copy(tmp.begin(), tmp.end(), row_of(m, r));
  };
  for (auto [t, k] : chain_code) {
    put(emb, t, k, 1.0f);
    // The embedding norm makes a script piece's code fifty times stronger than a prompt token's.
    // Once a piece has been written, its successor therefore outweighs the first pieces that the
    // prompt still speaks for.
    emb_norm[static_cast<size_t>(2 * k)] = emb_norm[static_cast<size_t>(2 * k + 1)] = 50.0f;
  }
  for (auto [t, k] : prompt_code) put(emb, t, k, 1.0f);
  std::map<int32_t, int32_t> successor;
  const bool canary2 = d.prompt_format == "canary2";
  std::set<std::map<int32_t, int>> triggers;
  for (const Script &sc : d.scripts) {
    std::vector<int32_t> ids;
    for (const std::string &piece : sc.pieces) ids.push_back(id(piece));
    // The head sees just the code of the current piece, not its position, so a piece can have one
    // successor across all scripts. The pieces A B A C are refused, because A would lead to both B
    // and C.
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      auto [it, fresh] = successor.emplace(ids[i], ids[i + 1]);
      if (!fresh && it->second != ids[i + 1]) throw std::invalid_argument("a piece has two successors: " + sc.pieces[i]);
    }
    // A closed script goes on to end of text. An open one returns to loop_to, so A B C with
    // loop_to 1 continues B C B C, or has no set successor when loop_to is negative.
    const int32_t last_next = ids.empty() ? -1 : sc.open_end ? (sc.loop_to >= 0 ? ids[static_cast<size_t>(sc.loop_to)] : -1) : kEndOfTextId;
    if (last_next >= 0 && !ids.empty()) {
      auto [it, fresh] = successor.emplace(ids.back(), last_next);
      if (!fresh && it->second != last_next) throw std::invalid_argument("a piece has two successors: " + sc.pieces.back());
    }
    // The prompt tokens this script answers, with their counts.
    std::map<int32_t, int> want;
    const int32_t src = id("<|" + sc.source + "|>"), tgt = id("<|" + sc.target + "|>");
    // Counts add up when source and target are the same language, which then has count 2.
    want[src] += 1;
    want[tgt] += 1;
    // A canary2 prompt is matched without its task token, so two scripts that differ only in
    // translate count as the same prompt there.
    if (!canary2) want[id(sc.translate || sc.source != sc.target ? "<|translate|>" : "<|transcribe|>")] += 1;
    want[id(sc.pnc ? "<|pnc|>" : "<|nopnc|>")] += 1;
    if (!triggers.insert(want).second) throw std::invalid_argument("two scripts answer the same prompt");
    std::vector<float> row(static_cast<size_t>(Dd), 0.0f);
    for (auto [t, k] : prompt_code) {
      auto w = want.find(t);
      // Wanted tokens weigh their count and all others -1. In canary2 with pnc, the prompt en, en
      // scores 2 + 2 + 1 = 5 for an en to en script and 3 for en to ro; the prompt en, ro scores 2
      // and 3. Without the counts, a same-language prompt would not stand out this way.
      code(row, k, w != want.end() ? static_cast<float>(w->second) : -1.0f);
    }
    // A script without pieces answers its prompt with end of text at once.
    const int32_t first = ids.empty() ? kEndOfTextId : ids[0];
    for (int i = 0; i < Dd; ++i) *(row_of(head, first) + i) += row[static_cast<size_t>(i)];
  }
  // next may be end of text, which has no chain code; only t is looked up, and it is always a
  // script piece.
  for (auto [t, next] : successor) put(head, next, chain_code.at(t), 1.0f);

  std::vector<float> v_proj(static_cast<size_t>(Dd) * Dd, 0.0f), identity(static_cast<size_t>(Dd) * Dd, 0.0f);
  // Passes prompt codes only, so pieces already written do not enter the attention's sum.
  for (auto [t, k] : prompt_code)
    for (int j : {2 * k, 2 * k + 1}) v_proj[static_cast<size_t>(j) * Dd + j] = 1.0f;
  for (int j = 0; j < Dd; ++j) identity[static_cast<size_t>(j) * Dd + j] = 1.0f;
  // Scripted weights stay F32 whatever d.matrix_type says, so rounding cannot disturb the codes.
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
      // Zero queries and keys give every visible position the same score, so self-attention in
      // layer 0 averages the prompt codes. Cross-attention stays zero in all layers, which is why
      // the audio has no influence, and layers after the first add nothing.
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

// Encoder and decoder have the same width, so a projection is written only if enc_dec_proj asks
// for it. The widths 1024 and 4096 are multiples of 32, as Q8_0 rows need.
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
