// Stacked log-mel features, the encoder graph (conformer blocks with block attention,
// the intermediate character CTC head fed back into the encoder, the captured block
// outputs and the pooled BPE CTC head) and the collapse of the window ids into the
// first hypothesis.

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "arch/granite_speech_nar/model.h"
#include "blocks/graph_ops.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::granite_nar {

namespace {

// Upper bound on the nodes of one graph; it has to hold the encoder blocks, the CTC heads and the
// pooling together.
constexpr int kGraphNodes = 16384;
// Windows scored at once by the BPE head, which bounds the score tensor to 256 columns.
constexpr int64_t kArgmaxRun = 256;

// The block index an entry of layer_indices captures, or -1 outside the blocks.
int32_t capture_block(int32_t entry, int32_t n_layers) {
  // Positive entries count blocks from 1, negative ones from the end, and 0 means the first block
  // as 1 does. With 16 blocks, 4 gives block 3, -1 gives block 15 and 17 is outside.
  const int32_t b = entry > 0 ? entry - 1 : entry == 0 ? 0 : n_layers + entry;
  return b >= 0 && b < n_layers ? b : -1;
}

}  // namespace

int stack_features(const MelFrontend &frontend, int32_t num_mels, const float *samples, int64_t count, int n_threads,
                   std::vector<float> &out, int32_t &out_frames) {
  return granite_conformer::stack_frame_pairs(frontend, num_mels, samples, count, n_threads, out, out_frames, "granite_nar");
}

std::vector<int32_t> relative_position_rows(int32_t c, int32_t max_pos_emb) {
  return granite_conformer::relative_position_rows(c, max_pos_emb);
}

std::vector<float> block_key_mask(int32_t c, int32_t L) { return granite_conformer::block_key_mask(c, L); }

// Turns one id per window into token ids by CTC rules: blanks go, runs of one id merge. Returns
// false with an empty list when ids and masses differ in length.
bool collapse_bpe_windows(const std::vector<int32_t> &ids, const std::vector<float> &masses, int32_t blank,
                          std::vector<int32_t> &out) {
  out.clear();
  if (ids.size() != masses.size()) return false;
  int32_t prev = -1;
  for (size_t k = 0; k < ids.size(); ++k) {
    // A window with practically no speech mass has a pooled vector near zero, so its id means
    // nothing and it counts as a blank. Setting prev to blank lets the same token be emitted again
    // after the gap.
    if (masses[k] <= 1e-9f) {
      prev = blank;
      continue;
    }
    const int32_t id = ids[k];
    // With the blank at class 0 the tokens start at class 1, so the id is shifted down: ids 7 7 0
    // 7 give tokens 6 6. The comparison with prev uses the unshifted ids.
    if (id != prev && id != blank) out.push_back(blank == 0 ? id - 1 : id);
    prev = id;
  }
  return true;
}

// Runs the blocks, feeds the middle CTC prediction back into them, pools the last block's output
// for the BPE head and joins the captured outputs for the projector. A null graph in the result
// means failure, whatever the other fields hold. Without a BPE head, window_mass stays unset and
// bpe_ids empty.
EncoderGraph build_encoder_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp, int32_t T,
                                 bool) {
  EncoderGraph eg;
  const int32_t c = hp.context_size, n_layers = hp.enc_n_layers;
  // At least two layers are needed so that mid is 1 or more; with a single one no block would
  // satisfy i + 1 == mid and the character head would never be built.
  if (ctx == nullptr || T < 1 || c < 1 || n_layers < 2 || static_cast<int32_t>(w.enc_blocks.size()) != n_layers) {
    engine_log(3, "granite_nar encoder: invalid (T=%d, context=%d, %d blocks)", T, c, n_layers);
    return eg;
  }
  const int32_t mid = n_layers / 2;
  const int64_t D = hp.enc_hidden;

  eg.inputs = granite_conformer::utterance_inputs(ctx, hp.enc_input_dim, D, c, T);

  auto dump = [&](ggml_tensor *t, const std::string &name) {
    if (t == nullptr) return;
    ggml_set_name(t, name.c_str());
    dump_mark_output(t);
    // A tensor can be offered twice: with two layers, block 1 is both the last block and the mid
    // block. It is then listed once.
    if (std::find(eg.dumps.begin(), eg.dumps.end(), t) == eg.dumps.end()) eg.dumps.push_back(t);
  };
  using graph_detail::linear;
  ggml_tensor *x = linear(ctx, eg.inputs.mel_in, w.input_linear_w, w.input_linear_b);
  dump(x, "enc.input_linear.out");

  std::vector<int32_t> captures;
  for (int32_t e : hp.layer_indices) captures.push_back(capture_block(e, n_layers));
  std::vector<ggml_tensor *> taken(captures.size(), nullptr);

  for (int32_t i = 0; i < n_layers; ++i) {
    granite_conformer::BlockStages st;
    x = granite_conformer::build_utterance_block(ctx, x, w.enc_blocks[static_cast<size_t>(i)], eg.inputs,
                                                 hp.enc_n_heads, hp.enc_head_dim, &st);
    if (x == nullptr) return eg;
    if (i == 0) {
      dump(st.post_ff1, "enc.block.0.post_ff1");
      dump(st.post_attn, "enc.block.0.post_attn");
      dump(st.post_conv, "enc.block.0.post_conv");
      dump(st.post_ff2, "enc.block.0.post_ff2");
    }
    if (i == 0 || i == mid - 1 || i == n_layers - 1) dump(x, "enc.block." + std::to_string(i) + ".out");
    if (i + 1 == mid) {
      eg.ctc_logits = linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b);
      ggml_set_output(eg.ctc_logits);
      dump(eg.ctc_logits, "enc.ctc_logits");
      // The character distribution of each frame, projected back to the encoder width, is added to
      // the hidden state, so the later blocks can build on this first guess.
      ggml_tensor *p = ggml_soft_max(ctx, eg.ctc_logits);
      // Picks row 0 of each frame's column, the probability of the blank class, by stepping over
      // whole columns.
      eg.blank_probs = ggml_view_2d(ctx, p, 1, T, p->nb[1], 0);
      ggml_set_name(eg.blank_probs, "enc.mid_blank_probs");
      ggml_set_output(eg.blank_probs);
      x = ggml_add(ctx, x, linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
    }
    // Runs after the feedback was added, so a capture of block mid - 1 includes it, whereas the
    // dump of that block above does not. Several entries may name the same block.
    for (size_t k = 0; k < captures.size(); ++k)
      if (captures[k] == i) taken[k] = x;
    if (i == mid) dump(x, "enc.block." + std::to_string(i) + ".out");
  }

  const int32_t win = hp.bpe_pool_window;
  if (w.ctc_bpe_w != nullptr && eg.blank_probs != nullptr && win > 0) {
    // Rounds up to whole windows: 10 frames with a window of 4 make 3 windows and 2 frames of
    // padding.
    const int64_t nw = (static_cast<int64_t>(T) + win - 1) / win, pad = nw * win - T;
    // Each frame's weight is 1 minus its blank probability, so frames with speech dominate their
    // window. The strided view is packed first.
    ggml_tensor *m = ggml_scale_bias(ctx, ggml_cont(ctx, eg.blank_probs), -1.0f, 1.0f);  // [1, T]
    ggml_tensor *xs = x;
    if (pad > 0) {
      // Padding is zero in the weights too, so the added frames do not dilute the last window.
      m = ggml_pad(ctx, m, 0, static_cast<int>(pad), 0, 0);
      xs = ggml_pad(ctx, xs, 0, static_cast<int>(pad), 0, 0);
    }
    ggml_tensor *mw = ggml_reshape_2d(ctx, m, win, nw);
    eg.window_mass = ggml_reshape_2d(ctx, ggml_sum_rows(ctx, mw), 1, nw);
    ggml_set_name(eg.window_mass, "enc.bpe_window_mass");
    ggml_set_output(eg.window_mass);
    // Divides by the window's mass so that its weights add up to 1: 0.6 and 0.2 become 0.75 and
    // 0.25. The lower clamp avoids dividing by zero in an all-blank window, and it is the same
    // 1e-9 at which collapse_bpe_windows treats a window as blank.
    ggml_tensor *weights = ggml_div(ctx, mw, ggml_clamp(ctx, eg.window_mass, 1e-9f, FLT_MAX));  // [w, nw]
    ggml_tensor *xw = ggml_reshape_3d(ctx, xs, D, win, nw);
    ggml_tensor *weighted = ggml_mul(ctx, xw, ggml_reshape_3d(ctx, weights, 1, win, nw));
    // ggml_sum_rows adds along the first dimension, so the window axis is moved there before
    // summing; one vector of width D per window remains.
    ggml_tensor *pooled = ggml_sum_rows(ctx, ggml_cont(ctx, ggml_permute(ctx, weighted, 1, 0, 2, 3)));  // [1, D, nw]
    pooled = ggml_reshape_2d(ctx, pooled, D, nw);
    ggml_set_name(pooled, "enc.bpe_pooled");
    for (int64_t first = 0; first < nw; first += kArgmaxRun) {
      const int64_t n = std::min(kArgmaxRun, nw - first);
      ggml_tensor *cols = ggml_view_2d(ctx, pooled, D, n, pooled->nb[1], static_cast<size_t>(first) * pooled->nb[1]);
      ggml_tensor *ids = ggml_argmax(ctx, linear(ctx, cols, w.ctc_bpe_w, w.ctc_bpe_b));
      ggml_set_output(ids);
      eg.bpe_ids.push_back(ids);
    }
    eg.n_windows = static_cast<int32_t>(nw);
  }

  for (size_t k = 0; k < taken.size(); ++k)
    if (taken[k] == nullptr) {
      engine_log(3, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[k]);
      return eg;
    }
  ggml_tensor *cat = taken[0];
  // Joined along the feature axis in the order of layer_indices, giving captures x D values per
  // frame. The order matters, because the projector's weights expect each layer at a fixed place.
  for (size_t k = 1; k < taken.size(); ++k) cat = ggml_concat(ctx, cat, taken[k], 0);
  ggml_set_name(cat, "enc.cat_out");
  ggml_set_output(cat);
  eg.cat_out = cat;
  eg.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (eg.graph == nullptr) {
    engine_log(3, "granite_nar encoder: ggml_new_graph_custom failed");
    return eg;
  }
  // Each output is added on its own: cat_out does not depend on the window masses or the BPE ids,
  // so expanding it alone would leave those out of the graph.
  for (ggml_tensor *t : {eg.cat_out, eg.ctc_logits, eg.blank_probs, eg.window_mass})
    if (t != nullptr) ggml_build_forward_expand(eg.graph, t);
  for (ggml_tensor *t : eg.bpe_ids) ggml_build_forward_expand(eg.graph, t);
  for (ggml_tensor *t : eg.dumps) ggml_build_forward_expand(eg.graph, t);
  return eg;
}

}  // namespace sonaro::granite_nar
