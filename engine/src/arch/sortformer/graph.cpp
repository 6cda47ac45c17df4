// The diarizer's head as graphs: the post-LN transformer layer and the chain from the
// encoder output to the speaker probabilities; the relative-position table.

#include <cmath>

#include "arch/sortformer/model.h"
#include "blocks/enc_dec.h"

namespace sonaro::sortformer {

namespace {

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
  ggml_tensor *y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w), b);
}

}  // namespace

ggml_tensor *build_transformer_block(ggml_context *ctx, const TransformerBlockWeights &w, ggml_tensor *x, int width,
                                     int heads, int frames) {
  const int d = width / heads;
  // q and k each take half of the 1/sqrt(d) scaling.
  const float quarter = 1.0f / std::pow(static_cast<float>(d), 0.25f);
  auto head_major = [&](ggml_tensor *t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, d, heads, frames), 0, 2, 1, 3));  // [d, T, H]
  };
  ggml_tensor *q = ggml_scale(ctx, head_major(linear(ctx, x, w.q_w, w.q_b)), quarter);
  ggml_tensor *k = ggml_scale(ctx, head_major(linear(ctx, x, w.k_w, w.k_b)), quarter);
  ggml_tensor *v = ggml_reshape_3d(ctx, linear(ctx, x, w.v_w, w.v_b), d, heads, frames);
  ggml_tensor *scores = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));          // [T keys, T queries, H]
  ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));         // [T, d, H]
  ggml_tensor *context = ggml_mul_mat(ctx, vt, scores);                      // [d, T, H]
  context = ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3));          // [d, H, T]
  context = ggml_reshape_2d(ctx, context, width, frames);
  ggml_tensor *h = layer_norm(ctx, ggml_add(ctx, linear(ctx, context, w.out_w, w.out_b), x), w.norm1_w, w.norm1_b);
  ggml_tensor *ff = linear(ctx, ggml_relu(ctx, linear(ctx, h, w.ff_in_w, w.ff_in_b)), w.ff_out_w, w.ff_out_b);
  return layer_norm(ctx, ggml_add(ctx, ff, h), w.norm2_w, w.norm2_b);
}

HeadOutputs build_speaker_head(ggml_context *ctx, const DiarizerRecord &d, ggml_tensor *encoder_out) {
  HeadOutputs o;
  const SortformerHParams &hp = d.hp;
  const int frames = static_cast<int>(encoder_out->ne[1]);
  ggml_tensor *x = ggml_reshape_2d(ctx, ggml_cont(ctx, encoder_out), hp.d_model, frames);
  x = linear(ctx, x, d.head.proj_w, d.head.proj_b);
  o.proj = x;
  ggml_set_name(o.proj, "enc.encoder_proj.out");
  for (const TransformerBlockWeights &b : d.head.blocks)
    x = build_transformer_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, frames);
  o.transformer = x;
  ggml_set_name(o.transformer, "enc.transformer.out");
  x = ggml_relu(ctx, linear(ctx, ggml_relu(ctx, x), d.head.fc1_w, d.head.fc1_b));
  o.probs = ggml_sigmoid(ctx, linear(ctx, x, d.head.single_w, d.head.single_b));
  ggml_set_name(o.probs, "diar.probs");
  return o;
}

void rel_pos_table(std::vector<float> &table, std::vector<float> &inv_freq, int32_t positions, int32_t width) {
  enc_dec::fill_position_rows(width, (positions - 1) / 2, positions, table, inv_freq);
}

}  // namespace sonaro::sortformer
