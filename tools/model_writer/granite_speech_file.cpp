/*
 * Builds a speech model description into a FileDesc of metadata keys, vocabulary and tensors, with
 * either seeded weights or a decoder written to recite fixed answers. The vocabulary comes first,
 * because the scripted decoder looks its pieces up by name and derives its widths from their
 * number; the keys and tensor shapes then use those widths. Encoder and projector weights are
 * seeded in both cases, except that a scripted projector ends in a constant row. The two
 * description helpers only fill in shapes for the builder.
 */
#include "model_writer/granite_speech_file.h"

#include "model_writer/byte_level.h"
#include "model_writer/granite5_file.h"
#include "model_writer/scripted_lm.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace parlivo::tools {

namespace {

// Added right after the 256 byte pieces, with another token type. The end of text, audio and end
// of role pieces are looked up again by these spellings below, so a change here must be made there
// too.
const char *const kPieces[] = {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"};

// One fixed answer and the word that picks it. With no pieces the answer is the end of text at
// once; loop_to is an index into pieces, not a token id.
struct ScriptedAnswer {
  std::string selector;             // a vocabulary piece; empty: the audio (the default answer)
  std::vector<std::string> pieces;  // vocabulary pieces written in turn
  int loop_to = -1;                 // -1: end of text after the last piece; >= 0: cycle back there
};

// The scripted answers (plain text; spelled below), in rising priority.
std::vector<ScriptedAnswer> scripted_answers() {
  // Each of the 65 pieces is distinct, since a piece may occur only once in all the answers; the
  // repetition comes from loop_to 0, which leads from c64 back to c0.
  std::vector<std::string> count;
  for (int i = 0; i < 65; ++i) count.push_back(" c" + std::to_string(i));
  std::vector<ScriptedAnswer> a = {
      {"", {"Hello", " world", "."}},
      {" punctuation", {"Properly", " punctuated", " text."}},
      {" Granite", {"Plus", " variant", " here."}},
      {" German", {"Hallo", " Welt!"}},
      {" French", {"Bonjour", " le", " monde!"}},
      {" Timestamps", {"hello", " [T:45]", " there", " [T:990]", " again", " [T:10]", " end", " [T:123456789012]"}},
      {" attribution", {"[Speaker 1]:", " good", " morning", " [Speaker 2]:", " bye", " [Speaker 99999999999]:"}},
      {" Parlivo", {"Only", " Parlivo."}},
      {" Sonaro", {"Parlivo", " and", " Sonaro."}},
      {" silent", {}},
      {" count", count, 0},
      {" loop", {" La", " da"}, 0},
  };
  // The loop goes by reference so that the spelling is changed in place. Selectors and pieces are
  // later looked up in the vocabulary by exact string, so both need its spelling.
  for (ScriptedAnswer &x : a) {
    x.selector = spelled(x.selector);
    for (std::string &p : x.pieces) p = spelled(p);
  }
  return a;
}

// The scripted decoder: the codes of the answers' tokens (the end of text, the triggers,
// then the pieces) and of their selectors, the widths that hold them, and the
// embedding; the audio rows carry the default answer's selector code.
struct ScriptedDecoder {
  // ctx_base is the first hidden dimension after those set aside for the codes; two more per
  // selector follow it.
  int hidden = 0, intermediate = 0, head_dim = 0, ctx_base = 0;
  std::vector<float> audio_row, embedding;
  // Token id to code number, counted from 0 in order of first use. Selector tokens are not in
  // here; their codes are in selector_code.
  std::map<int32_t, int> code;
  // The slot is the answer's place in the list, from 0; the selector code is that slot plus the
  // number of token codes.
  std::map<std::string, int> selector_code, selector_slot;
  std::vector<ScriptOpening> openings;
  // The piece that follows each answer piece, by token id. One entry per piece is the reason why
  // answers cannot share a piece.
  std::map<int32_t, int32_t> successor;
};

// A scripted model uses these in place of the description's head counts, in its metadata as well
// as its tensors.
constexpr int kHeads = 4, kKvHeads = 2;
// How strongly an answer's first piece and a later selector's veto are written.
constexpr float kFirstPiece = 2000.0f;
constexpr float kVeto = 400.0f;

// Throws std::invalid_argument for a piece missing from f's vocabulary, a piece or
// selector used twice, or too few value dimensions for the selectors.
ScriptedDecoder build_scripted_decoder(const FileDesc &f, const std::vector<ScriptedAnswer> &answers,
                                       const std::vector<std::string> &triggers, const std::string &eos_piece) {
  auto id = [&](const std::string &s) { return require_piece(f, s); };
  ScriptedDecoder d;
  // Gives a token its code, the next free number on first use and the old one afterwards: emplace
  // leaves an existing entry alone.
  auto code_of = [&](int32_t t) { return d.code.emplace(t, static_cast<int>(d.code.size())).first->second; };
  const int32_t eos = id(eos_piece);
  // Taken first, so the end of text has code 0; the two triggers get 1 and 2 and the answer pieces
  // go on from 3.
  code_of(eos);
  std::vector<int> trigger_codes;
  for (const std::string &t : triggers) trigger_codes.push_back(code_of(id(t)));
  // Codes of the answer pieces seen so far. If two answers shared a piece, the later one would
  // overwrite its successor and the earlier answer would go on with the wrong text.
  std::set<int> written;
  for (const ScriptedAnswer &a : answers) {
    if (d.selector_slot.count(a.selector)) throw std::invalid_argument("selector used twice: " + a.selector);
    // The right side is evaluated before the new entry is made (C++17 order), so the first answer
    // gets slot 0.
    d.selector_slot[a.selector] = static_cast<int>(d.selector_slot.size());
    for (const std::string &p : a.pieces)
      if (!written.insert(code_of(id(p))).second) throw std::invalid_argument("piece used twice: " + p);
  }
  // Selector codes start where the token codes end, so this needs a second loop, after the first
  // has numbered every piece. With the answers above there are 103 token codes (end of text, 2
  // triggers, 100 pieces), and the 12 selectors get 103 to 114.
  const int n_sel = static_cast<int>(answers.size());
  for (const ScriptedAnswer &a : answers)
    d.selector_code[a.selector] = static_cast<int>(d.code.size()) + d.selector_slot.at(a.selector);
  // Two dimensions per code, then two per selector, rounded up so that each head's width is a
  // multiple of 32. For 103 token codes and 12 selectors, ctx_base is 2 * 115 = 230, and 230 + 24
  // = 254 rounds up to a hidden size of 256, which gives a head_dim of 64.
  d.ctx_base = 2 * (static_cast<int>(d.code.size()) + n_sel);
  const int round = 32 * kHeads;
  const int H = d.hidden = (d.ctx_base + 2 * n_sel + round - 1) / round * round;
  d.head_dim = H / kHeads;
  // The values have only the key/value heads' width, half of the hidden size here: 2 * 64 = 128,
  // against the 24 needed for 12 selectors.
  if (2 * n_sel > kKvHeads * d.head_dim) throw std::invalid_argument("too few value dimensions for the selectors");
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  d.embedding.assign(static_cast<size_t>(H * V), 0.0f);
  d.audio_row.assign(static_cast<size_t>(H), 0.0f);
  for (auto [t, k] : d.code) put_code(d.embedding, H, t, k, 1.0f);
  for (const ScriptedAnswer &a : answers) {
    // The empty selector has no token to embed, so its code goes into the single row that the
    // projector puts out for audio.
    if (a.selector.empty()) put_code(d.audio_row, H, 0, d.selector_code.at(a.selector), 1.0f);
    else put_code(d.embedding, H, id(a.selector), d.selector_code.at(a.selector), 1.0f);
  }
  for (const ScriptedAnswer &a : answers) {
    std::vector<int32_t> ids;
    for (const std::string &p : a.pieces) ids.push_back(id(p));
    // Links each piece to the next; the last one leads to the end of text or back into the loop.
    // For " La", " da" with loop_to 0 the links are La to da and da to La. A loop_to past the end
    // throws from at().
    for (size_t i = 0; i + 1 < ids.size(); ++i) d.successor[ids[i]] = ids[i + 1];
    if (!ids.empty()) d.successor[ids.back()] = a.loop_to >= 0 ? ids.at(static_cast<size_t>(a.loop_to)) : eos;
    // One opening per answer, in list order, all with the same triggers. An answer without pieces
    // opens with the end of text.
    d.openings.push_back({trigger_codes, a.selector, ids.empty() ? eos : ids.front()});
  }
  // Room for one unit per opening and one per successor, rounded up to a multiple of 16: 12 + 100
  // = 112 stays 112.
  d.intermediate = (n_sel + static_cast<int>(d.successor.size()) + 15) / 16 * 16;
  return d;
}

}  // namespace

GraniteSpeechDesc granite_speech_smallest_desc() {
  GraniteSpeechDesc d;
  d.enc_layers = 1;
  d.enc_hidden = 4;
  d.enc_heads = 1;
  d.enc_head_dim = 4;
  d.ff_mult = 1;
  d.conv_kernel = 1;
  d.conv_expansion = 1;
  d.context = 1;
  d.max_pos_emb = 1;
  d.ctc_classes = 1;
  d.prj_hidden = 4;
  d.prj_intermediate = 4;
  d.prj_heads = 1;
  // Window over downsample has to be 3, the fixed number of query rows in proj.query.
  d.window = 3;
  d.downsample = 1;
  d.dec_layers = 1;
  d.dec_hidden = 4;
  d.dec_intermediate = 4;
  d.dec_heads = 1;
  d.dec_kv_heads = 1;
  d.dec_head_dim = 4;
  d.max_positions = 512;
  // Asks for no filler pieces. The bytes, chat pieces and role words go in regardless, so the real
  // size is read back from the vocabulary.
  d.vocab_size = 0;
  d.num_mels = 2;
  d.n_fft = 8;
  d.win_length = 8;
  d.hop_length = 4;
  return d;
}

// Fields not set here keep the struct's defaults, among them the 512-point FFT, the 400-sample
// window and the hop of 160.
GraniteSpeechDesc granite_speech_release_desc() {
  GraniteSpeechDesc d;
  d.enc_layers = 16;
  d.enc_hidden = 1024;
  d.enc_heads = 8;
  d.enc_head_dim = 128;
  d.ff_mult = 4;
  d.conv_kernel = 15;
  d.conv_expansion = 2;
  d.context = 200;
  d.max_pos_emb = 512;
  d.ctc_classes = 348;
  d.prj_layers = 2;
  d.prj_hidden = 1024;
  d.prj_intermediate = 4096;
  d.prj_heads = 16;
  // 15 / 5 = 3, to match the query rows.
  d.window = 15;
  d.downsample = 5;
  d.dec_layers = 40;
  d.dec_hidden = 2048;
  d.dec_intermediate = 8192;
  d.dec_heads = 32;
  d.dec_kv_heads = 8;
  d.dec_head_dim = 64;
  d.max_positions = 4096;
  d.vocab_size = 49160;
  d.tied = true;
  d.embedding_multiplier = 12.0f;
  d.logits_scaling = 8.0f;
  d.attention_multiplier = 1.0f / 64.0f;
  d.residual_multiplier = 0.22f;
  d.num_mels = 80;
  d.matrix_type = GGML_TYPE_Q8_0;
  // Q8_0 packs rows in blocks of 32, which the convolution kernels cannot fill: their first
  // dimension is 1 or the kernel size 15.
  d.conv_type = GGML_TYPE_F16;
  d.weight_scale = 0.3f;
  d.variant = "granite-speech-4.1-2b";
  return d;
}

// Keys and tensor shapes are computed from the same locals, so a size must be changed in the local
// and not in one of its uses. For a scripted model the description's decoder widths, head counts
// and multipliers are ignored, while dec_layers still counts.
FileDesc build_granite_speech(const GraniteSpeechDesc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // A piece for each byte value lets any text encode, even where no merge applies.
  for (int b = 0; b < 256; ++b) vocab.add(byte_char(b), 1);
  for (const char *s : kPieces) vocab.add(s, 3);
  // The role words and a scripted model's selectors (and "Hello", a transcript prefix
  // the default answer continues) get merges, so that each encodes to one piece; the
  // answers' pieces are only decoded.
  std::vector<std::string> words = {"system", "user", "assistant"};
  // Stays empty for a seeded model, so the loop that collects the answers' pieces below adds
  // nothing.
  std::vector<ScriptedAnswer> answers;
  if (d.scripted) {
    answers = scripted_answers();
    for (const ScriptedAnswer &a : answers)
      if (!a.selector.empty()) words.push_back(a.selector);
    words.push_back("Hello");
  }
  std::vector<std::string> text = words;
  for (const ScriptedAnswer &a : answers) text.insert(text.end(), a.pieces.begin(), a.pieces.end());
  vocab.add_text(text, d.vocab_size);
  // The true vocabulary size, used for the vocab_size key and the embedding's rows. d.vocab_size
  // may be smaller, as in the smallest description, where it is 0.
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  ScriptedDecoder sd;
  int dec_heads = d.dec_heads, dec_kv_heads = d.dec_kv_heads, dec_head_dim = d.dec_head_dim;
  float multipliers[4] = {d.embedding_multiplier, d.logits_scaling, d.attention_multiplier, d.residual_multiplier};
  if (d.scripted) {
    // Has to run after the vocabulary is complete, because a piece it cannot find makes it throw.
    sd = build_scripted_decoder(f, answers, {"<|end_of_role|>", byte_char(':')}, "<|end_of_text|>");
    dec_heads = kHeads;
    dec_kv_heads = kKvHeads;
    dec_head_dim = sd.head_dim;
    // The scripted weights have fixed strengths, such as 2000 for a first piece, which other
    // multipliers would rescale.
    for (float &x : multipliers) x = 1.0f;
  }

  f.set("general.architecture", std::string("granite_speech"));
  f.set("general.languages", std::vector<std::string>{"en"});
  if (!d.variant.empty()) f.set("stt.variant", d.variant);
  f.set("stt.capability.translate", true);
  f.set("stt.capability.word_timestamps", d.word_timestamps);
  f.set("stt.capability.speaker_diarization", d.diarization);
  f.set("stt.capability.vocabulary", d.vocabulary);
  f.set("stt.capability.transcript_prefix", d.transcript_prefix);
  f.set("tokenizer.ggml.model", std::string("gpt2"));
  f.set("tokenizer.ggml.pre", std::string("qwen2"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  f.set("tokenizer.ggml.merges", prefix_merges(words));
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(f.id("<|end_of_text|>")));
  // The generation prompt ends in <|end_of_role|>, the piece on which a scripted answer opens.
  // Without chat the key is left out, and the plain form's ":" takes that part.
  if (d.chat)
    f.set("tokenizer.chat_template",
          std::string("{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content "
                      "}}<|end_of_text|>\n{% endfor %}<|start_of_role|>assistant<|end_of_role|>"));

  // The casts widen before multiplying. P has a row for each offset from -max_pos_emb to
  // max_pos_emb, so 6 gives 13. S is the width the projector reads: the encoder's output plus one
  // more E for each entry in cat_hidden_layers, so 16 becomes 48 with two entries.
  const int64_t E = d.enc_hidden, A = static_cast<int64_t>(d.enc_heads) * d.enc_head_dim,
                G = static_cast<int64_t>(d.enc_hidden) * d.conv_expansion,
                F = static_cast<int64_t>(d.enc_hidden) * d.ff_mult, M = d.num_mels, K = d.conv_kernel,
                P = 2 * static_cast<int64_t>(d.max_pos_emb) + 1, O = d.ctc_classes, Q = d.prj_hidden,
                I = d.prj_intermediate, S = E * (1 + static_cast<int64_t>(d.cat_hidden_layers.size())),
                D = d.scripted ? sd.hidden : d.dec_hidden, DI = d.scripted ? sd.intermediate : d.dec_intermediate;
  const std::string e = "stt.granite.encoder.";
  const std::pair<const char *, int64_t> encoder[] = {
      {"n_layers", d.enc_layers}, {"hidden", E},           {"n_heads", d.enc_heads},
      {"head_dim", d.enc_head_dim}, {"input_dim", 2 * M},  {"output_dim", O},
      {"feedforward_mult", d.ff_mult}, {"conv_kernel_size", K}, {"conv_expansion", d.conv_expansion},
      {"max_pos_emb", d.max_pos_emb}, {"context_size", d.context},
  };
  for (const auto &[key, value] : encoder) f.set(e + key, static_cast<uint32_t>(value));
  if (!d.cat_hidden_layers.empty()) f.set(e + "cat_hidden_layers", d.cat_hidden_layers);
  const std::string p = "stt.granite.projector.";
  // A cross_attn_frequency of 1 fits the tensors below, where each projector block has its own
  // cross attention.
  const std::pair<const char *, int64_t> projector[] = {
      {"n_layers", d.prj_layers}, {"hidden", Q}, {"intermediate", I}, {"n_heads", d.prj_heads},
      {"encoder_hidden_size", S}, {"cross_attn_frequency", 1},
  };
  for (const auto &[key, value] : projector) f.set(p + key, static_cast<uint32_t>(value));
  f.set(p + "hidden_act", std::string("gelu"));
  f.set(p + "layer_norm_eps", 1e-12f);
  f.set(p + "max_pos_emb", 2048u);
  f.set(p + "position_embedding_type", std::string("absolute"));
  const std::string t = "stt.granite.decoder.";
  const std::pair<const char *, int64_t> dec[] = {
      {"n_layers", d.dec_layers}, {"hidden_size", D}, {"intermediate_size", DI}, {"n_heads", dec_heads},
      {"n_kv_heads", dec_kv_heads}, {"head_dim", dec_head_dim},
  };
  for (const auto &[key, value] : dec) f.set(t + key, static_cast<uint32_t>(value));
  f.set(t + "hidden_act", std::string("silu"));
  f.set(t + "rms_norm_eps", 1e-5f);
  f.set(t + "rope_theta", 10000.0f);
  f.set(t + "max_position_embeddings", static_cast<uint32_t>(d.max_positions));
  f.set(t + "tie_word_embeddings", d.tied);
  f.set(t + "vocab_size", static_cast<uint32_t>(V));
  f.set(t + "embedding_multiplier", multipliers[0]);
  f.set(t + "logits_scaling", multipliers[1]);
  f.set(t + "attention_multiplier", multipliers[2]);
  f.set(t + "residual_multiplier", multipliers[3]);
  f.set("stt.granite.audio_token_id", static_cast<uint32_t>(f.id("<|audio|>")));
  f.set("stt.granite.downsample_rate", static_cast<uint32_t>(d.downsample));
  f.set("stt.granite.window_size", static_cast<uint32_t>(d.window));
  f.set("stt.frontend.type", std::string("mel"));
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(M));
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.n_fft", static_cast<uint32_t>(d.n_fft));
  f.set("stt.frontend.win_length", static_cast<uint32_t>(d.win_length));
  f.set("stt.frontend.hop_length", static_cast<uint32_t>(d.hop_length));
  f.set("stt.frontend.window", std::string("hann_periodic"));
  f.set("stt.frontend.normalize", std::string("per_utterance"));
  f.set("stt.frontend.dither", 0.0f);
  f.set("stt.frontend.pre_emphasis", 0.0f);
  f.set("stt.frontend.f_min", 0.0f);
  // Half of the 16000 Hz sample rate, the highest frequency it can hold.
  f.set("stt.frontend.f_max", 8000.0f);
  f.set("stt.frontend.pad_mode", std::string("reflect"));
  f.set("stt.frontend.center", true);
  f.set("stt.frontend.mel_norm", std::string("htk"));

  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const ggml_type f32 = GGML_TYPE_F32;
  auto linear = [&](const std::string &name, int64_t in, int64_t out) {
    T.matrix(name + ".weight", in, out);
    T.vector(name + ".bias", out, 0.1f);
  };
  auto norm = [&](const std::string &name, int64_t n) {
    T.vector(name + ".weight", n, 0.2f, 1.0f);
    T.vector(name + ".bias", n, 0.1f);
  };
  // The input is twice as wide as the mel bands, matching input_dim above: 80 bands give 160.
  linear("enc.input_linear", 2 * M, E);
  linear("enc.ctc_proj", E, O);
  // The reverse shape of ctc_proj: it brings the O class values back to the hidden width.
  linear("enc.ctc_bypass", O, E);
  for (int b = 0; b < d.enc_layers; ++b) {
    const std::string q = "enc.blocks." + std::to_string(b) + ".";
    norm(q + "norm_ff1", E);
    linear(q + "ff1.up", E, F);
    linear(q + "ff1.down", F, E);
    norm(q + "norm_attn", E);
    T.matrix(q + "attn.q.weight", E, A);
    // Keys and values share one matrix, hence twice the width of the queries.
    T.matrix(q + "attn.kv.weight", E, 2 * A);
    linear(q + "attn.out", A, E);
    T(q + "attn.rel_pos_emb.weight", d.matrix_type, {d.enc_head_dim, P}, T.random(q + "rel_pos", 0.5f));
    norm(q + "norm_conv", E);
    // Puts out 2 * G channels while the depthwise kernel takes G, because the gate between them
    // halves the count. With the defaults the widths run 16, 64, 32 and back to 16.
    T(q + "conv.pointwise1.weight", d.conv_type, {1, E, 2 * G}, T.random(q + "pw1", 0.5f));
    T.vector(q + "conv.pointwise1.bias", 2 * G, 0.1f);
    T(q + "conv.depthwise.weight", d.conv_type, {K, 1, G}, T.random(q + "dw", 0.5f));
    T.vector(q + "conv.bn.weight", G, 0.2f, 1.0f);
    T.vector(q + "conv.bn.bias", G, 0.1f);
    T.vector(q + "conv.bn.running_mean", G, 0.1f);
    T.vector(q + "conv.bn.running_var", G, 0.2f, 1.0f);
    T(q + "conv.pointwise2.weight", d.conv_type, {1, G, E}, T.random(q + "pw2", 0.5f));
    T.vector(q + "conv.pointwise2.bias", E, 0.1f);
    norm(q + "norm_ff2", E);
    linear(q + "ff2.up", E, F);
    linear(q + "ff2.down", F, E);
    norm(q + "norm_post", E);
  }
  // Three query rows, whatever the description says, so window must be three times downsample: 6
  // and 2, 3 and 1, or 15 and 5.
  T("proj.query", d.matrix_type, {Q, 3, 1}, T.random("proj.query", 0.5f));
  if (d.scripted) {
    // With zero weights only the bias is left, so each output row is audio_row whatever the
    // encoder and the projector blocks compute.
    T("proj.linear.weight", f32, {Q, D}, constant(0.0f));
    T("proj.linear.bias", f32, {D}, values(sd.audio_row));
  } else {
    linear("proj.linear", Q, D);
  }
  norm("proj.qformer.final_norm", Q);
  for (int b = 0; b < d.prj_layers; ++b) {
    const std::string q = "proj.qformer.blocks." + std::to_string(b) + ".";
    for (const char *n : {"q", "k", "v", "out"}) linear(q + "self_attn." + n, Q, Q);
    norm(q + "norm_self_attn", Q);
    linear(q + "cross_attn.q", Q, Q);
    // Keys and values read the encoder's rows, which are S wide and not Q, so these two differ
    // from the self attention.
    linear(q + "cross_attn.k", S, Q);
    linear(q + "cross_attn.v", S, Q);
    linear(q + "cross_attn.out", Q, Q);
    norm(q + "norm_cross_attn", Q);
    linear(q + "ffn.up", Q, I);
    linear(q + "ffn.down", I, Q);
    norm(q + "norm_ffn", Q);
  }
  // Total widths over all heads. The release has 32 * 64 = 2048 for queries and 8 * 64 = 512 for
  // keys and values, so four query heads share each key/value head.
  const int64_t QW = static_cast<int64_t>(dec_heads) * dec_head_dim,
                KW = static_cast<int64_t>(dec_kv_heads) * dec_head_dim;
  // Shared by the scripted and seeded paths. The filterbank has a column for each FFT bin from
  // zero to half the sample rate: 512 points give 257.
  auto frontend_tables = [&] {
    T("frontend.mel_filterbank", f32, {d.n_fft / 2 + 1, M}, values(rectangular_filterbank(d.n_fft, d.num_mels)));
    T("frontend.window", f32, {d.win_length}, values(periodic_hann(d.win_length)));
  };
  if (d.scripted) {
    // These sizes must equal the decoder keys written above; both come from sd and the two head
    // constants.
    ScriptedLmShape shape{sd.hidden, V, sd.intermediate, kHeads, kKvHeads, sd.head_dim, d.dec_layers};
    // The seeded decoder below has no query or key norm tensors either.
    shape.qk_norm = false;
    add_scripted_decoder(T, shape, sd.embedding, sd.code, sd.selector_code, sd.selector_slot, sd.ctx_base,
                         sd.openings, sd.successor, {kVeto, kFirstPiece, kFirstPiece, true});
    frontend_tables();
    // Leaves before the seeded decoder, which would otherwise add its own decoder tensors to the
    // scripted ones.
    return f;
  }
  T.matrix("dec.token_embd.weight", D, V);
  for (int b = 0; b < d.dec_layers; ++b) {
    const std::string q = "dec.blocks." + std::to_string(b) + ".";
    // The decoder's norms have a weight and no bias, unlike the encoder's, so the norm helper is
    // not used here.
    T.vector(q + "norm_attn.weight", D, 0.2f, 1.0f);
    T.vector(q + "norm_ffn.weight", D, 0.2f, 1.0f);
    T.matrix(q + "attn.q.weight", D, QW);
    T.matrix(q + "attn.k.weight", D, KW);
    T.matrix(q + "attn.v.weight", D, KW);
    T.matrix(q + "attn.o.weight", QW, D);
    T.matrix(q + "ffn.gate.weight", D, DI);
    T.matrix(q + "ffn.up.weight", D, DI);
    T.matrix(q + "ffn.down.weight", DI, D);
  }
  T.vector("dec.output_norm.weight", D, 0.2f, 1.0f);
  // A tied model has no output matrix of its own, since the token embedding serves for both; the
  // tie_word_embeddings key must agree with this.
  if (!d.tied) T.matrix("dec.output.weight", D, V);
  frontend_tables();
  return f;
}

}  // namespace parlivo::tools
