/*
 * Generates one set of reproducible weights and stores it in either of two containers.
 * make_weights derives shapes and value ranges from a Layout; write_gguf saves them through ggml
 * with the layout as metadata, while legacy_bytes lays out the older format by hand and
 * write_legacy puts those bytes on disk. A tensor's position from 0 to 14 ties everything
 * together: it selects the name in both formats, the shape, the scale and the hash input, and
 * legacy_bytes treats positions 0 and 14 specially.
 */
#include "silero_vad/silero_vad_file.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "ggml.h"
#include "gguf.h"

namespace parlivo::tools::silero_vad {

// The index is the tensor number. Moving an entry means moving its counterparts in kLegacyNames,
// make_weights and kLegacyOrder, and it also changes the generated values, since the number feeds
// the hash.
const std::array<const char *, 15> kTensorNames = {
    "frontend.stft_basis", "enc.0.conv.weight", "enc.0.conv.bias", "enc.1.conv.weight", "enc.1.conv.bias",
    "enc.2.conv.weight",   "enc.2.conv.bias",   "enc.3.conv.weight", "enc.3.conv.bias", "lstm.weight_ih",
    "lstm.weight_hh",      "lstm.bias_ih",      "lstm.bias_hh",      "head.weight",     "head.bias",
};

namespace {

// Parallel to kTensorNames: entry n names the same weight in the older format.
constexpr const char *kLegacyNames[15] = {
    "_model.stft.forward_basis_buffer",   "_model.encoder.0.reparam_conv.weight", "_model.encoder.0.reparam_conv.bias",
    "_model.encoder.1.reparam_conv.weight", "_model.encoder.1.reparam_conv.bias",
    "_model.encoder.2.reparam_conv.weight", "_model.encoder.2.reparam_conv.bias",
    "_model.encoder.3.reparam_conv.weight", "_model.encoder.3.reparam_conv.bias", "_model.decoder.rnn.weight_ih",
    "_model.decoder.rnn.weight_hh",       "_model.decoder.rnn.bias_ih",           "_model.decoder.rnn.bias_hh",
    "_model.decoder.decoder.2.weight",    "_model.decoder.decoder.2.bias",
};

// The order of the older format's table: the encoder, the LSTM, the head, then the basis.
constexpr int kLegacyOrder[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};

// Values in [-1, 1) from an integer hash of (tensor number, element index), times the scale.
std::vector<float> values(int n, size_t count, double scale) {
  std::vector<float> v(count);
  for (size_t k = 0; k < count; ++k) {
    // Only the low 32 bits are kept, so the result does not depend on the width of size_t. The
    // reference script named in the header rebuilds these values, so the constants and shifts must
    // stay in step with it.
    uint32_t u = static_cast<uint32_t>(k * 2654435761u + static_cast<uint64_t>(n) * 40503u + 12345u);
    u ^= u >> 15;
    u = static_cast<uint32_t>(uint64_t{u} * 2246822519u);
    u ^= u >> 13;
    // Maps the 32-bit range linearly: u = 0 gives -scale and u = 2147483648 gives 0.
    v[k] = static_cast<float>(scale * (static_cast<double>(u) / 4294967296.0 * 2.0 - 1.0));
  }
  return v;
}

void put_u32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// n must be 0 to 14; it indexes the table directly.
const char *legacy_name(int n) { return kLegacyNames[n]; }

std::vector<Tensor> make_weights(const Layout &l) {
  // The default n_fft of 256 gives F = 129, the same as the first channel count, and a basis of
  // shape {256, 258}.
  const int64_t F = l.n_fft / 2 + 1, H = l.lstm_hidden;
  const auto &ch = l.channels;
  std::vector<std::vector<int64_t>> shapes = {{l.n_fft, 2 * F}};
  std::vector<double> scales = {1.0 / 8};
  for (int i = 0; i < 4; ++i) {
    shapes.push_back({3, ch[i], ch[i + 1]});
    // The divisor is the square root of the inputs per output, three kernel taps times the input
    // channels, which keeps the spread of the sums similar across widths. For 129 channels the
    // scale is 2.5 / sqrt(387), about 0.127.
    scales.push_back(2.5 / std::sqrt(3.0 * ch[i]));
    shapes.push_back({ch[i + 1]});
    scales.push_back(0.05);
  }
  // These six follow the basis and the four weight and bias pairs, making 15 in kTensorNames
  // order; scales must be extended in the same order. The factor 4 holds the LSTM's four gates
  // side by side.
  shapes.insert(shapes.end(), {{ch[4], 4 * H}, {H, 4 * H}, {4 * H}, {4 * H}, {H}, {1}});
  scales.insert(scales.end(), {3.0 / std::sqrt(double(ch[4])), 2.0 / std::sqrt(double(H)), 0.1, 0.05,
                               6.0 / std::sqrt(double(H)), 0.2});
  std::vector<Tensor> out;
  for (int n = 0; n < 15; ++n) {
    size_t count = 1;
    for (int64_t d : shapes[n]) count *= static_cast<size_t>(d);
    out.push_back({kTensorNames[n], shapes[n], values(n, count, scales[n])});
  }
  return out;
}

void write_gguf(const std::filesystem::path &path, const Layout &l, const std::vector<Tensor> &weights,
                const GgufOptions &options) {
  gguf_context *g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "silero_vad");
  if (!options.variant.empty()) gguf_set_val_str(g, "stt.variant", options.variant.c_str());
  gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
  gguf_set_val_u32(g, "stt.frontend.n_fft", static_cast<uint32_t>(l.n_fft));
  gguf_set_val_u32(g, "stt.frontend.hop_length", static_cast<uint32_t>(l.hop_length));
  gguf_set_val_u32(g, "stt.vad.frame_samples", static_cast<uint32_t>(l.frame_samples));
  gguf_set_val_u32(g, "stt.silero_vad.context_samples", static_cast<uint32_t>(l.context_samples));
  gguf_set_val_u32(g, "stt.silero_vad.reflect_pad", static_cast<uint32_t>(l.reflect_pad));
  gguf_set_val_u32(g, "stt.silero_vad.lstm_hidden", static_cast<uint32_t>(l.lstm_hidden));
  gguf_set_arr_data(g, "stt.silero_vad.encoder_channels", GGUF_TYPE_INT32, l.channels.data(), 5);
  gguf_set_arr_data(g, "stt.silero_vad.encoder_strides", GGUF_TYPE_INT32, l.strides.data(), 4);

  size_t bytes = 0;
  // Room for the data, ggml's bookkeeping and 64 spare bytes per tensor for alignment, because the
  // context holds the values themselves.
  for (const Tensor &t : weights) bytes += t.values.size() * sizeof(float) + ggml_tensor_overhead() + 64;
  // The false is no_alloc: tensors get their storage from this context, so x->data can be copied
  // into below.
  ggml_init_params ip{bytes + 1024, nullptr, false};
  ggml_context *ctx = ggml_init(ip);
  for (const Tensor &t : weights) {
    if (t.shape.empty() || t.shape.size() > 4) throw std::invalid_argument("bad shape for " + t.name);
    ggml_tensor *x = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(t.shape.size()), t.shape.data());
    // Has to come before the memcpy, which copies by value count into storage sized by the shape.
    if (static_cast<size_t>(ggml_nelements(x)) != t.values.size())
      throw std::invalid_argument("value count does not match the shape of " + t.name);
    ggml_set_name(x, t.name.c_str());
    std::memcpy(x->data, t.values.data(), t.values.size() * sizeof(float));
    // The name must be set by now, as gguf records it here. The values stay in ctx, which
    // therefore has to outlive the write.
    gguf_add_tensor(g, x);
  }
  const bool ok = gguf_write_to_file(g, path.string().c_str(), false);
  // The result is held in ok so that both contexts are released before a failed write throws.
  gguf_free(g);
  ggml_free(ctx);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> legacy_bytes(const std::vector<Tensor> &weights, const LegacyOptions &options) {
  std::vector<uint8_t> b;
  // Stored low byte first, this reads as the characters lmgg, the same magic the legacy Whisper
  // writer emits.
  put_u32(b, 0x67676D6Cu);
  // The length of the model type string that follows; the two must change together.
  put_u32(b, 10);
  for (char c : std::string("silero-16k")) b.push_back(static_cast<uint8_t>(c));
  for (uint32_t v : options.version) put_u32(b, v);
  // Literals that match the default Layout: frame and context samples, then 4 convolutions as
  // input channels, output channels and kernel width. They are not derived from the weights, so
  // tensors made from another Layout would disagree with them.
  for (uint32_t v : {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1}) put_u32(b, v);
  std::vector<int> order = options.order;
  if (order.empty()) order.assign(std::begin(kLegacyOrder), std::end(kLegacyOrder));
  for (int n : order) {
    // A custom order may leave out or repeat tensors, and no record count is written. at() throws
    // for a number outside the weights, negative ones included, before the name table is indexed.
    const Tensor &t = weights.at(static_cast<size_t>(n));
    std::vector<uint32_t> dims;
    // Two shapes differ from the GGUF ones: the basis gains a middle dimension, {256, 258}
    // becoming {256, 1, 258}, and the head bias, number 14, is a scalar with no dimensions that
    // still stores its one value.
    if (n == 0)
      dims = {static_cast<uint32_t>(t.shape[0]), 1, static_cast<uint32_t>(t.shape[1])};
    else if (n != 14)
      for (int64_t d : t.shape) dims.push_back(static_cast<uint32_t>(d));
    const std::string name = kLegacyNames[n];
    put_u32(b, static_cast<uint32_t>(dims.size()));
    put_u32(b, static_cast<uint32_t>(name.size()));
    put_u32(b, options.f16 ? 1 : 0);
    for (uint32_t d : dims) put_u32(b, d);
    b.insert(b.end(), name.begin(), name.end());
    for (float v : t.values) {
      if (options.f16) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(v);
        // Low byte first, as in put_u32: 1.0 is 0x3C00 as a half and is stored as 00 3C.
        b.push_back(static_cast<uint8_t>(h & 0xff));
        b.push_back(static_cast<uint8_t>(h >> 8));
      } else {
        uint32_t u;
        // Takes the float's bit pattern rather than converting its value, so 1.0 becomes
        // 0x3F800000.
        std::memcpy(&u, &v, 4);
        put_u32(b, u);
      }
    }
  }
  return b;
}

void write_legacy(const std::filesystem::path &path, const std::vector<Tensor> &weights,
                  const LegacyOptions &options) {
  // The bytes are complete before the file is opened, so an exception while building them leaves
  // an existing file untouched.
  const std::vector<uint8_t> b = legacy_bytes(weights, options);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  // Also catches a failed open, since writing to a failed stream leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace parlivo::tools::silero_vad
