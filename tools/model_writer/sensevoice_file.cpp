/*
 * Describes and builds encoder-plus-CTC speech model files, and makes the test audio that fits the
 * scripted ones. A scripted description fixes a column layout, and everything else derives from
 * it: the mel band count, the tone frequencies, the normalisation, the prefix rows and the output
 * head all ask the same layout function. Changing labels or row pieces after the description is
 * made therefore moves columns and leaves its stored band count behind. The builder writes the
 * vocabulary first, then the metadata, then the tensors, because the head needs final token ids.
 * Seeded and scripted files share one tensor path and differ only in the fillers.
 */
#include "model_writer/sensevoice_file.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace parlivo::tools {

namespace {

const char *const kControlPieces[] = {"<|zh|>",     "<|en|>",      "<|yue|>",     "<|ja|>",   "<|ko|>",
                                      "<|nospeech|>", "<|Speech|>", "<|NEUTRAL|>", "<|withitn|>", "<|woitn|>"};

// Floor of the front-end's log energies: ln(2^-23).
constexpr float kLogFloor = -15.942385f;
// Value a prefix row puts into its column, and the head's gain on a column.
constexpr float kRowValue = 100.0f;
constexpr float kHeadGain = 10.0f;

// Q8_0 packs 32 values to a block, so a row of 512 fits, while 80 mels * 7 stacked frames = 560
// leaves 16 over.
bool needs_blocks(ggml_type t, int64_t row) { return (t == GGML_TYPE_Q8_0 && row % 32 != 0); }

// Column layout of a scripted file: 0 silence, then one per control piece, then the
// labels' mel bands with an unused band between neighbours.
struct Columns {
  std::vector<std::string> controls;
  int label_base = 0;
  int count = 0;
  // An unknown or empty piece gives column 0, which the head reads as the blank; found pieces
  // start at 1, so 0 also serves as "not listed yet" below.
  int control(const std::string &piece) const {
    auto it = std::find(controls.begin(), controls.end(), piece);
    return it == controls.end() ? 0 : 1 + static_cast<int>(it - controls.begin());
  }
  int label(int i) const { return label_base + 2 * i; }
};

// Gathers the distinct control pieces in row order. With the ten of scripted_sensevoice, controls
// take columns 1 to 10, column 11 stays unused, and three labels land on 12, 14 and 16; count is
// then 19.
Columns columns_of(const SenseVoiceDesc &d) {
  Columns c;
  for (const auto &[row, piece] : d.row_pieces)
    if (!piece.empty() && c.control(piece) == 0) c.controls.push_back(piece);
  c.label_base = 2 + static_cast<int>(c.controls.size());
  c.count = c.label(static_cast<int>(d.labels.size())) + 1;
  return c;
}

void zeros(std::vector<float> &v) { std::fill(v.begin(), v.end(), 0.0f); }
void ones(std::vector<float> &v) { std::fill(v.begin(), v.end(), 1.0f); }

double hz_to_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double mel_to_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

}  // namespace

SenseVoiceDesc scripted_sensevoice(std::vector<std::string> labels) {
  SenseVoiceDesc d;
  d.scripted = true;
  d.labels = std::move(labels);
  d.n_blocks = 4;
  d.tp_blocks = 3;
  d.n_heads = 2;
  d.d_ff = 16;
  d.kernel_size = 3;
  // One frame per stack keeps each input column equal to one mel band. Taking every fourth frame
  // at a hop of 160 samples gives one row per 40 ms.
  d.lfr_m = 1;
  d.lfr_n = 4;
  d.fsmn_type = GGML_TYPE_F32;
  d.languages.clear();
  d.row_pieces = {{kSvLangAuto, "<|en|>"},       {1, "<|Speech|>"},          {2, "<|NEUTRAL|>"},
                  {kSvLangZh, "<|zh|>"},         {kSvLangEn, "<|en|>"},      {kSvLangYue, "<|yue|>"},
                  {kSvLangJa, "<|ja|>"},         {kSvLangKo, "<|ko|>"},      {kSvLangNospeech, "<|nospeech|>"},
                  {kSvWithItn, "<|withitn|>"},   {kSvWoItn, "<|woitn|>"}};
  // Must come after the labels and row pieces are set. Three labels give 19 mels, and the width,
  // rounded up to 24, is raised to 32.
  const Columns c = columns_of(d);
  d.num_mels = c.count;
  d.d_model = std::max(32, (c.count + 7) / 8 * 8);
  return d;
}

// Returns the centre of the label's mel band: num_mels + 2 points are spaced evenly in mel from 20
// Hz to 8 kHz, and band b peaks at point b + 1. With 19 bands, label 0 is column 12, so its tone
// is at lo + 13 steps, about 2937 Hz.
double sensevoice_tone_hz(const SenseVoiceDesc &d, int label) {
  const Columns c = columns_of(d);
  const double lo = hz_to_mel(20.0), hi = hz_to_mel(8000.0);
  const double step = (hi - lo) / (d.num_mels + 1);
  return mel_to_hz(lo + step * (c.label(label) + 1));
}

std::vector<float> sensevoice_tones(const SenseVoiceDesc &d, const std::vector<int> &labels, double seconds) {
  // Rounded once per entry, so all entries have the same length: 0.2 s is 3200 samples. Each tone
  // starts again at phase zero.
  const size_t each = static_cast<size_t>(std::lround(seconds * 16000.0));
  std::vector<float> out(labels.size() * each, 0.0f);
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0) continue;
    const double hz = sensevoice_tone_hz(d, labels[i]);
    for (size_t n = 0; n < each; ++n)
      out[i * each + n] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * hz * static_cast<double>(n) / 16000.0));
  }
  return out;
}

FileDesc build_sensevoice(const SenseVoiceDesc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  vocab.add("<unk>", 2);  // id 0, the blank
  for (const char *p : kControlPieces) vocab.add(p, 3);
  vocab.add("\xE2\x96\x81", 1);
  for (const std::string &l : d.labels) vocab.add(l, 1);
  vocab.add_text({"\xE2\x96\x81hello", "\xE2\x96\x81world"}, d.vocab_size);
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  const int64_t Din = static_cast<int64_t>(d.num_mels) * d.lfr_m, D = d.d_model, F = d.d_ff, K = d.kernel_size;

  f.set("general.architecture", std::string("sensevoice"));
  if (!d.variant.empty()) f.set("stt.variant", d.variant);
  if (!d.languages.empty()) f.set("general.languages", d.languages);
  f.set("stt.capability.lang_detect", true);
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  f.set("tokenizer.ggml.unknown_token_id", 0u);
  const std::string e = "stt.sensevoice.encoder.";
  f.set(e + "n_blocks", static_cast<uint32_t>(d.n_blocks));
  f.set(e + "tp_blocks", static_cast<uint32_t>(d.tp_blocks));
  f.set(e + "d_model", static_cast<uint32_t>(D));
  f.set(e + "d_input", static_cast<uint32_t>(Din));
  f.set(e + "n_heads", static_cast<uint32_t>(d.n_heads));
  f.set(e + "d_ff", static_cast<uint32_t>(F));
  f.set(e + "kernel_size", static_cast<uint32_t>(K));
  f.set(e + "sanm_shift", 0u);
  f.set(e + "attention_type", std::string("sanm"));
  f.set(e + "normalize_before", true);
  const std::string s = "stt.sensevoice.special.";
  const std::pair<const char *, int> rows[] = {{"lang_auto", kSvLangAuto}, {"lang_zh", kSvLangZh},
                                               {"lang_en", kSvLangEn},     {"lang_yue", kSvLangYue},
                                               {"lang_ja", kSvLangJa},     {"lang_ko", kSvLangKo},
                                               {"lang_nospeech", kSvLangNospeech}, {"withitn", kSvWithItn},
                                               {"woitn", kSvWoItn}};
  for (const auto &[key, row] : rows) f.set(s + key, static_cast<uint32_t>(row));
  f.set("stt.frontend.type", std::string("kaldi_fbank_lfr"));
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(d.num_mels));
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.n_fft", 512u);
  f.set("stt.frontend.win_length", static_cast<uint32_t>(d.win_length));
  f.set("stt.frontend.hop_length", static_cast<uint32_t>(d.hop_length));
  f.set("stt.frontend.window", std::string("hamming"));
  f.set("stt.frontend.normalize", std::string("per_feature"));
  f.set("stt.frontend.fbank_style", std::string("kaldi_htk"));
  f.set("stt.frontend.dither", 0.0f);
  f.set("stt.frontend.upscale_samples", true);
  f.set("stt.frontend.snip_edges", true);
  f.set("stt.frontend.lfr_m", static_cast<uint32_t>(d.lfr_m));
  f.set("stt.frontend.lfr_n", static_cast<uint32_t>(d.lfr_n));

  const TensorAdder add{f, d.seed, d.weight_scale, d.matrix_type};
  // A matrix of the description's type, or F16 where Q8_0 blocks do not fit a row.
  auto matrix = [&](const std::string &name, int64_t in, int64_t out, Filler fill) {
    const ggml_type t = needs_blocks(d.matrix_type, in) ? GGML_TYPE_F16 : d.matrix_type;
    add(name, t, {in, out}, fill ? fill : add.random(name, d.weight_scale * 3.0f / std::sqrt(static_cast<float>(in))));
  };
  auto vec = [&](const std::string &name, int64_t n, float scale, float offset, Filler fill = {}) {
    add(name, GGML_TYPE_F32, {n}, fill ? fill : add.random(name, scale, offset));
  };
  const bool sc = d.scripted;
  const Columns cols = columns_of(d);
  // Columns are mel bands only when frames are not stacked, and the first layer can carry them all
  // only if the model is at least as wide as its input.
  if (sc && (d.lfr_m != 1 || cols.count > d.num_mels || D < Din))
    throw std::invalid_argument("scripted sensevoice: front-end or width too small for its columns");

  // Front-end normalisation.
  vec("frontend.cmvn.shift", Din, 1.0f, -10.0f, sc ? Filler([cols](std::vector<float> &v) {
    zeros(v);
    v[0] = 400.0f;
    for (int i = 0; cols.label(i) < cols.count; ++i) v[static_cast<size_t>(cols.label(i))] = -kLogFloor;
  }) : Filler{});
  vec("frontend.cmvn.scale", Din, 0.05f, 0.25f, sc ? Filler([cols](std::vector<float> &v) {
    std::fill(v.begin(), v.end(), 0.0f);
    v[0] = 0.05f;
    for (int i = 0; cols.label(i) < cols.count; ++i) v[static_cast<size_t>(cols.label(i))] = 1.0f;
  }) : Filler{});
  Filler embed;
  if (sc) {
    embed = [cols, Din, rows = d.row_pieces](std::vector<float> &v) {
      std::fill(v.begin(), v.end(), 0.0f);
      // Rows without a piece get their large value in column 0 and so emit the blank.
      for (int r = 0; r < 16; ++r) {
        auto it = rows.find(r);
        const int c = it == rows.end() ? 0 : cols.control(it->second);
        v[static_cast<size_t>(r * Din + c)] = kRowValue;
      }
    };
  }
  // Sixteen rows, as the highest row index named in the metadata is 15.
  add("enc.embed.weight", GGML_TYPE_F32, {Din, 16}, embed ? embed : add.random("enc.embed.weight", 1.0f));

  auto layer = [&](const std::string &p, int64_t W, bool first) {
    vec(p + ".norm_attn.weight", W, 0.1f, 1.0f, sc ? Filler(ones) : Filler{});
    vec(p + ".norm_attn.bias", W, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
    Filler qkv;
    if (sc)
      qkv = [W, D, first](std::vector<float> &v) {
        std::fill(v.begin(), v.end(), 0.0f);
        if (!first) return;
        // The 3 * D output rows hold queries, keys and values in that order, so value row c starts
        // at 2 * D + c. With D = 32 and W = 19, column 12 is copied by row 76, at index 1456.
        // Queries and keys stay zero.
        for (int64_t c = 0; c < W && c < D; ++c) v[static_cast<size_t>((2 * D + c) * W + c)] = 1.0f;
      };
    matrix(p + ".attn.qkv.weight", W, 3 * D, qkv);
    vec(p + ".attn.qkv.bias", 3 * D, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
    matrix(p + ".attn.out.weight", D, D, sc ? Filler(zeros) : Filler{});
    vec(p + ".attn.out.bias", D, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
    // One kernel of K taps per channel. With this kernel and attn.out both zero, neither mixes
    // neighbouring frames, so a scripted model treats each frame on its own.
    add(p + ".attn.fsmn.weight", d.fsmn_type, {K, 1, D}, sc ? Filler(zeros) : add.random(p + ".fsmn", 0.3f));
    vec(p + ".norm_ffn.weight", D, 0.1f, 1.0f, sc ? Filler(ones) : Filler{});
    vec(p + ".norm_ffn.bias", D, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
    matrix(p + ".ffn.fc1.weight", D, F, sc ? Filler(zeros) : Filler{});
    vec(p + ".ffn.fc1.bias", F, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
    matrix(p + ".ffn.fc2.weight", F, D, sc ? Filler(zeros) : Filler{});
    vec(p + ".ffn.fc2.bias", D, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
  };
  layer("enc.encoders0.0", Din, true);
  // n_blocks counts the layer above, so 4 blocks mean three here. Only that first layer takes the
  // front-end's width; the rest run at D.
  for (int i = 0; i + 1 < d.n_blocks; ++i) layer("enc.encoders." + std::to_string(i), D, false);
  vec("enc.after_norm.weight", D, 0.1f, 1.0f, sc ? Filler(ones) : Filler{});
  vec("enc.after_norm.bias", D, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
  for (int i = 0; i < d.tp_blocks; ++i) layer("enc.tp_encoders." + std::to_string(i), D, false);
  vec("enc.tp_norm.weight", D, 0.1f, 1.0f, sc ? Filler(ones) : Filler{});
  vec("enc.tp_norm.bias", D, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
  Filler head;
  if (sc) {
    // Columns left at -1, such as the gaps between labels, feed no token, so energy leaking into a
    // neighbouring band scores nothing.
    std::vector<int64_t> token_of(static_cast<size_t>(cols.count), -1);
    token_of[0] = 0;
    for (size_t i = 0; i < cols.controls.size(); ++i) token_of[i + 1] = f.id(cols.controls[i]);
    for (size_t i = 0; i < d.labels.size(); ++i) token_of[static_cast<size_t>(cols.label(static_cast<int>(i)))] = f.id(d.labels[i]);
    // Row-major with one row per token: at D = 32, a token of id 2 that reads column 1 gets its
    // gain at index 65.
    head = [token_of, D](std::vector<float> &v) {
      std::fill(v.begin(), v.end(), 0.0f);
      for (size_t c = 0; c < token_of.size(); ++c)
        if (token_of[c] >= 0) v[static_cast<size_t>(token_of[c] * D) + c] = kHeadGain;
    };
  }
  matrix("ctc.head.weight", D, V, head);
  vec("ctc.head.bias", V, 0.05f, 0.0f, sc ? Filler(zeros) : Filler{});
  return f;
}

// The input is 80 * 7 = 560 wide and the model 512, so the first layer also narrows. The 50 blocks
// include that layer.
SenseVoiceDesc sensevoice_small_desc() {
  SenseVoiceDesc d;
  d.n_blocks = 50;
  d.tp_blocks = 20;
  d.d_model = 512;
  d.n_heads = 4;
  d.d_ff = 2048;
  d.kernel_size = 11;
  d.num_mels = 80;
  d.lfr_m = 7;
  d.lfr_n = 6;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.fsmn_type = GGML_TYPE_F32;
  d.vocab_size = 25055;
  d.weight_scale = 0.3f;
  d.variant = "sensevoice-small";
  return d;
}

// Stacking gives 4 * 2 = 8 inputs, equal to the model width, so the first layer has the same
// shapes as the second. With tp_blocks 0 only the norm of that stage is written.
SenseVoiceDesc sensevoice_smallest_desc(uint32_t seed) {
  SenseVoiceDesc d;
  d.n_blocks = 2;
  d.tp_blocks = 0;
  d.d_model = 8;
  d.n_heads = 2;
  d.d_ff = 8;
  d.kernel_size = 3;
  d.num_mels = 4;
  d.lfr_m = 2;
  d.lfr_n = 2;
  d.seed = seed;
  return d;
}

}  // namespace parlivo::tools
