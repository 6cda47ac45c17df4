// Loading of ecapa_tdnn model files: hyperparameters, the label table, the front-end,
// the weights (Q8_0 widened to F16) and the derived first-layer weight.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "config/switches.h"
#include "core/log.h"
#include "frontend/load.h"
#include "frontend/threads.h"
#include "gguf/readers.h"
#include "loader/model_file.h"
#include "os/os.h"

namespace sonaro::ecapa_tdnn {

namespace {

// The status for a file whose contents are missing, malformed or unreadable. Null handles and a
// failed allocation of the derived weights are reported with their own codes.
constexpr int kErr = SONARO_ERR_GGUF_LOAD;
// Widths beyond these cannot describe a real network and would overflow the sizes below.
constexpr int32_t kMaxChannels = 1 << 16;
// Also the limit for num_mels * k[0], which keeps the rounding up in kpad() far from the end of
// the int32 range.
constexpr int32_t kMaxWidth = 1 << 20;
// The largest odd kernel this admits is 4095. With dilation 4096 the product in padding() is 4094
// * 4096 = 16769024, well within int32.
constexpr int32_t kMaxTap = 1 << 12;

const std::vector<ggml_type> kLinear = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                        GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                        GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Narrower than kLinear because these weights are rearranged value by value below, which needs a
// type with a fixed size per element; block-quantised types have none.
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

int64_t now_us() { return ggml_time_us(); }

// A null result means that the tensor failed its check. The callers build on that: they stop at
// the first null instead of collecting errors.
ggml_tensor *bind(ggml_context *w, const std::string &name, const std::vector<ggml_type> &types,
                  const std::vector<int64_t> &ne) {
  return check_weight_tensor(w, name.c_str(), types, ne, kOwner);
}

// Lets a unique_ptr own the handle, so that each early return in stream_weights closes the file.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

}  // namespace

// Also runs for a model whose load stopped halfway, hence the null tests. Each buffer is released
// before the context that holds the descriptions of its tensors.
Model::~Model() {
  if (derived_buffer != nullptr) ggml_backend_buffer_free(derived_buffer);
  if (derived_ctx != nullptr) ggml_free(derived_ctx);
  load_common::free_weight_storage(storage);
  if (weights != nullptr) ggml_free(weights);
}

// Reads into a local vector first, so out keeps its old contents when the key is missing or has
// the wrong length.
int read_stage_array(const gguf_context *gguf, const char *key, std::vector<int32_t> &out) {
  std::vector<int32_t> v;
  if (gguf_read_i32_array(gguf, key, v) != kGgufFound) {
    engine_log(SONARO_LOG_ERROR, "%s: required KV \"%s\" missing or not an int32 array", kOwner, key);
    return kErr;
  }
  // This length check is what allows the rest of the code to index stages 0 to 4 without testing.
  if (v.size() != kStages) {
    engine_log(SONARO_LOG_ERROR, "%s: KV \"%s\" has %zu entries, expected %zu", kOwner, key, v.size(),
               static_cast<size_t>(kStages));
    return kErr;
  }
  out = std::move(v);
  return 0;
}

// First reads every key, then checks the values against each other and against the limits above.
// n_labels is not set here: load takes it from the label table afterwards.
int load_hparams(const gguf_context *g, Hparams &h) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  int st = 0;
  // Each read yields 0 on success, so the chain stops at the first key that fails and the fields
  // after it keep their defaults. The reader's own status is replaced by kErr.
  if ((st = gguf_require_u32(g, "stt.frontend.sample_rate", kOwner, h.sample_rate)) ||
      (st = gguf_require_u32(g, "stt.frontend.n_fft", kOwner, h.n_fft)) ||
      (st = gguf_require_u32(g, "stt.frontend.hop_length", kOwner, h.hop_length)) ||
      (st = gguf_require_u32(g, "stt.frontend.win_length", kOwner, h.win_length)) ||
      (st = gguf_require_u32(g, "stt.frontend.num_mels", kOwner, h.num_mels)) ||
      (st = gguf_require_string(g, "stt.frontend.window", kOwner, h.window)) ||
      (st = gguf_require_string(g, "stt.frontend.pad_mode", kOwner, h.pad_mode)) ||
      (st = gguf_require_f32(g, "stt.frontend.log_clamp_min", kOwner, h.log_clamp_min)) ||
      (st = gguf_require_f32(g, "stt.frontend.top_db", kOwner, h.top_db)) ||
      (st = gguf_require_string(g, "stt.frontend.normalize", kOwner, h.normalize)) ||
      (st = read_stage_array(g, "stt.ecapa_tdnn.channels", h.channels)) ||
      (st = read_stage_array(g, "stt.ecapa_tdnn.kernel_sizes", h.kernel_sizes)) ||
      (st = read_stage_array(g, "stt.ecapa_tdnn.dilations", h.dilations)) ||
      (st = gguf_require_u32(g, "stt.ecapa_tdnn.res2net_scale", kOwner, h.res2net_scale)) ||
      (st = gguf_require_u32(g, "stt.ecapa_tdnn.se_channels", kOwner, h.se_channels)) ||
      (st = gguf_require_u32(g, "stt.ecapa_tdnn.attention_channels", kOwner, h.attention_channels)) ||
      (st = gguf_require_f32(g, "stt.ecapa_tdnn.asp_eps", kOwner, h.asp_eps)) ||
      (st = gguf_require_u32(g, "stt.ecapa_tdnn.embedding_dim", kOwner, h.embedding_dim)) ||
      (st = gguf_require_u32(g, "stt.ecapa_tdnn.classifier_hidden", kOwner, h.classifier_hidden)) ||
      (st = gguf_require_f32(g, "stt.ecapa_tdnn.classifier_leaky_slope", kOwner, h.classifier_leaky_slope)))
    return kErr;

  // The rest of the loader is fixed to this rate: the front-end's upper frequency of 8000 is half
  // of it, and caps.sample_rate is set to the same number.
  if (h.sample_rate != 16000) {
    engine_log(SONARO_LOG_ERROR, "%s: stt.frontend.sample_rate is %d; only 16000 is supported", kOwner,
               h.sample_rate);
    return kErr;
  }
  if (h.n_fft <= 0 || h.hop_length <= 0 || h.win_length <= 0 || h.num_mels <= 0) {
    engine_log(SONARO_LOG_ERROR,
               "%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)", kOwner,
               h.n_fft, h.hop_length, h.win_length, h.num_mels);
    return kErr;
  }
  if (h.win_length > h.n_fft) {
    engine_log(SONARO_LOG_ERROR, "%s: frontend win_length (%d) > n_fft (%d)", kOwner, h.win_length, h.n_fft);
    return kErr;
  }
  // One combination is accepted, and the three strings are then handed unchanged to the front-end.
  if (h.window != "hamming_periodic" || h.pad_mode != "constant" || h.normalize != "sentence_mean") {
    engine_log(SONARO_LOG_ERROR, "%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kOwner,
               h.window.c_str(), h.pad_mode.c_str(), h.normalize.c_str());
    return kErr;
  }
  for (int s = 0; s < kStages; ++s) {
    const int32_t k = h.kernel_sizes[s], d = h.dilations[s];
    // With an odd kernel (k - 1) * d is even, so the padding is exact: k = 3, d = 2 gives 2. With
    // k = 4, d = 1 the 3 / 2 would be cut to 1, and two sides of 1 would not make up the kernel's
    // reach of 3.
    if (k < 1 || k % 2 == 0 || d < 1) {
      engine_log(SONARO_LOG_ERROR, "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", kOwner, s,
                 k, d);
      return kErr;
    }
    // Taps and dilations so large that the padding overflows are no network either.
    if (k > kMaxTap || d > kMaxTap) {
      engine_log(SONARO_LOG_ERROR, "%s: stage %d kernel or dilation too large (k=%d d=%d, at most %d)", kOwner, s,
                 k, d, kMaxTap);
      return kErr;
    }
  }
  // The aggregation weights are bound as plain matrices without a tap axis, which can only express
  // a kernel of one.
  if (h.kernel_sizes[4] != 1 || h.dilations[4] != 1) {
    engine_log(SONARO_LOG_ERROR, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", kOwner, h.kernel_sizes[4],
               h.dilations[4]);
    return kErr;
  }
  // load_tensors sizes all three blocks from channels[0] alone, so a block of another width could
  // not be described.
  for (int s = 1; s <= 3; ++s) {
    if (h.channels[s] != h.channels[0]) {
      engine_log(SONARO_LOG_ERROR, "%s: channels[%d] = %d differs from channels[0] = %d", kOwner, s, h.channels[s],
                 h.channels[0]);
      return kErr;
    }
  }
  // The aggregation stage is as wide as the three block outputs together, for example 3 * 1024 =
  // 3072. The product is taken in 64 bits because channels[0] has not been bounded yet at this
  // point.
  if (static_cast<int64_t>(h.channels[4]) != 3 * static_cast<int64_t>(h.channels[0])) {
    engine_log(SONARO_LOG_ERROR, "%s: MFA channels %d must equal %d x block channels %d", kOwner, h.channels[4], 3,
               h.channels[0]);
    return kErr;
  }
  // The scale is a compile-time constant that sizes the unit and step arrays, so the file has to
  // agree with it. The channels must split evenly into bands: 1024 gives eight bands of 128.
  if (h.res2net_scale != kScale || h.channels[0] <= 0 || h.channels[0] % kScale != 0) {
    engine_log(SONARO_LOG_ERROR, "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kOwner, kScale,
               h.res2net_scale, h.channels[0]);
    return kErr;
  }
  if (h.channels[0] > kMaxChannels) {
    engine_log(SONARO_LOG_ERROR, "%s: channels[0] = %d is more than %d", kOwner, h.channels[0], kMaxChannels);
    return kErr;
  }
  // The bottleneck, attention, embedding and classifier widths size tensors: a width of
  // zero or one that overflows would pass the shape checks of an equally broken file.
  const int32_t widths[] = {h.se_channels, h.attention_channels, h.embedding_dim, h.classifier_hidden};
  for (int32_t w : widths) {
    if (w <= 0 || w > kMaxWidth) {
      engine_log(SONARO_LOG_ERROR,
                 "%s: bottleneck and embedding widths must lie in 1..%d (se_channels=%d attention_channels=%d "
                 "embedding_dim=%d classifier_hidden=%d)",
                 kOwner, kMaxWidth, h.se_channels, h.attention_channels, h.embedding_dim, h.classifier_hidden);
      return kErr;
    }
  }
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // refused too; infinity is caught by the second test.
  if (!(h.asp_eps > 0.0f) || !std::isfinite(h.asp_eps)) {
    engine_log(SONARO_LOG_ERROR, "%s: stt.ecapa_tdnn.asp_eps must be positive and finite", kOwner);
    return kErr;
  }
  // num_mels has no upper limit of its own, hence the 64-bit product. With 80 mels and 5 taps it
  // is 400.
  if (static_cast<int64_t>(h.num_mels) * h.kernel_sizes[0] > kMaxWidth) {
    engine_log(SONARO_LOG_ERROR, "%s: first convolution too wide (num_mels=%d k=%d)", kOwner, h.num_mels,
               h.kernel_sizes[0]);
    return kErr;
  }
  return 0;
}

// Builds a single lookup in which a code maps to its position in the list and an alias maps to the
// position of the code it names. The result is moved into out only after every entry has passed,
// so a failure leaves out unchanged.
int build_label_table(std::vector<std::string> codes, std::vector<std::string> names,
                      const std::vector<std::string> &aliases, const char *owner, LanguageLabelTable &out) {
  if (codes.size() != names.size() || codes.empty()) {
    engine_log(SONARO_LOG_ERROR, "%s: label table: %zu codes vs %zu names", owner, codes.size(), names.size());
    return kErr;
  }
  // Returns the error status after logging, which lets each check below be a single return
  // statement.
  auto fail = [owner](const char *reason, const std::string &what) {
    engine_log(SONARO_LOG_ERROR, "%s: label table: %s '%s'", owner, reason, what.c_str());
    return kErr;
  };
  std::unordered_map<std::string, int32_t> index;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i].empty()) return fail("empty code at index", std::to_string(i));
    // emplace does not overwrite an existing key; its second member is false when the code was
    // already there.
    if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return fail("duplicate code", codes[i]);
  }
  // A snapshot with the codes only. Targets are looked up here while the aliases go into index, so
  // an alias cannot name another alias: with codes "en" and "he", "iw=he" maps "iw" to 1, but a
  // following "x=iw" is refused.
  const std::unordered_map<std::string, int32_t> code_index = index;
  for (const std::string &entry : aliases) {
    const size_t eq = entry.find('=');
    // Refuses an entry without a separator, with nothing before it or with nothing after it. The
    // first '=' splits the entry, so "a=b=c" asks for a code named "b=c".
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
      return fail("malformed alias (want alias=code)", entry);
    const auto code = code_index.find(entry.substr(eq + 1));
    if (code == code_index.end()) return fail("alias names an unknown code", entry);
    if (!index.emplace(entry.substr(0, eq), code->second).second)
      return fail("alias collides with a code or another alias", entry);
  }
  out.codes = std::move(codes);
  out.names = std::move(names);
  out.index = std::move(index);
  return 0;
}

// Binds the four tensors of one unit. The caller gives the weight's types and shape; the bias,
// scale and shift are F32 vectors with one value per output.
int load_conv_bn(ggml_context *w, const std::string &prefix, const std::vector<ggml_type> &weight_types,
                 const std::vector<int64_t> &weight_ne, int64_t out_width, Unit &u) {
  // Convolution units have an extra ".conv" in the names of weight and bias but not in those of
  // the batch norm: "blk.1.res2.0" leads to "blk.1.res2.0.conv.weight" and
  // "blk.1.res2.0.bn.scale", while "blk.1.tdnn1" leads to "blk.1.tdnn1.weight".
  const bool conv = prefix.rfind("blk.0", 0) == 0 || prefix.find(".res2.") != std::string::npos;
  const std::string wn = prefix + (conv ? ".conv.weight" : ".weight");
  const std::string bn = prefix + (conv ? ".conv.bias" : ".bias");
  u.weight = bind(w, wn, weight_types, weight_ne);
  if (u.weight == nullptr) return kErr;
  u.bias = bind(w, bn, kF32, {out_width});
  // Each binding is attempted only if the one before it worked, so a non-null shift at the end
  // proves that all four are there.
  u.scale = u.bias ? bind(w, prefix + ".bn.scale", kF32, {out_width}) : nullptr;
  u.shift = u.scale ? bind(w, prefix + ".bn.shift", kF32, {out_width}) : nullptr;
  return u.shift != nullptr ? 0 : kErr;
}

// Needs h.n_labels to be set already, since the output layer is checked against it. Shapes follow
// ggml's order with the input width first: {E, H} is a matrix that takes E values to H values.
int load_tensors(ggml_context *w, const Hparams &h, Tensors &t) {
  if (w == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t ch = h.channels[0], sub = ch / kScale, ch3 = 3 * ch;
  const int64_t S = h.se_channels, A = h.attention_channels, E = h.embedding_dim, H = h.classifier_hidden,
                L = h.n_labels;
  // A transform of n_fft points has n_fft / 2 + 1 frequency bins, so 400 points give 201 columns
  // per mel row.
  t.mel_filterbank = bind(w, "frontend.mel_filterbank", kF32, {h.n_fft / 2 + 1, h.num_mels});
  if (t.mel_filterbank == nullptr) return kErr;
  // The first convolution's unit is named "blk.0.conv" for its weight and bias but
  // "blk.0.bn" for its batch norm.
  t.conv0.weight = bind(w, "blk.0.conv.weight", kConv, {h.num_mels, ch, h.kernel_sizes[0]});
  t.conv0.bias = t.conv0.weight ? bind(w, "blk.0.conv.bias", kF32, {ch}) : nullptr;
  t.conv0.scale = t.conv0.bias ? bind(w, "blk.0.bn.scale", kF32, {ch}) : nullptr;
  t.conv0.shift = t.conv0.scale ? bind(w, "blk.0.bn.shift", kF32, {ch}) : nullptr;
  if (t.conv0.shift == nullptr) return kErr;
  // Stage numbers and array slots differ by one: "blk.1" is stored in t.blk[0] but uses
  // kernel_sizes[1], because stage 0 is the first convolution.
  for (int b = 1; b <= 3; ++b) {
    Block &blk = t.blk[b - 1];
    const std::string p = "blk." + std::to_string(b);
    if (load_conv_bn(w, p + ".tdnn1", kLinear, {ch, ch}, ch, blk.tdnn1) != 0) return kErr;
    // Eight bands need only seven units, as band 0 has no convolution step.
    for (int j = 0; j < kScale - 1; ++j)
      if (load_conv_bn(w, p + ".res2." + std::to_string(j), kConv, {sub, sub, h.kernel_sizes[b]}, sub,
                       blk.res2[j]) != 0)
        return kErr;
    if (load_conv_bn(w, p + ".tdnn2", kLinear, {ch, ch}, ch, blk.tdnn2) != 0) return kErr;
    // The squeeze-excitation pair narrows the channels to S and widens them again to ch, which is
    // why the second weight's shape mirrors the first.
    if ((blk.se_c1_w = bind(w, p + ".se.c1.weight", kLinear, {ch, S})) == nullptr ||
        (blk.se_c1_b = bind(w, p + ".se.c1.bias", kF32, {S})) == nullptr ||
        (blk.se_c2_w = bind(w, p + ".se.c2.weight", kLinear, {S, ch})) == nullptr ||
        (blk.se_c2_b = bind(w, p + ".se.c2.bias", kF32, {ch})) == nullptr)
      return kErr;
  }
  for (int i = 0; i < 3; ++i)
    if ((t.mfa_w[i] = bind(w, "mfa.w" + std::to_string(i + 1) + ".weight", kLinear, {ch, ch3})) == nullptr)
      return kErr;
  // The pooling yields a mean and a standard deviation for each of the ch3 channels, so fc.weight
  // has 2 * ch3 inputs: 6144 when ch is 1024.
  if ((t.mfa_bias = bind(w, "mfa.bias", kF32, {ch3})) == nullptr ||
      (t.mfa_scale = bind(w, "mfa.bn.scale", kF32, {ch3})) == nullptr ||
      (t.mfa_shift = bind(w, "mfa.bn.shift", kF32, {ch3})) == nullptr ||
      (t.asp_x = bind(w, "asp.tdnn.x.weight", kLinear, {ch3, A})) == nullptr ||
      (t.asp_mean = bind(w, "asp.tdnn.mean.weight", kLinear, {ch3, A})) == nullptr ||
      (t.asp_std = bind(w, "asp.tdnn.std.weight", kLinear, {ch3, A})) == nullptr ||
      (t.asp_bias = bind(w, "asp.tdnn.bias", kF32, {A})) == nullptr ||
      (t.asp_scale = bind(w, "asp.tdnn.bn.scale", kF32, {A})) == nullptr ||
      (t.asp_shift = bind(w, "asp.tdnn.bn.shift", kF32, {A})) == nullptr ||
      (t.asp_attn_w = bind(w, "asp.attn.weight", kLinear, {A, ch3})) == nullptr ||
      (t.asp_attn_b = bind(w, "asp.attn.bias", kF32, {ch3})) == nullptr ||
      (t.fc_w = bind(w, "fc.weight", kLinear, {2 * ch3, E})) == nullptr ||
      (t.fc_b = bind(w, "fc.bias", kF32, {E})) == nullptr ||
      (t.l1_w = bind(w, "cls.l1.weight", kLinear, {E, H})) == nullptr ||
      (t.l1_b = bind(w, "cls.l1.bias", kF32, {H})) == nullptr ||
      (t.out_w = bind(w, "cls.out.weight", kLinear, {H, L})) == nullptr ||
      (t.out_b = bind(w, "cls.out.bias", kF32, {L})) == nullptr)
    return kErr;
  return 0;
}

// Gives each worker at least 64 blocks: 127 blocks run on one thread, 128 on two if the cap
// allows, and 640 would ask for ten but are held to the cap.
int widen_workers(int64_t nb) {
  if (nb < 128) return 1;
  const int64_t by_size = nb / 64;
  const int64_t cap = default_thread_count(8);
  return static_cast<int>(by_size < cap ? by_size : cap);
}

// Converts by way of float, since the type's traits decode only to F32. Each worker has its own
// scratch buffer and writes its own range of out, so no locking is needed.
void widen_q8_0(const void *q8, ggml_fp16_t *out, int64_t n) {
  const int64_t nb = n / 32;
  const int W = widen_workers(nb);
  const auto *blocks = static_cast<const uint8_t *>(q8);
  // In ggml a block is 34 bytes, a half-precision scale and 32 signed bytes, so a block's position
  // in the input and in the output must be computed separately.
  const size_t block_bytes = ggml_row_size(GGML_TYPE_Q8_0, 32);
  const ggml_type_traits *traits = ggml_get_type_traits(GGML_TYPE_Q8_0);
  run_on_threads(W, [&](int i) {
    // Neighbouring slices share a boundary, so no block is left out or done twice: 200 blocks on 3
    // workers split into 0..66, 66..133 and 133..200, upper ends excluded.
    const int64_t b0 = i * nb / W, b1 = (i + 1) * nb / W;
    if (b1 <= b0) return;
    std::vector<float> tmp(static_cast<size_t>((b1 - b0) * 32));
    traits->to_float(blocks + b0 * block_bytes, tmp.data(), (b1 - b0) * 32);
    ggml_fp32_to_fp16_row(tmp.data(), out + b0 * 32, (b1 - b0) * 32);
  });
}

// Fills the tensors that live in copy buffers, one after another, so it must run after the weights
// have been placed. The two scratch vectors are kept across the loop and reuse their memory.
int stream_weights(const std::string &path, const gguf_context *gguf, ggml_context *weights,
                   load_common::WeightStorage &storage) {
  // The data is read through a handle of its own, with the path taken as UTF-8.
  std::unique_ptr<FILE, FileCloser> f(os::fopen_utf8(path.c_str(), "rb"));
  if (!f) {
    engine_log(SONARO_LOG_ERROR, "%s: failed to reopen %s for tensor data", kOwner, path.c_str());
    return kErr;
  }
  const size_t data_offset = gguf_get_data_offset(gguf);
  std::vector<uint8_t> bytes;
  std::vector<ggml_fp16_t> halves;
  for (ggml_tensor *t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    // A tensor in a mapped buffer already shows the file's bytes, and one outside the copy buffers
    // has no destination here.
    if (storage.in_mapped_buffer(t) || !storage.in_copy_buffer(t)) continue;
    const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
    if (id < 0) {
      engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", kOwner, ggml_get_name(t));
      return kErr;
    }
    // The gguf directory still gives the type on disk, while load may have changed the type of the
    // bound tensor. Comparing the two is how a tensor to be widened is recognised.
    const ggml_type stored = gguf_get_tensor_type(gguf, id);
    const size_t stored_size = gguf_get_tensor_size(gguf, id);
    const bool widen = stored == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
    if (widen) {
      // widen_q8_0 works in whole blocks and would drop a remainder. For 64 elements the file must
      // hold two blocks, 68 bytes.
      if (ggml_nelements(t) % 32 != 0 || stored_size != ggml_row_size(GGML_TYPE_Q8_0, ggml_nelements(t))) {
        engine_log(SONARO_LOG_ERROR, "%s: Q8_0 tensor \"%s\" size mismatch", kOwner, ggml_get_name(t));
        return kErr;
      }
    } else {
      // Outside widening the bytes are copied as they are, so a different type would have them
      // read as the wrong numbers.
      if (stored != t->type) {
        engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" is %s in the file but bound as %s", kOwner, ggml_get_name(t),
                   ggml_type_name(stored), ggml_type_name(t->type));
        return kErr;
      }
      if (stored_size != ggml_nbytes(t)) {
        engine_log(SONARO_LOG_ERROR, "%s: tensor \"%s\" size mismatch", kOwner, ggml_get_name(t));
        return kErr;
      }
    }
    bytes.resize(stored_size);
    // Tensor offsets in a gguf file count from the start of its data section, not from the start
    // of the file.
    const uint64_t at = static_cast<uint64_t>(data_offset) + gguf_get_tensor_offset(gguf, id);
    if (!os::seek(f.get(), at) ||
        std::fread(bytes.data(), 1, stored_size, f.get()) != stored_size) {
      engine_log(SONARO_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", kOwner, ggml_get_name(t),
                 stored_size);
      return kErr;
    }
    if (widen) {
      // The upload is sized by the halves, two bytes per element, and not by the smaller stored
      // size.
      halves.resize(static_cast<size_t>(ggml_nelements(t)));
      widen_q8_0(bytes.data(), halves.data(), ggml_nelements(t));
      ggml_backend_tensor_set(t, halves.data(), 0, halves.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(t, bytes.data(), 0, stored_size);
    }
  }
  return 0;
}

namespace {

// Codes and names are required, whereas aliases are optional: only a key of the wrong type is an
// error, and an absent one means no aliases.
int load_labels(const gguf_context *g, LanguageLabelTable &table) {
  std::vector<std::string> codes, names, aliases;
  if (gguf_read_string_array(g, "stt.langid.labels.codes", codes) != kGgufFound ||
      gguf_read_string_array(g, "stt.langid.labels.names", names) != kGgufFound) {
    engine_log(SONARO_LOG_ERROR, "%s: stt.langid.labels.codes / names missing or not string arrays", kOwner);
    return kErr;
  }
  if (gguf_read_string_array(g, "stt.langid.labels.aliases", aliases) == kGgufWrongType) {
    engine_log(SONARO_LOG_ERROR, "%s: stt.langid.labels.aliases is not a string array", kOwner);
    return kErr;
  }
  return build_label_table(std::move(codes), std::move(names), aliases, kOwner, table);
}

// Combines the values read from the file with a few fixed ones. It reads the filterbank straight
// from the file, so it can run before any weight has been bound or placed.
int build_frontend(const ModelFile &file, Model &m) {
  const Hparams &h = m.hp;
  MelFrontendConfig c;
  c.sample_rate = h.sample_rate;
  c.n_mels = h.num_mels;
  c.n_fft = h.n_fft;
  c.win_length = h.win_length;
  c.hop_length = h.hop_length;
  c.pre_emphasis = 0.0f;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.pad_mode = h.pad_mode;
  c.window = h.window;
  c.normalize = h.normalize;
  c.global_log_mel_max = 1.5f;
  c.log_floor = h.log_clamp_min;
  c.top_db = h.top_db;
  // The same extent that load_tensors demands of this tensor, as a flat count: 80 mels with 400
  // points need 80 * 201 = 16080 values.
  const size_t count = static_cast<size_t>(h.num_mels) * static_cast<size_t>(h.n_fft / 2 + 1);
  if (load_common::read_f32_tensor(file.gguf, file, "frontend.mel_filterbank", count, kOwner, c.mel_filterbank) !=
      load_common::kReadF32Ok) {
    engine_log(SONARO_LOG_ERROR, "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)",
               kOwner, count);
    return kErr;
  }
  return build_mel_frontend(c, kOwner, m.frontend);
}

// "blk.0.conv.weight.im2col": row c holds W[i][c][m] at column i * num_mels + m.
void fill_conv0_im2col(const Hparams &h, ggml_tensor *w, ggml_tensor *d) {
  // Turns the tap-major weight into one long row per output channel, so that the convolution
  // becomes a matrix product with the im2col feature rows. With 80 mels and 5 taps, tap 2 starts
  // at column 160 and the row is 416 wide.
  const int64_t M = h.num_mels, ch = h.channels[0], k = h.kernel_sizes[0], kpad = h.kpad();
  const size_t es = ggml_type_size(w->type);
  // The destination starts as zeros because the columns from k * M to kpad are never written, 16
  // of them for 400 rounded up to 416. They must add nothing to the product.
  std::vector<uint8_t> src(ggml_nbytes(w)), dst(ggml_nbytes(d), 0);
  // Goes through the backend interface because the weight may lie in device memory; its data must
  // have been loaded by now.
  ggml_backend_tensor_get(w, src.data(), 0, src.size());
  for (int64_t i = 0; i < k; ++i)
    for (int64_t c = 0; c < ch; ++c)
      std::memcpy(&dst[static_cast<size_t>((c * kpad + i * M) * es)], &src[static_cast<size_t>(((i * ch + c) * M) * es)],
                  static_cast<size_t>(M * es));
  ggml_backend_tensor_set(d, dst.data(), 0, dst.size());
}

// A block's res2 weights for one product each over the gathered taps: unit j's row o
// holds W_j[i][o][c] at column i * w + c.
void fill_res2_im2col(const Block &blk, int64_t w, int64_t k, ggml_tensor *d) {
  // With w = 128 and k = 3 a row has 384 values. Unit 1's output 5 becomes row 1 * 128 + 5 = 133,
  // and its tap 2 fills columns 256 to 383.
  const size_t es = ggml_type_size(d->type), row = static_cast<size_t>(w * k) * es;
  std::vector<uint8_t> src, dst(ggml_nbytes(d));
  for (int j = 0; j < kScale - 1; ++j) {
    ggml_tensor *u = blk.res2[j].weight;
    // Resized for every unit, since the swap below can leave src with the size of a widened copy.
    src.resize(ggml_nbytes(u));
    ggml_backend_tensor_get(u, src.data(), 0, src.size());
    if (u->type != d->type) {  // an F16 unit among F32 ones: widened to the F32 of the whole
      // A differing unit can only be F16 here: kConv admits two types, and build_derived chooses
      // F32 as soon as they are mixed.
      std::vector<uint8_t> wide(static_cast<size_t>(ggml_nelements(u)) * sizeof(float));
      ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(src.data()), reinterpret_cast<float *>(wide.data()),
                            ggml_nelements(u));
      src.swap(wide);
    }
    for (int64_t i = 0; i < k; ++i)
      for (int64_t o = 0; o < w; ++o)
        std::memcpy(&dst[static_cast<size_t>(j * w + o) * row + static_cast<size_t>(i * w) * es],
                    &src[static_cast<size_t>((i * w + o) * w) * es], static_cast<size_t>(w) * es);
  }
  ggml_backend_tensor_set(d, dst.data(), 0, dst.size());
}

// The first convolution's im2col weight and the blocks' rearranged res2 weights, in one
// buffer of the primary backend; and the Res2Net steps the graph refers to.
int build_derived(Model &m) {
  // Reads the loaded weights back, so it has to follow stream_weights.
  const Hparams &h = m.hp;
  const int64_t ch = h.channels[0], w = ch / kScale;
  // Room for exactly four tensor descriptions, the first convolution's and one for each block; a
  // further derived tensor needs a larger count. The last field sets no_alloc, so the data comes
  // from the backend buffer allocated below.
  ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
  m.derived_ctx = ggml_init(ip);
  ggml_tensor *d = m.derived_ctx ? ggml_new_tensor_2d(m.derived_ctx, m.t.conv0.weight->type, h.kpad(), ch) : nullptr;
  if (d != nullptr) {
    ggml_set_name(d, "blk.0.conv.weight.im2col");
    for (int b = 0; b < 3; ++b) {
      // The units' common type; F32 when they differ.
      ggml_type type = m.t.blk[b].res2[0].weight->type;
      // Only F32 and F16 can occur, and F32 represents every F16 value exactly, so mixing them
      // loses nothing.
      for (const Unit &u : m.t.blk[b].res2)
        if (u.weight->type != type) type = GGML_TYPE_F32;
      m.t.res2_im2col[b] = ggml_new_tensor_3d(m.derived_ctx, type, w * h.kernel_sizes[b + 1], w, kScale - 1);
      ggml_format_name(m.t.res2_im2col[b], "blk.%d.res2.conv.weight.im2col", b + 1);
    }
    // Allocates the data of all four tensors at once, which is why they must all have been created
    // before this call.
    m.derived_buffer = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.plan.primary);
  }
  // One test covers a failed context, a failed tensor and a failed buffer, as the buffer stays
  // null in each case.
  if (m.derived_buffer == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: derived weight allocation failed", kOwner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Marks the contents as weights, which the ggml scheduler takes into account when it chooses a
  // backend for the operations that use them.
  ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  fill_conv0_im2col(h, m.t.conv0.weight, d);
  m.t.conv0_im2col = d;
  for (int b = 0; b < 3; ++b) {
    fill_res2_im2col(m.t.blk[b], w, h.kernel_sizes[b + 1], m.t.res2_im2col[b]);
    // The steps are stored in the model because graphs refer to them, so they must stay in place
    // as long as such a graph is in use. Stage b + 1 supplies the numbers: k = 3 and d = 2 give a
    // padding of 2.
    for (int c = 1; c < kScale; ++c)
      m.res2_steps[b][c] = Res2Step{c, static_cast<int32_t>(w), h.kernel_sizes[b + 1], h.dilations[b + 1],
                                    h.padding(b + 1)};
  }
  return 0;
}

}  // namespace

// The steps depend on each other: hyperparameters, labels, front-end, binding, retyping, device
// plan, placement, streaming, derived weights. Any failure returns at once and leaves a partly
// filled model in *out.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t start = now_us();
  auto *m = new Model;
  *out = m;  // deleted by the caller when this fails
  m->arch = &arch_ops();
  m->variant = file.variant.empty() ? kDefaultVariant : file.variant;
  int st = load_hparams(file.gguf, m->hp);
  if (st != 0) return st;
  if ((st = load_labels(file.gguf, m->labels)) != 0) return st;
  // Must precede load_tensors, where the label count is the expected width of the classifier's
  // output.
  m->hp.n_labels = static_cast<int32_t>(m->labels.codes.size());
  if ((st = build_frontend(file, *m)) != 0) return st;

  m->weights = open_weight_context(file, kOwner);
  if (m->weights == nullptr) return kErr;
  if ((st = load_tensors(m->weights, m->hp, m->t)) != 0) return st;

  // Q8_0 is widened once here so that no run pays for dequantisation.
  for (ggml_tensor *t = ggml_get_first_tensor(m->weights); t != nullptr; t = ggml_get_next_tensor(m->weights, t)) {
    // Retyping comes after load_tensors has checked the stored types and before placement, so that
    // the buffers are laid out for F16. The file's directory is not changed, which stream_weights
    // depends on.
    if (t->type != GGML_TYPE_Q8_0) continue;
    t->type = GGML_TYPE_F16;
    // F16 has one element per block, so the strides follow directly from the extents: a 1024 x
    // 1024 weight gets 2, 2048 and 2097152 bytes.
    t->nb[0] = sizeof(ggml_fp16_t);
    for (int d = 1; d < GGML_MAX_DIMS; ++d) t->nb[d] = t->nb[d - 1] * static_cast<size_t>(t->ne[d - 1]);
    ++m->widened;
  }
  if (m->widened > 0) engine_log(SONARO_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", kOwner, m->widened);

  if ((st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan)) != 0) return st;
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  // Placement gives the tensors their memory, stream_weights then fills it, and build_derived
  // reads the result back; none of the three can change places.
  if ((st = load_common::place_model_weights(file.gguf, m->weights, m->plan, file, &params, kOwner, m->storage)) != 0)
    return st;
  if ((st = stream_weights(file.path, file.gguf, m->weights, m->storage)) != 0) return st;
  if ((st = build_derived(*m)) != 0) return st;

  m->caps.sample_rate = 16000;
  m->features |= 8;
  m->roles = SONARO_ROLE_LANGID;
  m->load_us = now_us() - start;
  return SONARO_OK;
}

// The table belongs to the model and is valid only as long as the model is. The cast is unchecked,
// so the caller must pass a model of this architecture or null.
const LanguageLabelTable *info(const sonaro_model *model) {
  return model == nullptr ? nullptr : &static_cast<const Model *>(model)->labels;
}

}  // namespace sonaro::ecapa_tdnn
