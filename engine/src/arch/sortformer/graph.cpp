// The diarizer's head as graphs: the post-LN transformer layer and the chain from the
// encoder output to the speaker probabilities; the relative-position table.

#include <algorithm>
#include <cmath>

#include "arch/sortformer/model.h"
#include "blocks/enc_dec.h"
#include "blocks/graph_ops.h"

namespace sonaro::sortformer {

namespace {

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
  ggml_tensor *y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w), b);
}

// Bytes of one block of queries' attention scores.
constexpr size_t kScoreBlockBytes = size_t{4} << 20;

int64_t whole_blocks(int64_t n) { return (n + 15) / 16 * 16; }

// `t` with zeros after its first axis' values up to `n` of them.
ggml_tensor *zero_extend(ggml_context *ctx, ggml_tensor *t, int64_t n) {
  return n == t->ne[0] ? t : ggml_pad(ctx, t, static_cast<int>(n - t->ne[0]), 0, 0, 0);
}

}  // namespace

int64_t query_block_rows(int64_t frames, int heads) {
  return std::max<int64_t>(
      16, static_cast<int64_t>(kScoreBlockBytes / (sizeof(float) * static_cast<size_t>(whole_blocks(frames) * heads))));
}

ggml_tensor *key_pad_mask(ggml_context *ctx, int frames, int heads) {
  const int64_t tp = whole_blocks(frames), rows = std::min<int64_t>(query_block_rows(frames, heads), frames);
  if (tp == frames) return nullptr;
  return ggml_concat(ctx, graph_detail::filled(ctx, 0.0f, frames, rows, 1, 1),
                     graph_detail::filled(ctx, -INFINITY, tp - frames, rows, 1, 1), 0);
}

ggml_tensor *build_transformer_block(ggml_context *ctx, const TransformerBlockWeights &w, ggml_tensor *x, int width,
                                     int heads, int frames, ggml_tensor *mask) {
  const int d = width / heads;
  // q and k each take half of the 1/sqrt(d) scaling.
  const float quarter = 1.0f / std::pow(static_cast<float>(d), 0.25f);
  auto head_major = [&](ggml_tensor *t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, d, heads, frames), 0, 2, 1, 3));  // [d, T, H]
  };
  // The products run on the CPU's blocked kernel, which takes inner lengths of whole
  // blocks of 16 (else it is one dot product per element): the heads' values and the
  // keys are extended with zeros, which add nothing to a sum, and the extra keys'
  // scores are masked out of the softmax, so their probabilities are exactly 0.
  const int64_t dp = whole_blocks(d), tp = whole_blocks(frames);
  ggml_tensor *q = zero_extend(ctx, ggml_scale(ctx, head_major(linear(ctx, x, w.q_w, w.q_b)), quarter), dp);
  ggml_tensor *k = ggml_scale(ctx, head_major(linear(ctx, x, w.k_w, w.k_b)), quarter);
  if (dp != d || tp != frames) k = ggml_pad(ctx, k, static_cast<int>(dp - d), static_cast<int>(tp - frames), 0, 0);
  ggml_tensor *v = ggml_reshape_3d(ctx, linear(ctx, x, w.v_w, w.v_b), d, heads, frames);
  ggml_tensor *vt = zero_extend(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)), tp);  // [T', d, H]
  // Queries a block at a time: the scores of all of them at once would be the
  // largest tensor of a chunk's graph (T x T per head).
  const int64_t block = query_block_rows(frames, heads);
  if (tp != frames && mask == nullptr) mask = key_pad_mask(ctx, frames, heads);
  ggml_tensor *context = nullptr;  // [d, T, H]
  for (int64_t q0 = 0; q0 < frames; q0 += block) {
    const int64_t n = std::min<int64_t>(block, frames - q0);
    ggml_tensor *qb = n == frames ? q : ggml_cont(ctx, ggml_view_3d(ctx, q, dp, n, heads, q->nb[1], q->nb[2], q0 * q->nb[1]));
    ggml_tensor *probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, qb), mask, 1.0f, 0.0f);  // [T' keys, n, H]
    ggml_tensor *part = ggml_mul_mat(ctx, vt, probs);                                         // [d, n, H]
    context = context == nullptr ? part : ggml_concat(ctx, context, part, 1);
  }
  context = ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3));  // [d, H, T]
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
  // One mask of the padded keys serves every layer.
  ggml_tensor *mask = key_pad_mask(ctx, frames, hp.tf_n_heads);
  for (const TransformerBlockWeights &b : d.head.blocks)
    x = build_transformer_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, frames, mask);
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
