/*
 * Looks up the encoder's tensors by name, chains the layers into one graph and keeps hold of
 * selected outputs for dumping. Binding comes first and fills the weight record that the graph
 * builder reads; the builder fills the tap record, and the dump walks that record once the graph
 * has been computed. The layer counts exist only at binding: afterwards the sizes of the two layer
 * vectors decide how many layers are built and which of them are tapped.
 */
#include "blocks/sanm_encoder.h"

#include <cstdio>
#include <string>

#include "blocks/enc_dec_load.h"
#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"
#include "gguf/readers.h"
#include "sonaro.h"

namespace sonaro {

using enc_dec::kF32F16Types;
using enc_dec::kF32Types;
using enc_dec::kMatrixTypes;

int bind_sanm_layer(ggml_context *ctx, const char *prefix, int64_t W, int64_t D, int64_t F, int64_t K,
                    SanmLayerWeights &w, const char *owner) {
  if (ctx == nullptr || prefix == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  enc_dec::TensorBinder bind{ctx, owner};
  const std::string p = prefix;
  // W is the width entering the layer and appears only in the first norm and the input side of
  // qkv; from the projection on everything is D wide. That lets one function bind the widening
  // first layer and the further ones, where W equals D.
  bind(w.norm1_w, p + ".norm_attn.weight", kF32Types, {W});
  bind(w.norm1_b, p + ".norm_attn.bias", kF32Types, {W});
  bind(w.qkv_w, p + ".attn.qkv.weight", kMatrixTypes, {W, 3 * D});
  bind(w.qkv_b, p + ".attn.qkv.bias", kF32Types, {3 * D});
  bind(w.out_w, p + ".attn.out.weight", kMatrixTypes, {D, D});
  bind(w.out_b, p + ".attn.out.bias", kF32Types, {D});
  bind(w.fsmn_w, p + ".attn.fsmn.weight", kF32F16Types, {K, 1, D});
  bind(w.norm2_w, p + ".norm_ffn.weight", kF32Types, {D});
  bind(w.norm2_b, p + ".norm_ffn.bias", kF32Types, {D});
  bind(w.ff_w1, p + ".ffn.fc1.weight", kMatrixTypes, {D, F});
  bind(w.ff_b1, p + ".ffn.fc1.bias", kF32Types, {F});
  bind(w.ff_w2, p + ".ffn.fc2.weight", kMatrixTypes, {F, D});
  bind(w.ff_b2, p + ".ffn.fc2.bias", kF32Types, {D});
  return bind.ok ? SONARO_OK : SONARO_ERR_GGUF_LOAD;
}

int bind_sanm_encoder(ggml_context *ctx, const SanmEncoderDims &d, SanmEncoderWeights &w, const char *owner) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  // The first layer is included in n_blocks, so 1 is the least and leaves the further list empty;
  // zero tp layers are allowed.
  if (d.n_blocks < 1 || d.tp_blocks < 0) return SONARO_ERR_GGUF_LOAD;
  char name[64];
  if (int st = bind_sanm_layer(ctx, "enc.encoders0.0", d.d_input, d.d_model, d.d_ff, d.kernel_size, w.first, owner))
    return st;
  // Runs before the vectors are sized from these counts. The sum is formed in 64 bits, so two
  // large 32-bit counts cannot overflow; 50 blocks and 20 tp layers ask for 49 + 20 = 69.
  if (!enc_dec::layers_backed(ctx, int64_t{d.n_blocks} - 1 + d.tp_blocks, owner)) return SONARO_ERR_GGUF_LOAD;
  w.layers.assign(static_cast<size_t>(d.n_blocks - 1), SanmLayerWeights{});
  for (int32_t i = 0; i + 1 < d.n_blocks; ++i) {
    // Numbering restarts after the first layer: "enc.encoders.0" is the second layer of the stack.
    std::snprintf(name, sizeof name, "enc.encoders.%d", i);
    if (int st = bind_sanm_layer(ctx, name, d.d_model, d.d_model, d.d_ff, d.kernel_size, w.layers[i], owner)) return st;
  }
  enc_dec::TensorBinder bind{ctx, owner};
  bind(w.after_norm_w, "enc.after_norm.weight", kF32Types, {d.d_model});
  bind(w.after_norm_b, "enc.after_norm.bias", kF32Types, {d.d_model});
  // Checked before the tp layers are touched, which keeps the reported failure the first one in
  // stack order.
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  w.tp_layers.assign(static_cast<size_t>(d.tp_blocks), SanmLayerWeights{});
  for (int32_t i = 0; i < d.tp_blocks; ++i) {
    std::snprintf(name, sizeof name, "enc.tp_encoders.%d", i);
    if (int st = bind_sanm_layer(ctx, name, d.d_model, d.d_model, d.d_ff, d.kernel_size, w.tp_layers[i], owner))
      return st;
  }
  bind(w.tp_norm_w, "enc.tp_norm.weight", kF32Types, {d.d_model});
  bind(w.tp_norm_b, "enc.tp_norm.bias", kF32Types, {d.d_model});
  return bind.ok ? SONARO_OK : SONARO_ERR_GGUF_LOAD;
}

int sanm_tap_layer(int count, int point) {
  if (count < 1) return -1;
  // A layer gets at most one tap, so no node is renamed by a second one. 49 layers give 0, 24 and
  // 48; two give 0, 1 and -1, since middle and last coincide; one gives 0, -1 and -1.
  const int mid = count / 2, last = count - 1;
  switch (point) {
    case 0: return 0;
    case 1: return mid != 0 ? mid : -1;
    case 2: return last != 0 && last != mid ? last : -1;
    default: return -1;
  }
}

namespace {

ggml_tensor *tap(ggml_tensor *t, const char *name) {
  name_tensor(t, name);
  dump_mark_output(t);
  return t;
}

// The layers of one list; the first, middle and last outputs become the three taps.
ggml_tensor *layer_list(ggml_context *ctx, ggml_tensor *x, const std::vector<SanmLayerWeights> &layers,
                        const SanmAttentionParams &p, const char *stem, ggml_tensor **const (&points)[3]) {
  // An empty list returns x unchanged and leaves its three taps null.
  const int n = static_cast<int>(layers.size());
  for (int i = 0; i < n && x != nullptr; ++i) {
    x = sanm_encoder_layer(ctx, x, layers[static_cast<size_t>(i)], p);
    if (x == nullptr) return nullptr;
    for (int point = 0; point < 3; ++point) {
      if (sanm_tap_layer(n, point) != i) continue;
      char name[64];
      // The name carries the real layer index, so the middle of 49 layers becomes
      // "enc.encoders.24.out".
      std::snprintf(name, sizeof name, "%s.%d.out", stem, i);
      *points[point] = tap(x, name);
    }
  }
  return x;
}

}  // namespace

ggml_tensor *build_sanm_encoder(ggml_context *ctx, ggml_tensor *x, const SanmEncoderWeights &w,
                                const SanmAttentionParams &p, SanmEncoderTaps &taps) {
  // Cleared before any early return, so a failed build cannot leave pointers from a previous graph
  // behind. Taps set before a later layer fails do remain.
  taps = SanmEncoderTaps{};
  if (ctx == nullptr || x == nullptr) return nullptr;
  ggml_tensor *y = sanm_encoder_layer_first(ctx, x, w.first, p);
  if (y == nullptr) return nullptr;
  taps.first = tap(y, "enc.encoders0.0.out");
  // Addresses of the record's fields, in the point order of sanm_tap_layer: first, middle, last.
  ggml_tensor **const enc[3] = {&taps.enc_first, &taps.enc_mid, &taps.enc_last};
  y = layer_list(ctx, y, w.layers, p, "enc.encoders", enc);
  if (y == nullptr) return nullptr;
  y = sanm_layer_norm(ctx, y, w.after_norm_w, w.after_norm_b);
  if (y == nullptr) return nullptr;
  taps.after_norm = tap(y, "enc.after_norm.out");
  ggml_tensor **const tp[3] = {&taps.tp_first, &taps.tp_mid, &taps.tp_last};
  // Without tp layers the after-norm output goes straight into the tp norm below.
  y = layer_list(ctx, y, w.tp_layers, p, "enc.tp_encoders", tp);
  if (y == nullptr) return nullptr;
  y = sanm_layer_norm(ctx, y, w.tp_norm_w, w.tp_norm_b);
  if (y == nullptr) return nullptr;
  taps.tp_norm = tap(y, "enc.tp_norm.out");
  return y;
}

void dump_sanm_encoder_taps(const SanmEncoderTaps &t) {
  const struct {
    ggml_tensor *tensor;
    const char *stage;
  } points[] = {
      {t.first, "encoder.encoders0.0"},        {t.enc_first, "encoder.encoders.0"},
      {t.enc_mid, "encoder.encoders.mid"},     {t.enc_last, "encoder.encoders.last"},
      {t.after_norm, "encoder.after_norm"},    {t.tp_first, "encoder.tp_encoders.0"},
      {t.tp_mid, "encoder.tp_encoders.mid"},   {t.tp_last, "encoder.tp_encoders.last"},
      {t.tp_norm, "encoder.tp_norm"},
  };
  // The node name varies with the depth of the stack while the stage does not: layer 24 of 49 is
  // dumped under "encoder.encoders.mid".
  for (const auto &p : points)
    if (p.tensor != nullptr) dump_tensor(ggml_get_name(p.tensor), p.tensor, p.stage);
}

}  // namespace sonaro
