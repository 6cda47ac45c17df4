/*
 * Builds Sortformer diarizer files in memory as a FileDesc, either with seeded weights or with
 * weights set by hand so that two frequency bands act as two speakers. build_sortformer writes the
 * keys and adds every tensor with a seeded fill; script() may run only after that, because
 * replace() looks tensors up by name. The desc functions supply shapes. embed_diarizer copies a
 * finished diarizer into a parakeet file under a name prefix, and build_multitalker_bench uses it
 * for the benchmark model.
 */
#include "model_writer/sortformer_file.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "model_writer/parakeet_file.h"

namespace parlivo::tools {

namespace {

// Frequency bins after three stride-2 stages.
int subsampled_bins(int mels) { return ((mels - 1) / 2 / 2) / 2 + 1; }

// Swaps the fill of an existing tensor and leaves its shape alone, so `data` must hold as many
// floats as that shape. The type becomes F32 because the tensor may have been declared with a
// quantised type, while scripted numbers are plain floats. A missing name throws, so no seeded
// weight stays in the script's path unnoticed.
void replace(FileDesc &f, const std::string &name, std::vector<float> data) {
  TensorDesc *t = f.tensor(name);
  if (t == nullptr) throw std::invalid_argument("no tensor " + name);
  t->type = GGML_TYPE_F32;
  t->fill = values(std::move(data));
}

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

// The rows x cols identity of a [cols (in), rows (out)] matrix, on `n` components.
std::vector<float> identity(int64_t in, int64_t out, int64_t n, float gain = 1.0f) {
  std::vector<float> m(static_cast<size_t>(in * out), 0.0f);
  // Row i starts at i * in, the input dimension being innermost. `n` must not exceed `in` or
  // `out`; outputs from n on are zero.
  for (int64_t i = 0; i < n; ++i) m[static_cast<size_t>(i * in + i)] = gain;
  return m;
}

void script(FileDesc &f, const SortformerDesc &d) {
  const int64_t Ch = d.sub_channels, E = d.enc_d, F = d.enc_ff, D = d.tf_d, Ft = d.tf_ff, S = d.speakers;
  const int bins = subsampled_bins(d.num_mels);
  const std::string pe = "enc.pre_encode.";
  // Log-mel values averaged over three bins of the centre frame (no padded frame takes
  // part) and lifted above zero, so that nothing is cut; then passed through.
  std::vector<float> conv0(static_cast<size_t>(9 * Ch), 0.0f);
  // Each channel has a 3 x 3 kernel of nine values, whose indices 3 to 5 are the middle row. Every
  // channel computes the same, so the later mean over channels changes nothing.
  for (int64_t c = 0; c < Ch; ++c)
    for (int k = 3; k < 6; ++k) conv0[static_cast<size_t>(c * 9 + k)] = 1.0f / 3;
  replace(f, pe + "conv.0.weight", conv0);
  replace(f, pe + "conv.0.bias", std::vector<float>(static_cast<size_t>(Ch), d.scripted_lift));
  for (int i : {2, 5}) {
    std::vector<float> dw(static_cast<size_t>(9 * Ch), 0.0f), pw(static_cast<size_t>(Ch * Ch), 0.0f);
    for (int64_t c = 0; c < Ch; ++c) {
      // Index 4 is the kernel's centre, so the depthwise stage hands on the sample it stands on,
      // and the pointwise identity keeps the channels apart.
      dw[static_cast<size_t>(c * 9 + 4)] = 1.0f;
      pw[static_cast<size_t>(c * Ch + c)] = 1.0f;
    }
    replace(f, pe + "conv." + std::to_string(i) + ".weight", dw);
    replace(f, pe + "conv." + std::to_string(i) + ".bias", zeros(static_cast<size_t>(Ch)));
    replace(f, pe + "conv." + std::to_string(i + 1) + ".weight", pw);
    replace(f, pe + "conv." + std::to_string(i + 1) + ".bias", zeros(static_cast<size_t>(Ch)));
  }
  // Component k hears band k: its mean (inputs are channel-major, frequency innermost)
  // less the band's mid, over its span.
  const int64_t in = Ch * bins;
  std::vector<float> out(static_cast<size_t>(in * E), 0.0f);
  std::vector<float> out_bias(static_cast<size_t>(E), 0.0f);
  for (int k = 0; k < 2; ++k) {
    // Limits the band to bins that exist. 128 mels leave 16 bins and both default bands fit; 8
    // mels leave one bin, so [1, 5) becomes empty and the check below throws.
    const int lo = std::max(d.band[k][0], 0), hi = std::min(d.band[k][1], bins);
    if (hi <= lo) throw std::invalid_argument("scripted sortformer: empty band");
    // Dividing by the number of inputs turns the sum into a mean. With 4 channels, band [1, 5) and
    // span 6.1, 16 inputs weigh 1 / 97.6 each; with the bias -16.4 / 6.1, a mean of 22.5 gives 1
    // and a mean of 10.3 gives -1.
    const float w = 1.0f / (d.band_span[k] * static_cast<float>(Ch * (hi - lo)));
    for (int64_t c = 0; c < Ch; ++c)
      for (int64_t b = lo; b < hi; ++b) out[static_cast<size_t>(k * in + c * bins + b)] = w;
    out_bias[static_cast<size_t>(k)] = -d.band_mid[k] / d.band_span[k];
  }
  replace(f, pe + "out.weight", out);
  replace(f, pe + "out.bias", out_bias);
  // Layers that add nothing: zero second feed-forward matrices, attention and
  // convolution outputs.
  for (int l = 0; l < d.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char *m : {"ff1.linear2.weight", "ff2.linear2.weight"}) replace(f, p + m, zeros(static_cast<size_t>(F * E)));
    for (const char *b : {"ff1.linear2.bias", "ff2.linear2.bias", "attn.linear_out.bias", "conv.pointwise2.bias",
                          "norm_out.bias"})
      replace(f, p + b, zeros(static_cast<size_t>(E)));
    replace(f, p + "attn.linear_out.weight", zeros(static_cast<size_t>(E * E)));
    replace(f, p + "conv.pointwise2.weight", zeros(static_cast<size_t>(E * E)));
    replace(f, p + "norm_out.weight", std::vector<float>(static_cast<size_t>(E), 1.0f));
  }
  // Only the two band components cross into the transformer width; the other D - 2 start at zero.
  replace(f, "diar.encoder_proj.weight", identity(E, D, 2));
  replace(f, "diar.encoder_proj.bias", zeros(static_cast<size_t>(D)));
  for (int l = 0; l < d.tf_layers; ++l) {
    const std::string p = "tf.blocks." + std::to_string(l) + ".";
    replace(f, p + "attn.out.weight", zeros(static_cast<size_t>(D * D)));
    replace(f, p + "ff.out.weight", zeros(static_cast<size_t>(Ft * D)));
    for (const char *b : {"attn.out.bias", "ff.out.bias", "norm_1.bias", "norm_2.bias"})
      replace(f, p + b, zeros(static_cast<size_t>(D)));
    for (const char *w : {"norm_1.weight", "norm_2.weight"})
      replace(f, p + w, std::vector<float>(static_cast<size_t>(D), 1.0f));
  }
  replace(f, "diar.fc1.weight", identity(D, D, D));
  replace(f, "diar.fc1.bias", zeros(static_cast<size_t>(D)));
  // Slots 0 and 1 output 4x - 5, which is positive once their component passes 1.25. The other
  // slots have zero weights and stay at -10 whatever the input. A scripted model therefore needs
  // at least two speakers.
  replace(f, "diar.single_spk_head.weight", identity(D, S, 2, 4.0f));
  std::vector<float> bias(static_cast<size_t>(S), -10.0f);
  bias[0] = bias[1] = -5.0f;
  replace(f, "diar.single_spk_head.bias", bias);
}

}  // namespace

FileDesc build_sortformer(const SortformerDesc &d) {
  FileDesc f;
  const std::string s = "stt.sortformer.";
  f.set("general.architecture", std::string("sortformer"));
  EncoderShape enc{d.enc_layers, d.enc_d,       d.enc_heads, d.enc_ff, d.conv_kernel, d.sub_channels,
                   d.matrix_type, d.conv_type, d.seed,      d.weight_scale};
  // Must match the bin count script() uses for "out.weight". For 128 mels: 127 halves to 63, 31
  // and 15, plus 1 makes 16.
  enc.freq_bins = subsampled_bins(d.num_mels);
  f.set(s + "max_speakers", static_cast<int32_t>(d.speakers));
  f.set(s + "frame_hop", static_cast<int32_t>(d.frame_hop));
  set_encoder_keys(f, s, enc, 5000);
  f.set(s + "encoder.feat_in", static_cast<int32_t>(d.num_mels));
  f.set(s + "encoder.conv_norm_type", std::string("batch_norm"));
  f.set(s + "transformer.n_layers", static_cast<int32_t>(d.tf_layers));
  f.set(s + "transformer.d_model", static_cast<int32_t>(d.tf_d));
  f.set(s + "transformer.n_heads", static_cast<int32_t>(d.tf_heads));
  f.set(s + "transformer.d_ff", static_cast<int32_t>(d.tf_ff));
  f.set(s + "transformer.activation", std::string("relu"));
  set_frontend_keys(f);
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(d.num_mels));
  // The script compares absolute log-mel levels with fixed mids, so normalising the features would
  // move the levels away from them.
  f.set("stt.frontend.normalize", d.scripted ? std::string("none") : d.normalize);
  f.set(s + "stream.chunk_len", static_cast<int32_t>(d.chunk_len));
  f.set(s + "stream.spkcache_len", static_cast<int32_t>(d.spkcache_len));
  f.set(s + "stream.fifo_len", static_cast<int32_t>(d.fifo_len));
  f.set(s + "stream.spkcache_update_period", static_cast<int32_t>(d.update_period));
  add_encoder_tensors(f, enc);
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const int64_t E = d.enc_d, D = d.tf_d, Ft = d.tf_ff, S = d.speakers;
  T.matrix("diar.encoder_proj.weight", E, D);
  T.vector("diar.encoder_proj.bias", D, 0.05f);
  for (int l = 0; l < d.tf_layers; ++l) {
    const std::string p = "tf.blocks." + std::to_string(l) + ".";
    T.vector(p + "norm_1.weight", D, 0.1f, 1.0f);
    T.vector(p + "norm_1.bias", D, 0.05f);
    for (const char *m : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
      T.matrix(p + m + ".weight", D, D);
      T.vector(p + m + ".bias", D, 0.05f);
    }
    T.vector(p + "norm_2.weight", D, 0.1f, 1.0f);
    T.vector(p + "norm_2.bias", D, 0.05f);
    T.matrix(p + "ff.in.weight", D, Ft);
    T.vector(p + "ff.in.bias", Ft, 0.05f);
    T.matrix(p + "ff.out.weight", Ft, D);
    T.vector(p + "ff.out.bias", D, 0.05f);
  }
  T.matrix("diar.fc1.weight", D, D);
  T.vector("diar.fc1.bias", D, 0.05f);
  T.matrix("diar.single_spk_head.weight", D, S);
  T.vector("diar.single_spk_head.bias", S, 0.05f);
  // Reads 2 * D inputs where the single-speaker head reads D. script() leaves it at its seeded
  // values.
  T.matrix("diar.spk_head.weight", 2 * D, S);
  T.vector("diar.spk_head.bias", S, 0.05f);
  if (d.scripted) script(f, d);
  return f;
}

// Eight mels shrink to a single subsampled bin. These shapes cannot be scripted: the default bands
// would be empty and there is only one speaker.
SortformerDesc sortformer_smallest_desc() {
  SortformerDesc d;
  d.enc_layers = 1;
  d.enc_d = 8;
  d.enc_heads = 2;
  d.enc_ff = 8;
  d.conv_kernel = 3;
  d.sub_channels = 2;
  d.num_mels = 8;
  d.tf_layers = 1;
  d.tf_d = 4;
  d.tf_heads = 1;
  d.tf_ff = 4;
  d.speakers = 1;
  return d;
}

// With 128 mels the flattened encoder input is 256 channels x 16 bins = 4096 wide. `scripted`
// stays false, so the weights are seeded.
SortformerDesc sortformer_4spk_v2_1_desc() {
  SortformerDesc d;
  d.enc_layers = 17;
  d.enc_d = 512;
  d.enc_heads = 8;
  d.enc_ff = 2048;
  d.conv_kernel = 9;
  d.sub_channels = 256;
  d.num_mels = 128;
  d.tf_layers = 18;
  d.tf_d = 192;
  d.tf_heads = 8;
  d.tf_ff = 768;
  d.speakers = 4;
  d.frame_hop = 1280;
  d.chunk_len = 124;
  d.spkcache_len = 124;
  d.fifo_len = 188;
  d.update_period = 124;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  return d;
}

void embed_diarizer(FileDesc &parakeet, const FileDesc &diarizer, const std::string &prefix) {
  // The architecture and tokenizer-independent front-end keys fail this prefix test, so the host
  // file keeps its own.
  for (const Key &k : diarizer.keys)
    if (k.name.rfind("stt.sortformer.", 0) == 0) parakeet.set(k.name, k.value);
  // Each tensor is taken by value, so the rename leaves `diarizer` untouched. The prefix brings
  // its own separator: "diar.fc1.weight" becomes "sortformer.diar.fc1.weight".
  for (TensorDesc t : diarizer.tensors) {
    t.name = prefix + t.name;
    parakeet.tensors.push_back(std::move(t));
  }
  parakeet.set("stt.parakeet.diarizer.embedded", true);
  if (prefix != "sortformer.") parakeet.set("stt.parakeet.diarizer.tensor_prefix", prefix);
}

FileDesc build_multitalker_bench() {
  ParakeetDesc p = parakeet_streaming_desc(false);
  p.enc_layers = 24;
  p.enc_d = 1024;
  p.enc_heads = 8;
  p.enc_ff = 4096;
  // Equal to the diarizer's mel count, which matters because embed_diarizer does not bring the
  // diarizer's front-end keys along.
  p.num_mels = 128;
  p.att_menu = {{70, 13}};
  p.spk_kernel = true;
  p.bg_spk_kernel = true;
  FileDesc f = build_parakeet(p);
  embed_diarizer(f, build_sortformer(sortformer_4spk_v2_1_desc()));
  return f;
}

}  // namespace parlivo::tools
