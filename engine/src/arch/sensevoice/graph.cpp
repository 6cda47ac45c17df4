/*
 * Builds the ggml graph that turns a batch of feature frames into CTC logits and log
 * probabilities. Looked-up prefix rows are placed before the frames, the sequence is scaled,
 * positions are added, and the SAN-M encoder and a linear head follow. The builder creates input
 * tensors without values, so the caller must fill them through the returned struct once the graph
 * is allocated. After the compute, dump_encoder_points writes out the intermediate tensors that
 * the struct kept.
 */
#include "arch/sensevoice/graph.h"

#include <cmath>

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::sensevoice {

namespace {

ggml_tensor *point(ggml_tensor *t, const char *name) {
  name_tensor(t, name);
  dump_mark_output(t);
  return t;
}

ggml_tensor *input(ggml_tensor *t, const char *name) {
  name_tensor(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

// On failure the returned struct has a null graph, which is what the caller has to test.
EncoderGraph build_encoder_graph(ggml_context *ctx, const SenseVoiceWeights &w, const SenseVoiceHParams &hp, int32_t T,
                                 int32_t B, bool masked, bool flash) {
  EncoderGraph g;
  // The upper bound on T keeps T plus the prefix within 32 bits.
  if (ctx == nullptr || T <= 0 || B <= 0 || T > INT32_MAX - kPrefixPositions) {
    engine_log(3, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)", static_cast<void *>(ctx), T,
               B);
    return g;
  }
  // The embedding width must equal d_input because its rows are concatenated with the feature
  // frames along the time axis.
  if (w.embed == nullptr || w.ctc_w == nullptr || w.ctc_b == nullptr || w.embed->ne[0] != hp.d_input) {
    engine_log(3, "sensevoice encoder: weights are not bound");
    return g;
  }
  const int64_t P = static_cast<int64_t>(T) + kPrefixPositions;
  g.features = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.d_input, T, B), "frontend.in");
  point(g.features, "frontend.fbank.lfr.cmvn.out");
  SanmAttentionParams p;
  p.n_head = hp.n_heads;
  p.d_model = hp.d_model;
  p.fsmn_kernel = hp.kernel_size;
  p.flash = flash;
  // A single utterance has no padding to hide, so the masks exist only for a masked batch. Both
  // hold one value per position and utterance, in shapes that broadcast over the other dimensions.
  if (B != 1 && masked) {
    g.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, P, 1, 1, B), "batch.attn_pad_mask");
    g.conv_pad_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, P, B), "batch.conv_pad_mask");
    p.attn_bias = g.attn_pad_mask;
    p.fsmn_mask = g.conv_pad_mask;
    p.flash = false;
  }
  // Records the attention path really used, since masking overrides the caller's flash request.
  g.flash = p.flash;
  g.lid_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
  // Two indices here and one each in the other two inputs make four prefix rows, so 100 frames
  // become 104 positions.
  g.event_emo_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
  g.textnorm_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
  g.pe = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, P), "pe.in");

  g.lid_emb = point(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
  g.event_emo_emb = point(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
  g.textnorm_emb = point(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
  ggml_tensor *x;
  if (B == 1) {
    ggml_tensor *tail = ggml_concat(ctx, g.textnorm_emb, g.features, 1);
    x = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), tail, 1);
  } else {
    ggml_tensor *rows = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
    // Concatenation needs equal batch sizes, so the one set of prefix rows is repeated B times.
    // Every utterance in a batch therefore shares the same prefix ids, in the same order as in the
    // single case.
    rows = ggml_repeat(ctx, ggml_reshape_3d(ctx, rows, hp.d_input, kPrefixPositions, 1),
                       ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.d_input, kPrefixPositions, B));
    x = ggml_concat(ctx, rows, g.features, 1);
  }
  g.with_prefix = point(x, "enc.input.with_prefix");
  // Scaling comes before the positions are added, so they keep their own magnitude. A d_model of
  // 512 would give a factor of about 22.6.
  x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  g.embed_out = point(ggml_add(ctx, x, g.pe), "enc.embed.out");
  ggml_tensor *y = build_sanm_encoder(ctx, g.embed_out, w.encoder, p, g.encoder);
  // Returns a fresh struct so that no tensors of a half-built graph reach the caller.
  if (y == nullptr) return EncoderGraph{};
  y = ggml_add(ctx, ggml_mul_mat(ctx, w.ctc_w, y), w.ctc_b);
  g.logits = point(y, "ctc.logits.raw");
  g.log_probs = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, y)), "ctc.log_probs");
  // Marked as an output so the allocator does not reuse its memory before it is read.
  ggml_set_output(g.log_probs);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    engine_log(3, "sensevoice encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Expanding from the last tensor pulls in everything it depends on, the raw logits included.
  ggml_build_forward_expand(g.graph, g.log_probs);
  return g;
}

// Must run after the compute, while the tensors still hold their values. Null entries are skipped,
// so a partly filled struct is accepted for the points listed here.
void dump_encoder_points(const EncoderGraph &g) {
  const struct {
    ggml_tensor *t;
    const char *name, *stage;
  } head[] = {
      {g.features, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
      {g.lid_emb, "enc.prefix.lid_emb", "encoder.prefix.lid"},
      {g.event_emo_emb, "enc.prefix.event_emo_emb", "encoder.prefix.event_emo"},
      {g.textnorm_emb, "enc.prefix.textnorm_emb", "encoder.prefix.textnorm"},
      {g.with_prefix, "enc.input.with_prefix", "encoder.input.with_prefix"},
      {g.embed_out, "enc.embed.out", "encoder.embed.pos_added"},
  };
  for (const auto &p : head)
    if (p.t != nullptr) dump_tensor(p.name, p.t, p.stage);
  dump_sanm_encoder_taps(g.encoder);
  if (g.logits != nullptr) dump_tensor("ctc.logits.raw", g.logits, "ctc.logits.raw");
  if (g.log_probs != nullptr) dump_tensor("ctc.log_probs", g.log_probs, "ctc.log_probs");
}

}  // namespace sonaro::sensevoice
