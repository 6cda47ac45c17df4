/*
 * Builds the description of a Whisper model file, with the helpers it needs: the byte-level
 * spelling of pieces, the token id layout, a mel filterbank and a window. whisper_ids computes the
 * ids from the description alone; build_whisper then adds the pieces in that same order and checks
 * their count against it, so the two must change together. Metadata and randomly filled tensors
 * follow. If successors are given, script_decoder runs last and replaces the fills of the decoder
 * tensors already in the list, leaving names, types and shapes alone.
 */
#include "model_writer/whisper_file.h"

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

namespace parlivo::tools {

namespace {

// The position here is the language's offset from first_language, so the order is part of the id
// layout: "en" is 0, "ro" 25 and "yue" 99. A layout of 99 languages drops only the last entry.
const char *const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
constexpr int kTableSize = sizeof kLanguages / sizeof kLanguages[0];
static_assert(kTableSize == 100, "the full language table");
// Both ends count: 30 / 0.02 = 1500 steps, plus one.
constexpr int kTimestamps = 1501;  // 0.00 .. 30.00 s in 20-ms steps

// UTF-8 of one code point below 0x800.
std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    // For example, code point 288 (0x120) gives 0xC4 0xA0. From 0x800 on the first byte's five
    // bits would overflow; byte_level_spelling goes no higher than 323.
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
double hz_to_mel(double f) {
  // The branches meet at 1000 Hz, which is mel 1000 / (200 / 3) = 15. From there 27 mels multiply
  // the frequency by 6.4, so 8000 Hz lies at about mel 45.25.
  const double step = 200.0 / 3.0, log_step = std::log(6.4) / 27.0;
  return f < 1000.0 ? f / step : 1000.0 / step + std::log(f / 1000.0) / log_step;
}
// The inverse of hz_to_mel: both need the same step, log_step and breakpoint, or the filter edges
// would no longer run from 0 to 8000 Hz.
double mel_to_hz(double m) {
  const double step = 200.0 / 3.0, log_step = std::log(6.4) / 27.0;
  return m < 1000.0 / step ? m * step : 1000.0 * std::exp(log_step * (m - 1000.0 / step));
}

// Triangular filters between 0 and 8 kHz with area normalisation, mel-major.
std::vector<float> slaney_filterbank(int n_mels, int n_fft, int sample_rate) {
  const int n_freq = n_fft / 2 + 1;
  // Neighbouring filters share edges: filter m rises from edge m, peaks at m + 1 and ends at m +
  // 2, hence two more edges than filters.
  std::vector<double> edges(static_cast<size_t>(n_mels) + 2);
  const double lo = hz_to_mel(0.0), hi = hz_to_mel(8000.0);
  for (size_t i = 0; i < edges.size(); ++i) edges[i] = mel_to_hz(lo + (hi - lo) * static_cast<double>(i) / (n_mels + 1));
  std::vector<float> bank(static_cast<size_t>(n_mels) * n_freq, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    const double a = edges[m], b = edges[m + 1], c = edges[m + 2], norm = 2.0 / (c - a);
    for (int k = 0; k < n_freq; ++k) {
      const double f = static_cast<double>(k) * sample_rate / n_fft;
      // The smaller of the rising and falling slopes forms the triangle, cut to 0 outside it. With
      // 80 mels and 40-Hz bins the first filter has edges 0, 37.2 and 74.5 Hz, so bin 1 gets about
      // 0.926, and after the norm of 2 / 74.5 about 0.025.
      const double w = std::max(0.0, std::min((f - a) / (b - a), (c - f) / (c - b)));
      bank[static_cast<size_t>(m) * n_freq + k] = static_cast<float>(w * norm);
    }
  }
  return bank;
}

std::vector<float> periodic_hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  // Dividing by n instead of n - 1 makes the window periodic: for n = 400, w[0] is 0, w[200] is 1
  // and w[399] equals w[1] rather than returning to 0.
  for (int i = 0; i < n; ++i) w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
  return w;
}

// Declared ahead because build_whisper calls it before its definition at the end of the file.
void script_decoder(FileDesc &f, const WhisperDesc &d, const WhisperIds &ids);

}  // namespace

// Each byte becomes one character regardless of its neighbours, so spelling two parts and joining
// them equals spelling the whole; build_whisper's merges depend on that.
std::string byte_level_spelling(const std::string &bytes) {
  std::string out;
  for (char ch : bytes) {
    // Plain char may be signed; without the cast, bytes from 128 on could be negative and miss the
    // ranges.
    const auto b = static_cast<uint8_t>(ch);
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    if (printable) {
      out += utf8(b);
    } else {
      // The bytes outside the printable ranges take the code points from 256 on, in order.
      uint32_t n = 0;
      // Counts the unprintable bytes below b, so these ranges must match the ones above. The
      // space, byte 32, has 32 before it and becomes 288; byte 173, the last of them, has 67 and
      // becomes 323.
      for (uint32_t x = 0; x < b; ++x)
        if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174))) ++n;
      out += utf8(256 + n);
    }
  }
  return out;
}

std::vector<std::string> whisper_language_table(int n) {
  if (n < 0 || n > kTableSize) throw std::invalid_argument("whisper language table size");
  return std::vector<std::string>(kLanguages, kLanguages + n);
}

// Only the languages of this layout are searched: with 99 of them "yue" gives -1 although the
// table holds it. In the default layout "ro" gives 50259 + 25 = 50284.
int32_t WhisperIds::language(const std::string &code) const {
  for (int i = 0; i < n_languages; ++i)
    if (code == kLanguages[i]) return first_language + i;
  return -1;
}

WhisperIds whisper_ids(const WhisperDesc &d) {
  WhisperIds ids{};
  ids.n_languages = d.n_table_languages;
  // A positive text_pieces wins over english_only. By default eot is 50257, sot 50258, the 99
  // languages start at 50259, translate is 50358, timestamps begin at 50364 and vocab is 50364 +
  // 1501 = 51865.
  ids.eot = d.text_pieces > 0 ? d.text_pieces : d.english_only ? 50256 : 50257;
  ids.sot = ids.eot + 1;
  ids.first_language = ids.sot + 1;
  ids.translate = ids.first_language + d.n_table_languages;
  ids.transcribe = ids.translate + 1;
  ids.startoflm = ids.transcribe + 1;
  ids.startofprev = ids.startoflm + 1;
  ids.nospeech = ids.startofprev + 1;
  ids.notimestamps = ids.nospeech + 1;
  ids.timestamp_begin = ids.notimestamps + 1;
  ids.vocab = ids.timestamp_begin + kTimestamps;
  return ids;
}

WhisperFile build_whisper(const WhisperDesc &d) {
  FileDesc f;
  const WhisperIds ids = whisper_ids(d);
  // Vocabulary: the 256 byte characters, the words' pieces with their merges, padding
  // up to the text size, then the special pieces (built directly: a vocabulary of
  // fifty thousand pieces is too large for a search per piece).
  std::vector<int32_t> types;
  std::set<std::string> seen;
  auto add = [&](const std::string &piece, int32_t type) {
    // A duplicate is dropped from pieces and types alike, so the two stay parallel. It also shifts
    // the later ids, which the two size checks below catch.
    if (!seen.insert(piece).second) return;
    f.pieces.push_back(piece);
    types.push_back(type);
  };
  // The bytes come first, so a single byte's id is its value.
  for (int b = 0; b < 256; ++b) add(byte_level_spelling(std::string(1, static_cast<char>(b))), 1);
  std::vector<std::string> merges;
  for (const std::string &w : d.words) {
    // Each word grows by one byte at a time: " one" adds pieces for " o", " on" and " one", each
    // with a merge of the previous prefix and the next byte. A word of one byte needs nothing, as
    // its piece exists already.
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string left = byte_level_spelling(w.substr(0, i)), right = byte_level_spelling(w.substr(i, 1));
      // Words can share a prefix: " three" finds " t" already there from " two", and its merge
      // with it, so both are skipped.
      if (seen.count(left + right) != 0) continue;
      add(left + right, 1);
      // The space is an unambiguous separator, because a space inside a piece is spelled as code
      // point 288.
      merges.push_back(left + " " + right);
    }
  }
  // The default words bring the count to 276, so the fillers run from tok276 to tok50256 and end
  // of text lands on ids.eot.
  for (int i = static_cast<int>(f.pieces.size()); i < ids.eot; ++i) add("tok" + std::to_string(i), 1);
  // This fails when the words need more pieces than the text size allows, for example the default
  // words with text_pieces = 270, or when a filler's name was already taken by a word's piece.
  if (static_cast<int>(f.pieces.size()) != ids.eot) throw std::invalid_argument("too many word pieces");
  add("<|endoftext|>", 3);
  add("<|startoftranscript|>", 3);
  for (const std::string &l : whisper_language_table(d.n_table_languages)) add("<|" + l + "|>", 3);
  // The order must follow whisper_ids, which numbers these pieces by counting on from the
  // languages.
  for (const char *p : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                        "<|notimestamps|>"})
    add(p, 3);
  for (int i = 0; i < kTimestamps; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
    add(buf, 3);
  }
  // A mismatch here means that this function and whisper_ids disagree, not that the description is
  // bad, hence logic_error.
  if (static_cast<int>(f.pieces.size()) != ids.vocab) throw std::logic_error("whisper vocabulary layout");

  const int E = d.enc_d, M = d.n_mels, V = ids.vocab;
  const std::string w = "stt.whisper.";
  f.set("general.architecture", std::string("whisper"));
  f.set("general.languages", d.languages);
  f.set("tokenizer.ggml.model", std::string("gpt2"));
  f.set("tokenizer.ggml.pre", std::string("whisper"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", types);
  f.set("tokenizer.ggml.merges", merges);
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(ids.eot));
  f.set("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(ids.eot));
  f.set(w + "encoder.n_layers", static_cast<uint32_t>(d.enc_layers));
  f.set(w + "encoder.d_model", static_cast<uint32_t>(E));
  f.set(w + "encoder.n_heads", static_cast<uint32_t>(d.enc_heads));
  f.set(w + "encoder.ffn_dim", static_cast<uint32_t>(d.enc_ff));
  f.set(w + "encoder.num_mel_bins", static_cast<uint32_t>(M));
  f.set(w + "encoder.max_source_positions", static_cast<uint32_t>(d.n_audio_ctx));
  f.set(w + "encoder.activation", std::string("gelu"));
  f.set(w + "decoder.n_layers", static_cast<uint32_t>(d.dec_layers));
  f.set(w + "decoder.d_model", static_cast<uint32_t>(E));
  f.set(w + "decoder.n_heads", static_cast<uint32_t>(d.dec_heads));
  f.set(w + "decoder.ffn_dim", static_cast<uint32_t>(d.dec_ff));
  f.set(w + "decoder.max_target_positions", static_cast<uint32_t>(d.n_text_ctx));
  f.set(w + "decoder.vocab_size", static_cast<uint32_t>(V));
  f.set(w + "decoder.activation", std::string("gelu"));
  f.set(w + "decoder.tie_word_embeddings", true);
  f.set(w + "decoder_start_token_id", static_cast<uint32_t>(ids.sot));
  f.set(w + "no_timestamps_token_id", static_cast<uint32_t>(ids.notimestamps));
  f.set(w + "sot_token_id", static_cast<uint32_t>(ids.sot));
  f.set(w + "transcribe_token_id", static_cast<uint32_t>(ids.transcribe));
  f.set(w + "translate_token_id", static_cast<uint32_t>(ids.translate));
  f.set(w + "prev_sot_token_id", static_cast<uint32_t>(ids.startofprev));
  f.set(w + "suppress_tokens", std::vector<int32_t>{1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29});
  // As byte ids equal byte values, 32 is the lone space here; words with a leading space have
  // pieces of their own and are not affected.
  f.set(w + "begin_suppress_tokens", std::vector<int32_t>{32, ids.eot});
  f.set("stt.frontend.type", std::string("mel"));
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(M));
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.n_fft", 400u);
  f.set("stt.frontend.win_length", 400u);
  f.set("stt.frontend.hop_length", 160u);
  f.set("stt.frontend.window", std::string("hann_periodic"));
  f.set("stt.frontend.normalize", std::string("whisper_logmel"));
  f.set("stt.frontend.dither", 0.0f);
  f.set("stt.frontend.f_max", 8000.0f);
  f.set("stt.frontend.chunk_length", 30u);
  // These follow from the keys above: 30 s * 16000 = 480000 samples, and 480000 / 160 = 3000
  // frames.
  f.set("stt.frontend.n_samples", 480000u);
  f.set("stt.frontend.nb_max_frames", 3000u);
  f.set("stt.capability.lang_detect", !d.english_only);
  f.set("stt.capability.translate", !d.english_only);
  f.set("stt.capability.timestamps", true);

  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  auto vec = [&](const std::string &name, int64_t n, float scale, float offset = 0.0f) { T.vector(name, n, scale, offset); };
  auto norm = [&](const std::string &name, int64_t n) {
    vec(name + ".weight", n, 0.1f, 1.0f);
    vec(name + ".bias", n, 0.05f);
  };
  auto dense = [&](const std::string &name, int64_t in, int64_t out, bool bias) {
    T.matrix(name + ".weight", in, out);
    if (bias) vec(name + ".bias", out, 0.05f);
  };
  // The 201 is 400 / 2 + 1 frequency bins and is the contiguous dimension, matching the
  // filterbank's layout. It and the window length have to change together with the n_fft and
  // win_length keys.
  T("frontend.mel_filterbank", GGML_TYPE_F32, {201, M}, values(slaney_filterbank(M, 400, 16000)));
  T("frontend.window", GGML_TYPE_F32, {400}, values(periodic_hann(400)));
  // The scale falls with the root of the kernel's inputs: 3 * 80 = 240 of them give 0.24 /
  // sqrt(240), about 0.015.
  T("enc.conv.0.weight", d.conv_type, {3, M, E}, T.random("conv0", d.weight_scale * 3.0f / std::sqrt(3.0f * M)));
  vec("enc.conv.0.bias", E, 0.05f);
  T("enc.conv.1.weight", d.conv_type, {3, E, E}, T.random("conv1", d.weight_scale * 3.0f / std::sqrt(3.0f * E)));
  vec("enc.conv.1.bias", E, 0.05f);
  T("enc.pos_emb.weight", GGML_TYPE_F32, {E, d.n_audio_ctx}, T.random("enc.pos", 0.5f));
  norm("enc.final_norm", E);
  for (int b = 0; b < d.enc_layers; ++b) {
    const std::string p = "enc.blocks." + std::to_string(b) + ".";
    norm(p + "norm_attn", E);
    dense(p + "attn.q", E, E, true);
    dense(p + "attn.k", E, E, false);
    dense(p + "attn.v", E, E, true);
    dense(p + "attn.out", E, E, true);
    norm(p + "norm_ffn", E);
    dense(p + "ffn.fc1", E, d.enc_ff, true);
    dense(p + "ffn.fc2", d.enc_ff, E, true);
  }
  T("dec.token_embd.weight", d.matrix_type, {E, V}, T.random("emb", 1.0f));
  T("dec.pos_emb.weight", GGML_TYPE_F32, {E, d.n_text_ctx}, T.random("dec.pos", 0.5f));
  norm("dec.final_norm", E);
  for (int b = 0; b < d.dec_layers; ++b) {
    const std::string p = "dec.blocks." + std::to_string(b) + ".";
    for (const char *a : {"self_attn", "cross_attn"}) {
      norm(p + (a[0] == 's' ? "norm_self" : "norm_cross"), E);
      dense(p + a + ".q", E, E, true);
      dense(p + a + ".k", E, E, false);
      dense(p + a + ".v", E, E, true);
      dense(p + a + ".out", E, E, true);
    }
    norm(p + "norm_ffn", E);
    dense(p + "ffn.fc1", E, d.dec_ff, true);
    dense(p + "ffn.fc2", d.dec_ff, E, true);
  }
  // This comes last because it looks up finished pieces and rewrites tensors that must already be
  // listed. Without successors, sot_language has no effect.
  if (!d.successors.empty()) script_decoder(f, d, ids);
  return f;
}

// With text_pieces left at 0, the 100 languages give a vocabulary of 51866, one more than the
// default layout. Position embeddings stay F32, as matrix_type does not reach them.
WhisperDesc whisper_turbo_desc() {
  WhisperDesc d;
  d.enc_layers = 32;
  d.enc_d = 1280;
  d.enc_heads = 20;
  d.enc_ff = 5120;
  d.n_mels = 128;
  d.n_audio_ctx = 1500;
  d.dec_layers = 4;
  d.dec_heads = 20;
  d.dec_ff = 5120;
  d.n_text_ctx = 448;
  d.n_table_languages = 100;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  return d;
}

namespace {

// Strength of a used token's embedding; the feed-forward unit of a source moves the
// residual from its code to its successor's, so the head sees the successor alone.
constexpr float kCode = 4.0f;

// Turns the decoder into a lookup table. Each token in use gets a dimension of its own, its code,
// and one feed-forward unit in block 0 replaces a source's code with its successor's. With zero
// attention outputs the audio cannot influence the text, though the encoder keeps its random
// weights.
void script_decoder(FileDesc &f, const WhisperDesc &d, const WhisperIds &ids) {
  const int64_t D = d.enc_d, V = ids.vocab;
  std::map<std::string, int32_t> index;
  for (size_t i = 0; i < f.pieces.size(); ++i) index.emplace(f.pieces[i], static_cast<int32_t>(i));
  auto id_of = [&](const std::string &name) {
    // Text such as " hello" is found by its spelling. Special pieces are printable ASCII and spell
    // as themselves; the second lookup serves names given already in spelled form.
    auto it = index.find(byte_level_spelling(name));
    if (it == index.end()) it = index.find(name);
    const int32_t id = it == index.end() ? -1 : it->second;
    if (id < 0) throw std::invalid_argument("scripted whisper: no piece " + name);
    return id;
  };
  std::map<int32_t, int> code;
  auto code_of = [&](int32_t id) {
    auto it = code.find(id);
    if (it != code.end()) return it->second;
    // Codes are handed out in order of first use, and a repeated token keeps its code, which is
    // what links a -> b and b -> c into a chain.
    const int c = static_cast<int>(code.size());
    code.emplace(id, c);
    return c;
  };
  struct Unit {
    int src, dst, extra;
  };
  std::vector<Unit> units;
  // A source should be listed once: two units on the same source would both fire and raise both
  // successors equally.
  for (const auto &[a, b] : d.successors) units.push_back({code_of(id_of(a)), code_of(id_of(b)), -1});
  const int ns = code_of(ids.nospeech);
  // The start of transcript has this unit in any case, so listing it among the successors would
  // add a second target to <|nospeech|>.
  units.push_back({code_of(ids.sot), ns, d.sot_language.empty() ? -1 : code_of(id_of(d.sot_language))});
  // Checked only now, when every code has been handed out; a code of D or more would write into
  // the next token's embedding row.
  if (static_cast<int64_t>(code.size()) > D) throw std::invalid_argument("scripted whisper: decoder too narrow");
  const int64_t F = d.dec_ff;
  if (static_cast<int64_t>(units.size()) > F) throw std::invalid_argument("scripted whisper: feed-forward too narrow");
  std::vector<float> emb(static_cast<size_t>(D * V), 0.0f);
  for (const auto &[id, c] : code) emb[static_cast<size_t>(id * D + c)] = kCode;
  // The unit's input is the layer-normed one-hot code: sqrt(D - 1) at the code.
  const float active = std::sqrt(static_cast<float>(D - 1)) - 4.0f;
  // With D = 32 the source's normed value is sqrt(31) = 5.57, and the bias of -4 leaves active =
  // 1.57. Other units see about -0.18 - 4 = -4.18, which GELU turns to almost 0. D must be above
  // 17 for active to be positive.
  std::vector<float> fc1(static_cast<size_t>(D * F), 0.0f), fc1_b(static_cast<size_t>(F), 0.0f),
      fc2(static_cast<size_t>(F * D), 0.0f);
  for (size_t u = 0; u < units.size(); ++u) {
    const Unit &n = units[u];
    fc1[u * D + static_cast<size_t>(n.src)] = 1.0f;  // row u of (D, F)
    fc1_b[u] = -4.0f;
    // Dividing by active makes a firing unit add about v. The sum matters when a token is its own
    // successor: -4 and +4 cancel, and it keeps its code.
    auto col = [&](int c, float v) { fc2[static_cast<size_t>(c) * F + u] += v / active; };  // (F, D): row c
    col(n.src, -kCode);
    col(n.dst, kCode);
    // At 1.5 against 4 the language stays below <|nospeech|> but above every other token.
    if (n.extra >= 0) col(n.extra, 1.5f);
  }
  // Only the fills change, so scripted and random files share one set of names and shapes.
  for (TensorDesc &t : f.tensors) {
    const std::string &n = t.name;
    if (n == "dec.token_embd.weight") {
      t.fill = values(emb);
    } else if (n == "dec.pos_emb.weight") {
      t.fill = constant(0.0f);
    } else if (n.rfind("dec.", 0) == 0) {
      // Norm weights must be 1, since 0 would wipe out the residual's code; their biases become 0
      // with the rest. The length test keeps size() - 7 from wrapping around on short names.
      const bool norm_w = n.find("norm") != std::string::npos && n.size() > 7 && n.substr(n.size() - 7) == ".weight";
      if (n == "dec.blocks.0.ffn.fc1.weight") t.fill = values(fc1);
      else if (n == "dec.blocks.0.ffn.fc1.bias") t.fill = values(fc1_b);
      else if (n == "dec.blocks.0.ffn.fc2.weight") t.fill = values(fc2);
      else t.fill = constant(norm_w ? 1.0f : 0.0f);
    }
  }
}

}  // namespace

}  // namespace parlivo::tools
