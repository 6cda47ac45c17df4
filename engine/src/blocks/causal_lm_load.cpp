/*
 * Looks up a decoder's tensors by name in a ggml context, checks their shapes and types, and hands
 * them on in the form the graph builders take. There are two routes. One binds
 * DecoderLayerTensors, fuses gate and up with pack_decoder_gate_up, then converts each layer with
 * as_layer_weights; converting before fusing would copy a null gate_up. The other,
 * bind_layer_weights, converts at once and returns entries whose slots let a later pack_gate_up
 * fill the converted layers directly.
 */
#include "blocks/causal_lm_load.h"

#include <cstdio>
#include <string>

#include "blocks/enc_dec_load.h"

namespace sonaro::causal_lm {

using enc_dec::load_fail;

int bind_token_embedding(ggml_context *ctx, const DecoderShape &s, ggml_tensor *&out, const char *owner) {
  out = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (out == nullptr) return load_fail("%s: missing tensor \"dec.token_embd.weight\"", owner);
  if (out->ne[0] != s.hidden)
    return load_fail("%s: dec.token_embd.weight ne[0]=%lld, expected %lld", owner, (long long)out->ne[0],
                     (long long)s.hidden);
  if (out->ne[1] != s.vocab)
    return load_fail("%s: dec.token_embd.weight ne[1]=%lld, expected %lld", owner, (long long)out->ne[1],
                     (long long)s.vocab);
  bool matrix_type = false;
  for (ggml_type t : enc_dec::kMatrixTypes) matrix_type = matrix_type || out->type == t;
  // The two width checks above look only at ne[0] and ne[1], so a tensor with further dimensions
  // would pass them; ne[2] and ne[3] must be 1 as well.
  if (!matrix_type || out->ne[2] != 1 || out->ne[3] != 1)
    return load_fail("%s: dec.token_embd.weight must be a 2-D matrix of a weight type (got %s)", owner,
                     ggml_type_name(out->type));
  return 0;
}

int bind_decoder_layers(ggml_context *ctx, const char *layer_format, const DecoderShape &s,
                        std::vector<DecoderLayerTensors> &layers, const char *owner, bool type_numbers,
                        const char *layer_word) {
  enc_dec::TensorBinder bind{ctx, owner};
  const std::vector<ggml_type> &F32 = enc_dec::kF32Types, &M = enc_dec::kMatrixTypes;
  // Projection widths follow heads x head size, not hidden: 16 heads of 64 with 4 KV heads give QW
  // = 1024 and KW = 256, whatever H is.
  const int64_t H = s.hidden, QW = s.n_heads * s.head_dim, KW = s.n_kv_heads * s.head_dim, I = s.intermediate;
  // Comes before the assign, so a refused layer count never sizes the vector.
  if (!enc_dec::layers_backed(ctx, s.n_layers, owner)) return SONARO_ERR_GGUF_LOAD;
  layers.assign(static_cast<size_t>(s.n_layers), {});
  char prefix[64];
  for (int32_t i = 0; i < s.n_layers && bind.ok; ++i) {
    DecoderLayerTensors &l = layers[static_cast<size_t>(i)];
    std::snprintf(prefix, sizeof prefix, layer_format, i);
    auto n = [&](const char *suffix) { return std::string(prefix) + "." + suffix; };
    bind(l.norm_attn, n("norm_attn.weight"), F32, {H});
    bind(l.norm_ffn, n("norm_ffn.weight"), F32, {H});
    bind(l.q, n("attn.q.weight"), M, {H, QW});
    bind(l.k, n("attn.k.weight"), M, {H, KW});
    bind(l.v, n("attn.v.weight"), M, {H, KW});
    bind(l.o, n("attn.o.weight"), M, {QW, H});
    // Without these norms both pointers stay null, which LayerWeights accepts as optional.
    if (s.qk_norm) {
      bind(l.q_norm, n("attn.q_norm.weight"), F32, {s.head_dim});
      bind(l.k_norm, n("attn.k_norm.weight"), F32, {s.head_dim});
    }
    bind(l.gate, n("ffn.gate.weight"), M, {H, I});
    bind(l.up, n("ffn.up.weight"), M, {H, I});
    bind(l.down, n("ffn.down.weight"), M, {I, H});
    // bind.ok is tested first, since the types may be read only once both tensors are bound. The
    // two must match because they end up in one tensor, which has a single type.
    if (bind.ok && l.gate->type != l.up->type) {
      if (!type_numbers) return load_fail("%s: ffn gate/up dtype mismatch at %s %d", owner, layer_word, i);
      return load_fail("%s: ffn gate/up dtype mismatch at %s %d (%d vs %d)", owner, layer_word, i, (int)l.gate->type,
                       (int)l.up->type);
    }
  }
  return bind.ok ? 0 : 4;
}

int bind_layer_weights(ggml_context *ctx, const char *layer_format, const DecoderShape &s,
                       std::vector<LayerWeights> &layers, std::vector<GateUpEntry> &gate_up, const char *owner,
                       bool type_numbers) {
  std::vector<DecoderLayerTensors> bound;
  layers.clear();
  gate_up.clear();
  if (int st = bind_decoder_layers(ctx, layer_format, s, bound, owner, type_numbers)) return st;
  layers.reserve(bound.size());
  for (const DecoderLayerTensors &l : bound) layers.push_back(as_layer_weights(l));
  // A second loop, because each slot is the address of an element of layers: all elements must be
  // in place before any address is taken.
  for (size_t i = 0; i < bound.size(); ++i) gate_up.push_back({bound[i].gate, bound[i].up, &layers[i].gate_up});
  return 0;
}

int pack_decoder_gate_up(ggml_backend_t backend, const DecoderShape &s, std::vector<DecoderLayerTensors> &layers,
                         GateUpStorage &storage, const char *owner) {
  std::vector<GateUpEntry> entries;
  // Iterates by reference so that the slots point into the caller's layers, not into copies.
  for (DecoderLayerTensors &l : layers) entries.push_back({l.gate, l.up, &l.gate_up});
  const int st = pack_gate_up(backend, static_cast<int>(s.hidden), static_cast<int>(s.intermediate), entries, storage,
                              owner);
  if (st != 0) storage.release();
  return st;
}

void append_product_weights(const DecoderLayerTensors &l, std::vector<ggml_tensor *> &out) {
  // The fused gate_up and the norms are left out; null tensors are skipped, so a partly bound
  // layer is accepted.
  for (ggml_tensor *t : {l.q, l.k, l.v, l.o, l.gate, l.up, l.down})
    if (t != nullptr) out.push_back(t);
}

LayerWeights as_layer_weights(const DecoderLayerTensors &l) {
  LayerWeights w;
  w.attn_norm = l.norm_attn;
  w.ffn_norm = l.norm_ffn;
  w.wq = l.q;
  w.wk = l.k;
  w.wv = l.v;
  w.wo = l.o;
  w.q_norm = l.q_norm;
  w.k_norm = l.k_norm;
  // Null unless the layer was fused beforehand; the separate gate and up are not carried over, and
  // ffn_in_scale keeps its null default.
  w.gate_up = l.gate_up;
  w.down = l.down;
  return w;
}

}  // namespace sonaro::causal_lm
