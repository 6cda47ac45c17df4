/*
 * Describes a speech model file as vocabulary, settings and tensors, with weights that are either
 * random from a seed or set by hand so that tones give known labels. build_gigaam adds the pieces
 * first, because their number plus the blank sizes the head, then the keys, the encoder and last a
 * CTC or a transducer head. The hand-set variants share an encoder that carries band m in channel
 * m. band_start places the bands for the filterbank, gigaam_notes and gigaam_band_hz alike, so
 * generated tones land in the bands that the file's own table sums.
 */
#include "model_writer/gigaam_file.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace parlivo::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Multiplying before dividing spreads uneven widths: 200 bins over 64 bands start at 1, 4, 7 and
// so on, three or four bins wide. For m = num_mels it gives n_fft / 2 + 1, the end of the last
// band, and bin 0 belongs to no band.
int band_start(const GigaamDesc &d, int m) { return 1 + m * (d.n_fft / 2) / d.num_mels; }

// Filterbank [n_fft / 2 + 1, num_mels]: band m sums its bins.
std::vector<float> band_filterbank(const GigaamDesc &d) {
  const int bins = d.n_fft / 2 + 1;
  std::vector<float> fb(static_cast<size_t>(bins) * d.num_mels, 0.0f);
  for (int m = 0; m < d.num_mels; ++m)
    for (int b = band_start(d, m); b < band_start(d, m + 1); ++b) fb[static_cast<size_t>(m) * bins + b] = 1.0f;
  return fb;
}

// Dividing by n and not n - 1 makes the window periodic: for n = 400, w[0] is 0, w[200] is 1 and
// the next zero would be w[400], just past the end.
std::vector<float> hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / n));
  return w;
}

// A convolution [k, in, out] whose centre tap passes input channel c to output c.
std::vector<float> centre_taps(int64_t k, int64_t in, int64_t out, int64_t channels) {
  // The tap runs fastest, then the input channel, then the output channel. For k = 5 the one goes
  // to tap 2 of the pair (c, c); `channels` must not exceed in or out.
  std::vector<float> w(static_cast<size_t>(k * in * out), 0.0f);
  for (int64_t c = 0; c < channels; ++c) w[static_cast<size_t>((c * in + c) * k + (k - 1) / 2)] = 1.0f;
  return w;
}

// The note-reading transducer over M bands, width D, predictor H and joint J (both at
// least 2M + 1) and V classes: joint unit k < M is 8 x band k + 100, unit 2M is 8 x the
// bands' mean + 100, unit M + k is on (10 h_k) after label k; label k scores
// unit k - 100 - 20 unit (M + k), the blank unit 2M - 100 + kLead, other labels -1000.
// The predictor's unit k is on after label k (cell gate copying the input, input and
// output gates open, forget gate shut), so the last label loses to the blank.
void add_note_transducer(const TensorAdder &T, int64_t M, int64_t D, int64_t H, int64_t J, int64_t V) {
  // Band levels after the encoder's last norm are about 19 for a tone's band and 2.5
  // for the others: a band must stand 14 above the bands' mean to be heard.
  constexpr float kLead = 112.0f;
  const ggml_type f32 = GGML_TYPE_F32;
  // Wx and bias hold four gates of H rows one after another: input, forget, cell, output. Hence 2
  // H + k is the cell row of unit k.
  std::vector<float> embed(static_cast<size_t>(V * H), 0.0f), wx(static_cast<size_t>(4 * H * H), 0.0f),
      bias(static_cast<size_t>(4 * H), 0.0f);
  for (int64_t k = 0; k < M; ++k) {
    embed[static_cast<size_t>(k * H + k)] = 1.0f;
    // A weight of 3 gives a cell value of tanh(3), about 0.995, and with the gates open an output
    // of about 0.76. That makes joint unit M + k about 7.6 and lowers label k by about 152.
    wx[static_cast<size_t>((2 * H + k) * H + k)] = 3.0f;
  }
  for (int64_t j = 0; j < H; ++j) {
    bias[static_cast<size_t>(j)] = 10.0f;
    // With the forget gate shut and Wh zero below, the state depends on the last label alone;
    // otherwise earlier labels would stay held down too.
    bias[static_cast<size_t>(H + j)] = -10.0f;
    bias[static_cast<size_t>(3 * H + j)] = 10.0f;
  }
  T("pred.embed.weight", T.matrix_type, {H, V}, values(embed));
  T("pred.lstm.0.Wx", T.matrix_type, {H, 4 * H}, values(wx));
  T("pred.lstm.0.Wh", T.matrix_type, {H, 4 * H}, constant(0.0f));
  T("pred.lstm.0.bias", f32, {4 * H}, values(bias));
  std::vector<float> enc_w(static_cast<size_t>(J * D), 0.0f), enc_b(static_cast<size_t>(J), 0.0f),
      pred_w(static_cast<size_t>(J * H), 0.0f), out_w(static_cast<size_t>(V * J), 0.0f),
      out_b(static_cast<size_t>(V), -1000.0f);
  for (int64_t k = 0; k < M; ++k) {
    enc_w[static_cast<size_t>(k * D + k)] = 8.0f;
    enc_w[static_cast<size_t>(2 * M * D + k)] = 8.0f / static_cast<float>(M);
    // The joint applies a ReLU, so the 100 keeps levels down to -12.5 from being cut off; out_b
    // takes it away again.
    enc_b[static_cast<size_t>(k)] = 100.0f;
    pred_w[static_cast<size_t>((M + k) * H + k)] = 10.0f;
    out_w[static_cast<size_t>(k * J + k)] = 1.0f;
    out_w[static_cast<size_t>(k * J + M + k)] = -20.0f;
    out_b[static_cast<size_t>(k)] = -100.0f;
  }
  enc_b[static_cast<size_t>(2 * M)] = 100.0f;
  out_w[static_cast<size_t>((V - 1) * J + 2 * M)] = 1.0f;
  // Removes the offset of 100 and adds the lead, which leaves 12. With 64 bands, one at 19 and the
  // rest at 2.5, the mean is about 2.8: the blank scores about 134 against 152 for the tone's
  // label, which drops to about 0 once emitted.
  out_b[static_cast<size_t>(V - 1)] = kLead - 100.0f;
  T("joint.enc.weight", T.matrix_type, {D, J}, values(enc_w));
  T("joint.enc.bias", f32, {J}, values(enc_b));
  T("joint.pred.weight", T.matrix_type, {H, J}, values(pred_w));
  T("joint.pred.bias", f32, {J}, constant(0.0f));
  T("joint.out.weight", T.matrix_type, {J, V}, values(out_w));
  T("joint.out.bias", f32, {V}, values(out_b));
}

}  // namespace

// note_s must cover at least one sample, since per_note divides below, and the description needs
// 22 bands or more because the notes use bands 2 to 21.
std::vector<float> gigaam_notes(const GigaamDesc &d, double seconds, double note_s) {
  constexpr double kRate = 16000.0, kFade = 0.01;
  const double bin_hz = kRate / d.n_fft;
  std::vector<float> pcm(static_cast<size_t>(seconds * kRate));
  const size_t per_note = static_cast<size_t>(note_s * kRate);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const size_t note = i / per_note;
    // 7 and 20 share no factor, so 20 different bands pass before one comes back: 2, 9, 16, 3, 10
    // and so on. Neighbouring notes differ, which the note-reading head needs, as it holds the
    // last label down.
    const int band = 2 + static_cast<int>((7 * note) % 20);
    // The second bin of the band. In the release shapes band 2 covers bins 7 to 9, so the tone
    // sits on bin 8, 320 Hz, and the Hann window's spread to the bins beside it stays within the
    // band.
    const double hz = (band_start(d, band) + 1) * bin_hz;
    const double at = static_cast<double>(i % per_note) / kRate;
    const double fade = std::min({1.0, at / kFade, (note_s - at) / kFade});
    pcm[i] = static_cast<float>(0.2 * fade * std::sin(2 * kPi * hz * at));
  }
  return pcm;
}

double gigaam_band_hz(const GigaamDesc &d, int band) {
  const double bin_hz = 16000.0 / d.n_fft;
  // The next band's start less one is this band's last bin: with 400 points and 8 bands, band 0
  // covers bins 1 to 25, so its centre is bin 13, 520 Hz.
  return 0.5 * (band_start(d, band) + band_start(d, band + 1) - 1) * bin_hz;
}

// d, ff, pred_hidden and joint_hidden are row lengths of Q8_0 matrices and must stay multiples of
// 32; convolution rows are 5 or 1 long, too short for Q8_0. Both hidden sizes also have to reach 2
// x 64 + 1 = 129 for the note transducer.
GigaamDesc gigaam_release_desc() {
  GigaamDesc d;
  d.head = "rnnt";
  d.layers = 16;
  d.d = 768;
  d.heads = 16;
  d.ff = 3072;
  d.conv_kernel = 5;
  d.subs_kernel = 5;
  d.num_mels = 64;
  d.pred_hidden = 320;
  d.joint_hidden = 320;
  d.vocab_size = 1024;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.weight_scale = 0.3f;
  d.note_transducer = true;
  return d;
}

FileDesc build_gigaam(const GigaamDesc &d) {
  const bool scripted_ctc = !d.labels.empty();
  const bool ctc = d.head == "ctc";
  if (scripted_ctc && (!ctc || static_cast<int>(d.labels.size()) > d.num_mels || d.num_mels >= d.d))
    throw std::invalid_argument("scripted CTC needs a CTC head, a band per label and a spare channel");
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  if (scripted_ctc) {
    for (const std::string &l : d.labels) vocab.add(l, 1);
  } else if (d.scripted_rnnt) {
    vocab.add("<unk>", 2);
    vocab.add_text(d.script.pieces, d.vocab_size);
    f.set("tokenizer.ggml.unknown_token_id", 0u);
  } else {
    for (int i = 0; i < d.vocab_size; ++i) vocab.add("\xE2\x96\x81w" + std::to_string(i), 1);
  }
  const int64_t V = static_cast<int64_t>(f.pieces.size()) + 1;  // the blank last
  const int64_t D = d.d, F = d.ff, K = d.conv_kernel, KS = d.subs_kernel, M = d.num_mels;
  f.set("general.architecture", std::string("gigaam"));
  f.set("general.languages", std::vector<std::string>{"ru"});
  if (!d.variant.empty()) f.set("stt.variant", d.variant);
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  const std::string e = "stt.gigaam.encoder.";
  f.set("stt.gigaam.head_kind", d.head);
  const std::pair<const char *, int64_t> enc[] = {
      {"n_layers", d.layers},  {"d_model", D},           {"n_heads", d.heads},
      {"d_ff", F},             {"conv_kernel", K},       {"subsampling_factor", 4},
      {"subs_kernel_size", KS}, {"pos_emb_max_len", 5000}, {"feat_in", M}};
  for (const auto &[key, value] : enc) f.set(e + key, static_cast<uint32_t>(value));
  f.set(e + "self_attention_model", std::string("rotary"));
  f.set(e + "conv_norm_type", std::string("layer_norm"));
  f.set("stt.frontend.type", std::string("gigaam_logmel"));
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(M));
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.n_fft", static_cast<uint32_t>(d.n_fft));
  f.set("stt.frontend.win_length", static_cast<uint32_t>(d.win_length));
  f.set("stt.frontend.hop_length", static_cast<uint32_t>(d.hop_length));
  f.set("stt.frontend.window", std::string("hann"));
  f.set("stt.frontend.normalize", std::string("none"));
  f.set("stt.frontend.dither", 0.0f);
  f.set("stt.frontend.pre_emphasis", 0.0f);
  f.set("stt.frontend.f_min", 0.0f);
  f.set("stt.frontend.f_max", 8000.0f);
  f.set("stt.frontend.mel_norm", std::string("none"));
  // ln(1e-9) is about -20.7, the lowest value that the subsampling bias of 25 further down has to
  // lift above zero.
  f.set("stt.frontend.log_clamp_min", 1e-9f);
  f.set("stt.frontend.log_clamp_max", 1e9f);

  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const ggml_type f32 = GGML_TYPE_F32;
  const bool zero = scripted_ctc || d.scripted_rnnt || d.note_transducer;  // blocks that pass their input on
  T("frontend.mel_filterbank", f32, {d.n_fft / 2 + 1, M}, values(band_filterbank(d)));
  T("frontend.window", f32, {d.win_length}, values(hann(d.win_length)));
  if (zero) {
    // Log energies are about -21 in silence: the bias keeps them above zero for the ReLU.
    std::vector<float> b0(static_cast<size_t>(D), 0.0f);
    for (int64_t m = 0; m < M; ++m) b0[static_cast<size_t>(m)] = 25.0f;
    T("enc.pre_encode.conv.0.weight", d.conv_type, {KS, M, D}, values(centre_taps(KS, M, D, M)));
    T("enc.pre_encode.conv.0.bias", f32, {D}, values(b0));
    T("enc.pre_encode.conv.2.weight", d.conv_type, {KS, D, D}, values(centre_taps(KS, D, D, D)));
    T("enc.pre_encode.conv.2.bias", f32, {D}, constant(0.0f));
  } else {
    T("enc.pre_encode.conv.0.weight", d.conv_type, {KS, M, D}, T.random("sub0", 0.3f / std::sqrt(float(KS * M))));
    T.vector("enc.pre_encode.conv.0.bias", D, 0.05f);
    T("enc.pre_encode.conv.2.weight", d.conv_type, {KS, D, D}, T.random("sub2", 1.5f / std::sqrt(float(KS * D))));
    T.vector("enc.pre_encode.conv.2.bias", D, 0.05f);
  }
  auto matrix = [&](const std::string &name, ggml_type type, std::vector<int64_t> shape) {
    // Inputs per output: kernel length times input channels for a convolution, the row length for
    // a matrix. The depthwise shape {K, 1, D} gives K. Dividing by the root keeps the sums at a
    // similar size whatever the width.
    const int64_t in = shape[0] * (shape.size() > 2 ? shape[1] : 1);
    T(name, type, shape, zero ? constant(0.0f) : T.random(name, d.weight_scale * 3.0f / std::sqrt(float(in))));
  };
  // The offset is 1 for norm weights and 0 elsewhere, so in the hand-set variants the norms do not
  // rescale and the biases vanish.
  auto vector = [&](const std::string &name, int64_t n, float offset = 0.0f) {
    if (zero) T(name, f32, {n}, constant(offset));
    else T.vector(name, n, offset != 0.0f ? 0.1f : 0.05f, offset);
  };
  for (int b = 0; b < d.layers; ++b) {
    const std::string p = "enc.blocks." + std::to_string(b) + ".";
    auto norm = [&](const std::string &n) {
      vector(p + n + ".weight", D, 1.0f);
      vector(p + n + ".bias", D);
    };
    auto linear = [&](const std::string &n, int64_t in, int64_t out) {
      matrix(p + n + ".weight", d.matrix_type, {in, out});
      vector(p + n + ".bias", out);
    };
    norm("norm_ff1");
    linear("ff1.linear1", D, F);
    linear("ff1.linear2", F, D);
    norm("norm_conv");
    matrix(p + "conv.pointwise1.weight", d.conv_type, {1, D, 2 * D});
    vector(p + "conv.pointwise1.bias", 2 * D);
    matrix(p + "conv.depthwise.weight", d.conv_type, {K, 1, D});
    vector(p + "conv.depthwise.bias", D);
    norm("conv.ln");
    matrix(p + "conv.pointwise2.weight", d.conv_type, {1, D, D});
    vector(p + "conv.pointwise2.bias", D);
    norm("norm_attn");
    for (const char *n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) linear(n, D, D);
    norm("norm_ff2");
    linear("ff2.linear1", D, F);
    linear("ff2.linear2", F, D);
    // With the block's other matrices at zero, this norm is the step that still changes the
    // levels. It shifts and scales the channels of a frame together, so their ranking stays.
    norm("norm_out");
  }
  if (ctc) {
    f.set("stt.gigaam.head.feat_in", static_cast<uint32_t>(D));
    f.set("stt.gigaam.head.num_classes", static_cast<uint32_t>(V));
    if (scripted_ctc) {
      // Label k - 1 scores band k - 1 against the bands' mean; the blank scores the
      // mean plus a small lead. Equal coefficient sums keep the block norms' shift out.
      std::vector<float> w(static_cast<size_t>(D * V), 0.0f), b(static_cast<size_t>(V), 0.0f);
      for (int64_t k = 0; k + 1 < V; ++k) w[static_cast<size_t>(k * D + k)] = 8.0f;
      for (int64_t m = 0; m < M; ++m) w[static_cast<size_t>((V - 1) * D + m)] = 8.0f / static_cast<float>(M);
      // The blank scores 8 x mean + 0.5, so a label wins once its band is more than 0.0625 above
      // the mean.
      b[static_cast<size_t>(V - 1)] = 0.5f;
      T("head.ctc.weight", d.conv_type, {1, D, V}, values(w));
      T("head.ctc.bias", f32, {V}, values(b));
    } else {
      T("head.ctc.weight", d.conv_type, {1, D, V}, T.random("ctc", d.weight_scale * 3.0f / std::sqrt(float(D))));
      T.vector("head.ctc.bias", V, 0.05f);
    }
    return f;
  }
  f.set("stt.gigaam.predictor.n_layers", static_cast<uint32_t>(d.pred_layers));
  f.set("stt.gigaam.predictor.vocab", static_cast<uint32_t>(V));
  f.set("stt.gigaam.joint.num_classes", static_cast<uint32_t>(V));
  f.set("stt.gigaam.joint.activation", std::string("relu"));
  if (d.scripted_rnnt) {
    // The script decides the widths, so the hidden keys come from the returned values and not from
    // pred_hidden and joint_hidden.
    const TransducerWidths w = add_scripted_transducer(f, d.script, static_cast<int>(V), d.d, d.pred_layers, nullptr);
    f.set("stt.gigaam.predictor.hidden", static_cast<uint32_t>(w.predictor));
    f.set("stt.gigaam.joint.hidden", static_cast<uint32_t>(w.joint));
    return f;
  }
  const int64_t H = d.pred_hidden, J = d.joint_hidden;
  f.set("stt.gigaam.predictor.hidden", static_cast<uint32_t>(H));
  f.set("stt.gigaam.joint.hidden", static_cast<uint32_t>(J));
  if (d.note_transducer) {
    // Joint units run up to 2 M and the weights are written for pred.lstm.0 alone, hence the width
    // limit and the single layer. V > M keeps the blank apart from the band labels.
    if (std::min(H, J) < 2 * M + 1 || V <= M || d.pred_layers != 1 || D < M)
      throw std::invalid_argument("a note-reading transducer needs a unit per band twice, a label per band and one layer");
    add_note_transducer(T, M, D, H, J, V);
    return f;
  }
  T("pred.embed.weight", d.matrix_type, {H, V}, T.random("embed", 1.0f));
  for (int l = 0; l < d.pred_layers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    T.matrix(p + "Wx", H, 4 * H);
    T.matrix(p + "Wh", H, 4 * H);
    T.vector(p + "bias", 4 * H, 0.1f);
  }
  T.matrix("joint.enc.weight", D, J);
  T.vector("joint.enc.bias", J, 0.05f);
  T.matrix("joint.pred.weight", H, J);
  T.vector("joint.pred.bias", J, 0.05f);
  T.matrix("joint.out.weight", J, V);
  T.vector("joint.out.bias", V, 0.05f);
  return f;
}

}  // namespace parlivo::tools
