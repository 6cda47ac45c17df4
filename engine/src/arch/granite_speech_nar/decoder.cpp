// The one-pass decoder: the hypothesis spread over text slots, the language model over
// the audio tokens and the slots in both directions at once, and the collapse of the
// slot predictions.

#include <algorithm>

#include "arch/granite_speech_nar/model.h"
#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::granite_nar {

namespace {

// Upper bound on the nodes of one graph; ggml cannot grow a graph after creating it.
constexpr int kGraphNodes = 16384;
// Slots scored at once when only the ids are wanted. Each piece needs vocabulary x 256 scores,
// where a single product would need them for all slots together.
constexpr int64_t kArgmaxRun = 256;

// Makes a named graph input, which the caller fills before computing. An ne1 of 0 asks for a
// one-dimensional tensor, as the id and position lists need.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, const char *name) {
  ggml_tensor *t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

// Puts each hypothesis token between two fillers, so that the model has a free slot on either side
// for an insertion. Token i lands in slot 2i + 1, and there are at least 8 slots: three tokens
// need 7 and get one more filler at the end, five tokens get 11. An empty hypothesis gives 8
// fillers.
void build_text_slots(const std::vector<int32_t> &hypothesis, int32_t filler, std::vector<int32_t> &out) {
  const size_t k = hypothesis.size();
  out.assign(std::max<size_t>(8, 2 * k + 1), filler);
  for (size_t i = 0; i < k; ++i) out[2 * i + 1] = hypothesis[i];
}

// Drops blanks and merges runs of the same id. prev also takes the blank, so a blank between two
// equal ids keeps both: with blank 0, the ids 5 5 0 5 7 become 5 5 7.
void collapse_ctc(const std::vector<int32_t> &ids, int32_t blank, std::vector<int32_t> &out) {
  out.clear();
  int32_t prev = -1;
  for (int32_t id : ids) {
    if (id != blank && id != prev) out.push_back(id);
    prev = id;
  }
}

// The counterpart on the CPU to the graph's argmax branch, for logits laid out as one row of vocab
// scores per slot. On a tie the lowest id wins, and the filler plays the part of the blank in the
// collapse.
void argmax_collapse(const float *logits, int32_t vocab, int32_t n_slots, int32_t filler, std::vector<int32_t> &out) {
  std::vector<int32_t> ids(static_cast<size_t>(std::max(n_slots, 0)), 0);
  if (logits != nullptr && vocab >= 2)
    for (int32_t s = 0; s < n_slots; ++s) {
      const float *row = logits + static_cast<int64_t>(s) * vocab;
      int32_t best = 0;
      for (int32_t k = 1; k < vocab; ++k)
        if (row[k] > row[best]) best = k;
      ids[static_cast<size_t>(s)] = best;
    }
  collapse_ctc(ids, filler, out);
}

// Lays out the audio columns first and the text slots after them, runs the decoder blocks over
// both and scores the text slots alone. The graph field is set at the very end, so a null graph
// marks a failure even when other fields are filled.
DecoderGraph build_decoder_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                 int32_t n_audio, int32_t n_text, bool flash, bool logits_mode) {
  DecoderGraph dg;
  dg.n_audio = n_audio;
  dg.n_text = n_text;
  dg.n = n_audio + n_text;
  if (ctx == nullptr || n_text <= 0 || n_audio <= 0) {
    engine_log(3, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return dg;
  }
  const int64_t DH = hp.dec_hidden;
  dg.audio_in = input(ctx, GGML_TYPE_F32, DH, n_audio, "dec.audio_in");
  dg.text_ids = input(ctx, GGML_TYPE_I32, n_text, 0, "dec.text_ids");
  dg.positions = input(ctx, GGML_TYPE_I32, dg.n, 0, "dec.positions");
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (graph == nullptr) {
    engine_log(3, "granite_nar decoder: ggml_new_graph_custom failed");
    return dg;
  }
  ggml_tensor *text = ggml_get_rows(ctx, w.token_embd, dg.text_ids);
  // ggml_concat needs both operands in the same type, and audio_in is F32.
  if (text->type != GGML_TYPE_F32) text = ggml_cast(ctx, text, GGML_TYPE_F32);
  ggml_tensor *x = ggml_concat(ctx, dg.audio_in, text, 1);
  ggml_set_name(x, "dec.flat_embeds");
  dump_mark_output(x);
  dg.flat_embeds = x;
  // The multiplier reaches audio and text alike, since both are already joined here; flat_embeds
  // holds the values before it.
  x = ggml_scale(ctx, x, hp.embedding_multiplier);

  causal_lm::LayerParams p;
  p.n_head = hp.dec_n_heads;
  p.n_head_kv = hp.dec_n_kv_heads;
  p.head_dim = hp.dec_head_dim;
  p.n_ctx_orig = hp.max_position_embeddings;
  p.rms_norm_eps = hp.rms_norm_eps;
  p.rope_theta = hp.rope_theta;
  p.attn_scale = hp.attention_multiplier;
  p.residual_scale = hp.residual_multiplier;
  for (const DecoderBlockWeights &b : w.dec_blocks) {
    causal_lm::LayerWeights lw;
    lw.attn_norm = b.norm_attn;
    lw.ffn_norm = b.norm_ffn;
    lw.wq = b.q;
    lw.wk = b.k;
    lw.wv = b.v;
    lw.wo = b.o;
    lw.gate_up = b.gate_up;
    lw.down = b.down;
    x = causal_lm::block_full(ctx, x, lw, p, dg.positions, flash);
    if (x == nullptr) return dg;
  }
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  // Skips the first n_audio columns, which served as context and have no prediction to read.
  // ggml_cont makes the remaining n_text columns a compact tensor of their own.
  ggml_tensor *slots = ggml_cont(ctx, ggml_view_2d(ctx, x, DH, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]));
  if (logits_mode) {
    ggml_tensor *logits = graph_detail::matmul(ctx, w.token_embd, slots);
    // The token embedding doubles as the output matrix, and the scores are divided by
    // logits_scaling. The other branch leaves this out, because a positive factor does not change
    // which score is highest.
    if (hp.logits_scaling != 1.0f && hp.logits_scaling > 0.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
    ggml_set_name(logits, "dec.text_logits");
    ggml_set_output(logits);
    dump_mark_output(logits);
    dg.logits = logits;
    ggml_build_forward_expand(graph, logits);
  } else {
    // With 600 slots the pieces cover 256, 256 and 88. The ids of one piece follow those of the
    // piece before, so the tensors in dg.argmax must be read in order.
    for (int64_t first = 0; first < n_text; first += kArgmaxRun) {
      const int64_t n = std::min<int64_t>(kArgmaxRun, n_text - first);
      ggml_tensor *cols = ggml_view_2d(ctx, slots, DH, n, slots->nb[1], static_cast<size_t>(first) * slots->nb[1]);
      ggml_tensor *ids = ggml_argmax(ctx, graph_detail::matmul(ctx, w.token_embd, cols));
      ggml_set_output(ids);
      dg.argmax.push_back(ids);
      ggml_build_forward_expand(graph, ids);
    }
  }
  ggml_build_forward_expand(graph, dg.flat_embeds);
  dg.graph = graph;
  return dg;
}

}  // namespace sonaro::granite_nar
