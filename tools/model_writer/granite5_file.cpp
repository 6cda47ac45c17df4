/*
 * Describes a CTC speech model file, with random weights from a seed or, when labels are given,
 * with weights set by hand so that the loudest band picks the label. build_granite5 fixes the
 * vocabulary first, since its size is the width of the CTC projection, and then adds keys, input
 * and read-out layers, blocks and front-end tables. The filterbank, window and band-centre
 * functions can also serve other model builders; filterbank and band centre both rest on
 * band_start, so their band limits agree.
 */
#include "model_writer/granite5_file.h"

#include <cmath>
#include <stdexcept>

namespace parlivo::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The first bin of band m of the rectangular filterbank (bins 1 .. n_fft / 2).
int band_start(int n_fft, int num_mels, int m) { return 1 + m * (n_fft / 2) / num_mels; }

std::vector<float> granite5_filterbank(const Granite5Desc &d) { return rectangular_filterbank(d.n_fft, d.num_mels); }

}  // namespace

// A band ends where the next one starts, so no bin is counted twice and bin 0 stays out: 512
// points and 8 bands give bins 1 to 32 for band 0 and 225 to 256 for band 7.
std::vector<float> rectangular_filterbank(int n_fft, int num_mels) {
  const int bins = n_fft / 2 + 1;
  std::vector<float> fb(static_cast<size_t>(bins) * num_mels, 0.0f);
  for (int m = 0; m < num_mels; ++m)
    for (int b = band_start(n_fft, num_mels, m); b < band_start(n_fft, num_mels, m + 1); ++b)
      fb[static_cast<size_t>(m) * bins + b] = 1.0f;
  return fb;
}

// Divides by n, so the window is periodic: n = 400 has its peak of 1 at index 200 and would reach
// 0 again at 400, one past the end.
std::vector<float> periodic_hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / n));
  return w;
}

// Half the sum of the first and the last bin, times the bin width: for 512 points and 8 bands,
// band 0 gives 16.5 x 31.25 = 515.625 Hz.
double band_hz(int n_fft, int num_mels, int band) {
  const double bin_hz = 16000.0 / n_fft;
  return 0.5 * (band_start(n_fft, num_mels, band) + band_start(n_fft, num_mels, band + 1) - 1) * bin_hz;
}

double granite5_band_hz(const Granite5Desc &d, int band) { return band_hz(d.n_fft, d.num_mels, band); }

// The row lengths of the Q8_0 matrices, such as hidden, intermediate, head_dim and vocab_size,
// have to be multiples of 32. The depthwise kernel has rows of 15, hence its separate type.
Granite5Desc granite5_release_desc() {
  Granite5Desc d;
  d.layers = 16;
  d.hidden = 1024;
  d.heads = 8;
  d.head_dim = 128;
  d.intermediate = 4096;
  d.conv_kernel = 15;
  d.conv_expansion = 2;
  d.context = 200;
  d.max_pos_emb = 512;
  d.subsample_layers = {4, 8};
  d.self_cond_layer = 8;
  d.num_mels = 80;
  d.vocab_size = 16384;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.weight_scale = 0.3f;
  return d;
}

FileDesc build_granite5(const Granite5Desc &d) {
  const bool scripted = !d.labels.empty();
  // Label j uses band j and hidden unit j, so both must exist.
  if (scripted && static_cast<int>(d.labels.size()) > std::min(d.num_mels, d.hidden))
    throw std::invalid_argument("more labels than bands or hidden units");
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // Must be the first piece: blank_id is written as 0 and the scripted bias sits at index 0.
  vocab.add("<blank>", 3);
  if (scripted) {
    for (const std::string &l : d.labels) {
      // The blank is already in the list, so a label that spells the blank's piece is refused as
      // well.
      if (f.id(l) >= 0) throw std::invalid_argument("label used twice: " + l);
      vocab.add(l, 1);
    }
  } else {
    for (int i = 1; i < d.vocab_size; ++i) vocab.add("\xE2\x96\x81w" + std::to_string(i), 1);
  }
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  // P counts the relative distances from -max_pos_emb to max_pos_emb, zero included.
  const int64_t D = d.hidden, A = static_cast<int64_t>(d.heads) * d.head_dim, C = static_cast<int64_t>(d.hidden) * d.conv_expansion,
                F = d.intermediate, M = d.num_mels, K = d.conv_kernel, P = 2 * static_cast<int64_t>(d.max_pos_emb) + 1;
  // Bands, doubled if deltas are on, doubled again for the two stacked frames: 80 bands with
  // deltas make 320.
  const int64_t in_dim = M * (d.deltas ? 2 : 1) * 2;

  f.set("general.architecture", std::string("granite_speech5_ctc"));
  f.set("general.languages", std::vector<std::string>{"en"});
  if (!d.variant.empty()) f.set("stt.variant", d.variant);
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  const std::string e = "stt.granite5_ctc.encoder.";
  const std::pair<const char *, int64_t> encoder[] = {
      {"n_layers", d.layers},        {"hidden", D},
      {"n_heads", d.heads},          {"head_dim", d.head_dim},
      {"intermediate", F},           {"input_dim", in_dim},
      {"output_dim", V},             {"conv_kernel_size", K},
      {"conv_expansion", d.conv_expansion}, {"context_size", d.context},
      {"max_pos_emb", d.max_pos_emb}, {"self_cond_layer", d.self_cond_layer},
  };
  for (const auto &[key, value] : encoder) f.set(e + key, static_cast<uint32_t>(value));
  if (!d.subsample_layers.empty()) f.set(e + "subsample_layers", d.subsample_layers);
  f.set("stt.granite5_ctc.blank_id", 0u);
  f.set("stt.frontend.type", std::string("logmel"));
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(M));
  f.set("stt.frontend.n_fft", static_cast<uint32_t>(d.n_fft));
  f.set("stt.frontend.win_length", static_cast<uint32_t>(d.win_length));
  f.set("stt.frontend.hop_length", static_cast<uint32_t>(d.hop_length));
  f.set("stt.frontend.delta_win_length", 3u);
  f.set("stt.frontend.stack_factor", 2u);
  f.set("stt.frontend.window", std::string("hann_periodic"));
  f.set("stt.frontend.normalize", std::string("per_utterance"));
  f.set("stt.frontend.pad_mode", std::string("reflect"));
  f.set("stt.frontend.mel_norm", std::string("htk"));
  f.set("stt.frontend.dither", 0.0f);
  f.set("stt.frontend.logmel_floor_db", -100.0f);
  f.set("stt.frontend.deltas", d.deltas);

  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const ggml_type f32 = GGML_TYPE_F32;
  // Seeded: random matrices and vectors; scripted: zeros, unit norms, an identity-like
  // batch norm and the read-out described in the header.
  auto matrix = [&](const std::string &name, int64_t in, int64_t out) {
    if (scripted) T(name, d.matrix_type, {in, out}, constant(0.0f));
    else T.matrix(name, in, out);
  };
  auto vector = [&](const std::string &name, int64_t n, float offset = 0.0f) {
    if (scripted) T(name, f32, {n}, constant(offset));
    else T.vector(name, n, offset != 0.0f ? 0.2f : 0.1f, offset);
  };
  if (scripted) {
    std::vector<float> w_in(static_cast<size_t>(in_dim * D), 0.0f);
    // Unit j sums band j of both stacked frames. With 8 bands and deltas a frame takes 16 inputs,
    // so unit 0 reads inputs 0 and 16, and the deltas keep weight zero.
    const int64_t per_frame = in_dim / 2;
    for (int64_t j = 0; j < static_cast<int64_t>(d.labels.size()); ++j)
      for (int64_t s = 0; s < 2; ++s) w_in[static_cast<size_t>(j * in_dim + s * per_frame + j)] = 1.0f;
    T("enc.input_linear.weight", d.matrix_type, {in_dim, D}, values(w_in));
    T("enc.input_linear.bias", f32, {D}, constant(0.0f));
    std::vector<float> w_ctc(static_cast<size_t>(D * V), 0.0f), b_ctc(static_cast<size_t>(V), 0.0f);
    for (int64_t j = 0; j < static_cast<int64_t>(d.labels.size()); ++j) w_ctc[static_cast<size_t>((j + 1) * D + j)] = 10.0f;
    // Label j + 1 scores 10 times unit j, so it passes the blank once the unit is above 0.1.
    b_ctc[0] = 1.0f;
    T("enc.ctc_proj.weight", d.matrix_type, {D, V}, values(w_ctc));
    T("enc.ctc_proj.bias", f32, {V}, values(b_ctc));
  } else {
    matrix("enc.input_linear.weight", in_dim, D);
    vector("enc.input_linear.bias", D);
    matrix("enc.ctc_proj.weight", D, V);
    vector("enc.ctc_proj.bias", V);
  }
  // Maps the class outputs back to the hidden width; in scripted files it is zero, so the feedback
  // adds nothing.
  matrix("enc.ctc_bypass.weight", V, D);
  vector("enc.ctc_bypass.bias", D);
  for (int b = 0; b < d.layers; ++b) {
    const std::string p = "enc.blocks." + std::to_string(b) + ".";
    auto norm = [&](const std::string &n) {
      vector(p + n + ".weight", D, 1.0f);
      vector(p + n + ".bias", D);
    };
    auto feed_forward = [&](const std::string &n) {
      norm("norm_" + n);
      matrix(p + n + ".linear1.weight", D, F);
      vector(p + n + ".linear1.bias", F);
      matrix(p + n + ".linear2.weight", F, D);
      vector(p + n + ".linear2.bias", D);
    };
    feed_forward("ff1");
    norm("norm_attn");
    matrix(p + "attn.q.weight", D, A);
    // Keys and values share one matrix, hence 2 A outputs.
    matrix(p + "attn.kv.weight", D, 2 * A);
    matrix(p + "attn.out.weight", A, D);
    vector(p + "attn.out.bias", D);
    if (scripted) T(p + "attn.rel_pos_emb.weight", d.matrix_type, {d.head_dim, P}, constant(0.0f));
    else T(p + "attn.rel_pos_emb.weight", d.matrix_type, {d.head_dim, P}, T.random(p + "rel_pos", 0.5f));
    norm("norm_conv");
    matrix(p + "conv.pointwise1.weight", D, 2 * C);
    vector(p + "conv.pointwise1.bias", 2 * C);
    T(p + "conv.depthwise.weight", d.conv_type, {K, 1, C},
      scripted ? constant(0.0f) : T.random(p + "depthwise", 0.5f));
    // Zero mean and bias with unit variance and weight make the scripted batch norm pass its input
    // on.
    vector(p + "conv.bn.weight", C, 1.0f);
    vector(p + "conv.bn.bias", C);
    vector(p + "conv.bn.running_mean", C);
    vector(p + "conv.bn.running_var", C, 1.0f);
    matrix(p + "conv.pointwise2.weight", C, D);
    vector(p + "conv.pointwise2.bias", D);
    feed_forward("ff2");
    norm("norm_out");
  }
  T("frontend.mel_filterbank", f32, {d.n_fft / 2 + 1, M}, values(granite5_filterbank(d)));
  T("frontend.window", f32, {d.win_length}, values(periodic_hann(d.win_length)));
  return f;
}

}  // namespace parlivo::tools
