/*
 * Builds a complete medasr model description in memory: vocabulary first, then metadata keys, then
 * tensors. The piece count fixes the size of the CTC head, so the vocabulary has to be finished
 * before anything is sized from it. A non-empty label list switches the weights from seeded random
 * values to hand-set ones that carry each band's level on its own channel from filterbank to head.
 * The band edges are shared by the filterbank and the frequency query, so a tone at the reported
 * frequency falls inside the intended band.
 */
#include "model_writer/medasr_file.h"

#include <cmath>
#include <stdexcept>

namespace parlivo::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;

// First FFT bin of band m. Bands start at bin 1, so bin 0 (DC) belongs to none. With n_fft 512 and
// 8 bands, band 0 covers bins 1 to 32 and band 7 covers 225 to 256. Multiplying before dividing
// keeps uneven bands contiguous, and m = num_mels gives the end of the last band.
int band_start(const MedAsrDesc &d, int m) { return 1 + m * (d.n_fft / 2) / d.num_mels; }

// The filterbank as the file stores it: for each bin, its num_mels weights.
std::vector<float> band_filterbank(const MedAsrDesc &d) {
  const int bins = d.n_fft / 2 + 1;
  std::vector<float> fb(static_cast<size_t>(bins) * d.num_mels, 0.0f);
  for (int m = 0; m < d.num_mels; ++m)
    for (int b = band_start(d, m); b < band_start(d, m + 1); ++b) fb[static_cast<size_t>(b) * d.num_mels + m] = 1.0f;
  return fb;
}

// Symmetric window whose two ends are zero: n = 4 gives 0, 0.75, 0.75, 0. The max avoids dividing
// by zero when n is 1.
std::vector<float> hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / std::max(n - 1, 1)));
  return w;
}

// [k, in, out] (k 1 for a dense matrix [in, out]) whose centre tap passes channel c on.
std::vector<float> centre_taps(int64_t k, int64_t in, int64_t out) {
  std::vector<float> w(static_cast<size_t>(k * in * out), 0.0f);
  // The tap index varies fastest, then the input channel, then the output. An even k takes the
  // left of its two middle taps, so k = 4 uses tap 1. Output channels beyond the input count stay
  // zero.
  for (int64_t c = 0; c < std::min(in, out); ++c) w[static_cast<size_t>((c * in + c) * k + (k - 1) / 2)] = 1.0f;
  return w;
}

}  // namespace

// Averages the band's first and last bin. With n_fft 512 a bin is 31.25 Hz wide, so band 0 of 8
// gives 16.5 * 31.25 = 515.625 Hz. The 16000 must match the sample rate that build_medasr writes.
double medasr_band_hz(const MedAsrDesc &d, int band) {
  const double bin_hz = 16000.0 / d.n_fft;
  return 0.5 * (band_start(d, band) + band_start(d, band + 1) - 1) * bin_hz;
}

// Fields not set here keep their defaults, among them n_fft 512 and empty labels, so the weights
// are seeded. The matrix row lengths 128, 512 and 2048 are multiples of 32, the Q8_0 block size.
MedAsrDesc medasr_release_desc() {
  MedAsrDesc d;
  d.layers = 17;
  d.hidden = 512;
  d.heads = 8;
  d.intermediate = 2048;
  d.conv_kernel = 32;
  d.sub_kernel = 3;
  d.sub_channels = 512;
  d.num_mels = 128;
  d.vocab_size = 512;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.weight_scale = 0.3f;
  return d;
}

FileDesc build_medasr(const MedAsrDesc &d) {
  const bool scripted = !d.labels.empty();
  // Id j reads channel j - 1, so labels cannot outnumber bands, and a band whose channel did not
  // fit through conv_1 would be lost. Seeded models skip this check.
  if (scripted && (static_cast<int>(d.labels.size()) > d.num_mels || d.num_mels >= d.hidden || d.sub_channels < d.num_mels))
    throw std::invalid_argument("scripted medasr needs a band per label, a spare channel and room in the subsampling");
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // The blank goes first because blank_id is written as 0 below.
  vocab.add("<blank>", 3);
  if (scripted) {
    for (const std::string &l : d.labels) vocab.add(l, l.front() == '<' ? 3 : 1);
  } else {
    vocab.add("<s>", 3);
    vocab.add("</s>", 3);
    vocab.add("<unk>", 2);
    // Four pieces precede these, so the number in each name equals its id.
    for (int i = 4; i < d.vocab_size; ++i) vocab.add("\xE2\x96\x81w" + std::to_string(i), 1);
  }
  // Counted from the pieces rather than taken from vocab_size: a scripted model has one more than
  // its labels, and a seeded one has at least four.
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  const int64_t h = d.hidden, I = d.intermediate, K = d.conv_kernel, KS = d.sub_kernel, C = d.sub_channels,
                M = d.num_mels;
  f.set("general.architecture", std::string("medasr"));
  f.set("general.languages", std::vector<std::string>{"en"});
  if (!d.variant.empty()) f.set("stt.variant", d.variant);
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  const std::string e = "stt.medasr.encoder.";
  // The heads must divide hidden evenly, since the attention matrices are h by h: 512 / 8 gives
  // 64.
  const std::pair<const char *, int64_t> u32[] = {{"n_layers", d.layers},         {"hidden", h},
                                                  {"n_heads", d.heads},           {"n_kv_heads", d.heads},
                                                  {"head_dim", h / d.heads},      {"intermediate", I}};
  for (const auto &[k, v] : u32) f.set(e + k, static_cast<uint32_t>(v));
  f.set(e + "hidden_act", std::string("silu"));
  f.set(e + "conv_kernel", static_cast<uint32_t>(K));
  f.set(e + "conv_residual_w0", d.conv_w0);
  f.set(e + "conv_residual_w1", d.conv_w1);
  f.set(e + "ff_residual_w0", d.ff_w0);
  f.set(e + "ff_residual_w1", d.ff_w1);
  f.set(e + "layer_norm_eps", 1e-6f);
  f.set(e + "max_pos_emb", static_cast<uint32_t>(d.max_pos_emb));
  f.set(e + "batch_norm_momentum", 0.1f);
  f.set(e + "rope_theta", d.rope_theta);
  f.set(e + "rope_type", std::string("default"));
  const std::pair<const char *, int64_t> sub[] = {
      {"num_mel_bins", M}, {"sub_kernel", KS}, {"sub_stride", 2}, {"sub_channels", C}, {"sub_n_layers", 2}};
  for (const auto &[k, v] : sub) f.set(e + k, static_cast<uint32_t>(v));
  f.set("stt.medasr.ctc.vocab_size", static_cast<uint32_t>(V));
  f.set("stt.medasr.ctc.blank_id", 0u);
  f.set("stt.frontend.type", std::string("mel"));
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(M));
  f.set("stt.frontend.n_fft", static_cast<uint32_t>(d.n_fft));
  f.set("stt.frontend.win_length", static_cast<uint32_t>(d.win_length));
  f.set("stt.frontend.hop_length", static_cast<uint32_t>(d.hop_length));
  f.set("stt.frontend.window", std::string("hann"));
  f.set("stt.frontend.normalize", std::string("none"));
  f.set("stt.frontend.pad_mode", std::string("none"));
  f.set("stt.frontend.mel_norm", std::string("none"));
  // The natural log of 1e-5 is about -11.5, the silence level that the scripted bias is chosen
  // against.
  f.set("stt.frontend.log_clamp_min", 1e-5f);
  f.set("stt.frontend.mel_lower_hz", 0.0f);
  f.set("stt.frontend.mel_upper_hz", 8000.0f);

  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const ggml_type f32 = GGML_TYPE_F32;
  T("frontend.mel_filterbank", f32, {M, d.n_fft / 2 + 1}, values(band_filterbank(d)));
  T("frontend.window", f32, {d.win_length}, values(hann(d.win_length)));
  // Random weights shrink with the square root of the fan-in, which for a convolution is kernel
  // times input channels. Scripted matrices are all zero, which silences every block's branches.
  auto matrix = [&](const std::string &name, ggml_type type, std::vector<int64_t> shape) {
    const int64_t in = shape[0] * (shape.size() > 2 ? shape[1] : 1);
    T(name, type, shape, scripted ? constant(0.0f) : T.random(name, d.weight_scale * 3.0f / std::sqrt(float(in))));
  };
  // Scripted vectors hold just the offset, leaving norm weights at 1 and biases at 0. T.vector
  // takes scale before offset, the reverse of this lambda.
  auto vector = [&](const std::string &name, int64_t n, float offset, float scale) {
    if (scripted) T(name, f32, {n}, constant(offset));
    else T.vector(name, n, scale, offset);
  };
  const std::string s = "enc.subsampling.";
  if (scripted) {
    // Log energies are about -11.5 in silence: the bias keeps them above zero for the ReLUs.
    std::vector<float> b0(static_cast<size_t>(h), 0.0f);
    // Silence becomes about 15 - 11.5 = 3.5. Channels from M up stay at zero.
    for (int64_t m = 0; m < M; ++m) b0[static_cast<size_t>(m)] = 15.0f;
    T(s + "dense_0.weight", d.matrix_type, {M, h}, values(centre_taps(1, M, h)));
    T(s + "dense_0.bias", f32, {h}, values(b0));
    T(s + "conv_0.weight", d.conv_type, {KS, h, h}, values(centre_taps(KS, h, h)));
    T(s + "conv_0.bias", f32, {h}, constant(0.0f));
    // Narrows to C channels, and dense_1 widens back to h. With the defaults, channels 0 to 11
    // survive, of which 0 to 7 carry bands.
    T(s + "conv_1.weight", d.conv_type, {KS, h, C}, values(centre_taps(KS, h, C)));
    T(s + "conv_1.bias", f32, {C}, constant(0.0f));
    T(s + "dense_1.weight", d.matrix_type, {C, h}, values(centre_taps(1, C, h)));
    T(s + "dense_1.bias", f32, {h}, constant(0.0f));
  } else {
    T(s + "dense_0.weight", d.matrix_type, {M, h}, T.random("d0", 0.3f / std::sqrt(float(M))));
    T.vector(s + "dense_0.bias", h, 0.05f);
    T(s + "conv_0.weight", d.conv_type, {KS, h, h}, T.random("c0", 1.5f / std::sqrt(float(KS * h))));
    T.vector(s + "conv_0.bias", h, 0.05f);
    T(s + "conv_1.weight", d.conv_type, {KS, h, C}, T.random("c1", 1.5f / std::sqrt(float(KS * h))));
    T.vector(s + "conv_1.bias", C, 0.05f);
    T.matrix(s + "dense_1.weight", C, h);
    T.vector(s + "dense_1.bias", h, 0.05f);
  }
  for (int b = 0; b < d.layers; ++b) {
    const std::string p = "enc.blocks." + std::to_string(b) + ".";
    auto norm = [&](const char *n) { vector(p + n + ".weight", h, 1.0f, 0.1f); };
    norm("norm_ff1");
    matrix(p + "ff1_up.weight", d.matrix_type, {h, I});
    matrix(p + "ff1_down.weight", d.matrix_type, {I, h});
    norm("norm_attn");
    for (const char *n : {"attn_q", "attn_k", "attn_v", "attn_o"}) matrix(p + n + ".weight", d.matrix_type, {h, h});
    norm("norm_conv");
    // Yields 2h channels while the depthwise kernel takes h, as a gated linear unit between them
    // requires.
    matrix(p + "conv_pointwise1.weight", d.conv_type, {1, h, 2 * h});
    matrix(p + "conv_depthwise.weight", d.conv_type, {K, 1, h});
    matrix(p + "conv_pointwise2.weight", d.conv_type, {1, h, h});
    vector(p + "conv_bn.weight", h, 1.0f, 0.1f);
    vector(p + "conv_bn.bias", h, 0.0f, 0.05f);
    vector(p + "conv_bn.running_mean", h, 0.0f, 0.05f);
    // Centred on 1 because batch norm divides by the square root of the variance.
    vector(p + "conv_bn.running_var", h, 1.0f, 0.2f);
    norm("norm_ff2");
    matrix(p + "ff2_up.weight", d.matrix_type, {h, I});
    matrix(p + "ff2_down.weight", d.matrix_type, {I, h});
    norm("norm_post");
  }
  vector("enc.out_norm.weight", h, 1.0f, 0.1f);
  if (scripted) {
    // Id j scores band j - 1 against the bands' mean; the blank scores the mean plus
    // a small lead. Equal coefficient sums keep the norms' shift out.
    std::vector<float> w(static_cast<size_t>(h * V), 0.0f), bias(static_cast<size_t>(V), 0.0f);
    // With 8 bands, band 2 at 3 and the others at 0, id 3 scores 24 and the blank 8 * 3 / 8 + 0.5
    // = 3.5. When all bands are equal, the blank wins by its 0.5 bias.
    for (int64_t j = 1; j < V; ++j) w[static_cast<size_t>(j * h + j - 1)] = 8.0f;
    for (int64_t m = 0; m < M; ++m) w[static_cast<size_t>(m)] = 8.0f / static_cast<float>(M);
    bias[0] = 0.5f;
    T("ctc.proj.weight", d.conv_type, {1, h, V}, values(w));
    T("ctc.proj.bias", f32, {V}, values(bias));
  } else {
    T("ctc.proj.weight", d.conv_type, {1, h, V}, T.random("ctc", d.weight_scale * 3.0f / std::sqrt(float(h))));
    T.vector("ctc.proj.bias", V, 0.05f);
  }
  return f;
}

}  // namespace parlivo::tools
