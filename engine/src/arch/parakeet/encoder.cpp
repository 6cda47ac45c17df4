/*
 * Builds the encoder's compute graph and fills its inputs. build_encoder_graph chains subsampling,
 * optional speaker kernels, the conformer layers and an optional prompt projection, and returns an
 * EncoderGraph holding the tensors that callers set or read. choose_geometry decides how attention
 * is laid out, and that choice fixes the shapes of the mask and position inputs, so the upload
 * functions must follow the geometry stored in the graph. Graph building only describes the work:
 * the uploads come after the scheduler has allocated the graph and before it is computed.
 */
#include "arch/parakeet/encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "blocks/enc_dec.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::parakeet {

namespace {

// Added to an attention score, it takes the key out of the soft-max altogether.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

ggml_tensor *input(ggml_context *ctx, const char *name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                   int64_t ne3 = 1) {
  ggml_tensor *t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor *named(ggml_tensor *t, const char *name) {
  ggml_set_name(t, name);
  return t;
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
  ggml_tensor *y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

struct BlockTaps {
  EncoderGraph *g;
};

// Matches the stage names that build_layer reports for layer 0 and keeps those tensors in
// g->block0, in the order of kNames. Other stage names are ignored.
void tap_block0(void *user, const char *stage, ggml_tensor *t) {
  auto *g = static_cast<EncoderGraph *>(user);
  static const char *const kStages[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
  static const char *const kNames[] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                       "enc.block.0.out"};
  for (int i = 0; i < 5; ++i)
    if (std::string(stage) == kStages[i]) {
      g->block0[i] = named(t, kNames[i]);
      dump_mark_output(t);
    }
}

}  // namespace

// x + W3 relu(W0 (x * mask) + b0) + b3 for every kernel of layer 0, and the
// background kernels on the background mask (on a zero input without masks).
ggml_tensor *inject_speaker_kernels(ggml_context *ctx, ggml_tensor *x, const ParakeetWeights &w, ggml_tensor *spk,
                                    ggml_tensor *bg) {
  for (const SpeakerKernelWeights &k : w.spk_kernels) {
    if (k.layer != 0) continue;
    // The speaker mask has one value per frame, which is broadcast over the feature width.
    ggml_tensor *in = spk != nullptr ? ggml_mul(ctx, x, spk) : x;
    ggml_tensor *y = linear(ctx, ggml_relu(ctx, linear(ctx, in, k.w0, k.b0)), k.w3, k.b3);
    ggml_tensor *sum = ggml_add(ctx, x, y);
    if (k.has_bg) {
      if (bg != nullptr) {
        // The background kernel reads the features the speaker kernel has just changed.
        ggml_tensor *v = linear(ctx, ggml_relu(ctx, linear(ctx, ggml_mul(ctx, sum, bg), k.bg_w0, k.bg_b0)), k.bg_w3,
                                k.bg_b3);
        sum = ggml_add(ctx, sum, v);
      } else if (spk == nullptr) {
        // The background term of a zero input: the same for every frame.
        ggml_tensor *v = linear(ctx, ggml_relu(ctx, ggml_reshape_2d(ctx, k.bg_b0, k.bg_b0->ne[0], 1)), k.bg_w3, k.bg_b3);
        sum = ggml_add(ctx, sum, v);
      }
    }
    // A further kernel of layer 0 reads the features as changed by this one, so the order of the
    // kernels matters.
    x = sum;
  }
  return x;
}

// Picks the cheapest layout that still covers the context. Overlapping blocks keep the mask linear
// in T, a square mask serves short chunked input, and the banded or full kinds need no window
// mask. `positions` is the number of relative-position rows and `first_position` the offset of the
// first of them.
AttentionGeometry choose_geometry(const ParakeetHParams &hp, int64_t T, bool window_descriptor) {
  AttentionGeometry a;
  const int32_t left = hp.att_context_left, right = hp.att_context_right;
  const bool known = left >= 0 && right >= 0;
  // Any frame may meet any other, so offsets run from T - 1 down to -(T - 1): 100 frames need 199
  // rows starting at 99.
  auto full = [&](AttentionGeometry::Kind kind) {
    a.kind = kind;
    a.positions = static_cast<int32_t>(2 * T - 1);
    a.first_position = static_cast<int32_t>(T - 1);
    a.left = a.right = -1;
    return a;
  };
  if (hp.att_context_style == kStyleChunkedLimited && known) {
    // The left context is rounded down to whole chunks. Left 70 and right 13 give chunks of 14, 70
    // frames to the left and a window of 84; blocks are then used from 12 * 84 + 1 = 1009 frames
    // on.
    const int32_t cs = right + 1, l = left / cs * cs, w = cs + l;
    if (T > 12ll * w) {
      a.kind = AttentionGeometry::kBlocked;
      a.chunked = true;
      a.chunk = cs;
      a.chunk_left = l;
      a.window = w;
      a.positions = w + cs - 1;
      a.first_position = cs + l - 1;
      return a;
    }
    return full(AttentionGeometry::kSquareChunks);
  }
  // A buffered stream's window carries its own chunks (the caller fills the mask).
  if (hp.att_context_style == kStyleChunkedLimitedRc && window_descriptor)
    return full(AttentionGeometry::kSquareChunks);
  if (!known) return full(AttentionGeometry::kFull);
  // When both sides reach over the whole sequence the limits exclude nothing, so plain full
  // attention gives the same result.
  if (std::min(left, right) >= T - 1) {
    full(AttentionGeometry::kFull);
    a.full_attention = true;
    return a;
  }
  if (left >= right) {
    const int32_t s = left + right;
    // The block grows with the context: 128 frames on each side sum to 256 and take blocks of 64
    // with a window of 320. That makes 64 + 320 - 1 = 383 positions, the first being 64 + 128 - 1
    // = 191, from the last query of a block to its first key.
    const int32_t b = s < 128 ? 16 : s < 256 ? 32 : s < 512 ? 64 : s < 1024 ? 128 : 256;
    const int32_t w = s + b;
    if (w < T) {
      a.kind = AttentionGeometry::kBlocked;
      a.chunk = b;
      a.chunk_left = left;
      a.window = w;
      a.positions = b + w - 1;
      a.first_position = b + left - 1;
      a.left = left;
      a.right = right;
      return a;
    }
  }
  // Left for sequences no longer than one window and for contexts that reach further right than
  // left.
  a.kind = AttentionGeometry::kBanded;
  a.positions = left + right + 1;
  a.first_position = left;
  a.left = left;
  a.right = right;
  return a;
}

// Mask for overlapping blocks: n queries per block, each with a row of W = n + b + c keys, where
// column k of block i is frame i * n - b + k. Query q sees frames q - b to q + c. With n = 4, b =
// 2 and c = 1, query 1 of block 1 is frame 5 and opens columns 1 to 4, frames 3 to 6.
void fill_window_mask(float *mask, int V, int T, int n, int b, int c) {
  const int W = n + b + c, blocks = (T + n - 1) / n;
  for (int i = 0; i < blocks; ++i)
    for (int j = 0; j < n; ++j) {
      float *row = mask + (static_cast<size_t>(i) * n + j) * W;
      std::fill(row, row + W, kNegInf);
      const int q = i * n + j;
      // A padding query keeps one open key, because a soft-max over nothing but minus infinity
      // gives NaN. Its output lies outside the valid length.
      if (q >= V) {
        row[0] = 0.0f;
        continue;
      }
      for (int k = j; k <= j + b + c && k < W; ++k) {
        const int key = i * n - b + k;
        // Keys before the first frame or past the valid length stay closed, although the window
        // has columns for them.
        if (key >= 0 && key < V) row[k] = 0.0f;
      }
    }
}

// All queries of a chunk see the same keys: their own chunk and the m chunks before it. With n = 4
// and m = 2, chunk 3 sees frames 4 to 15. Padding queries keep one open key, as in
// fill_window_mask.
void fill_chunked_mask(float *mask, int V, int T, int n, int m) {
  const int W = n * (m + 1), blocks = (T + n - 1) / n;
  for (int i = 0; i < blocks; ++i)
    for (int j = 0; j < n; ++j) {
      float *row = mask + (static_cast<size_t>(i) * n + j) * W;
      std::fill(row, row + W, kNegInf);
      if (i * n + j >= V) {
        row[0] = 0.0f;
        continue;
      }
      for (int k = 0; k < W; ++k) {
        const int key = (i - m) * n + k;
        if (key >= 0 && key < V) row[k] = 0.0f;
      }
    }
}

// The same chunk rule as a plain T x T mask. With T = 10, chunks of 4 and one chunk to the left,
// frame 9 is in chunk 2 and sees frames 4 to 9; the end is cut at T.
void fill_square_chunk_mask(std::vector<float> &mask, int T, int chunk, int left_chunks) {
  mask.assign(static_cast<size_t>(T) * T, kNegInf);
  for (int q = 0; q < T; ++q) {
    const int c = q / chunk;
    const int lo = std::max(0, c - left_chunks) * chunk, hi = std::min(T, (c + 1) * chunk);
    for (int k = lo; k < hi; ++k) mask[static_cast<size_t>(q) * T + k] = 0.0f;
  }
}

conformer::PreEncodeConfig pre_encode_switches(const ParakeetHParams &hp, const char *backend_name) {
  // A null backend name counts as not Metal.
  const bool metal = backend_name != nullptr &&
                     (std::string(backend_name).find("Metal") != std::string::npos ||
                      std::string(backend_name).find("metal") != std::string::npos);
  conformer::PreEncodeConfig sw{};
  sw.direct_pointwise = use_direct_pointwise(backend_name);
  sw.conv0_direct = false;
  sw.subsampling_direct_depthwise = env_switch("SONARO_CONV_DIRECT_DW", "SONARO_CONV_NO_DIRECT_DW", true);
  // Read from the same two variables as the subsampling switch above, so one setting governs both;
  // only the default differs, being off on Metal.
  sw.direct_depthwise = env_switch("SONARO_CONV_DIRECT_DW", "SONARO_CONV_NO_DIRECT_DW", !metal);
  sw.causal_padding = hp.att_context_style == kStyleChunkedLimited;
  sw.extent_masks = hp.length_masking && !hp.length_masking_transformers;
  return sw;
}

// An early return leaves g.graph null, so callers must check it before using the rest. `window`
// marks a streaming window, `speaker` asks for the speaker-mask inputs, and `kept` above zero
// keeps only that many frames after subsampling.
EncoderGraph build_encoder_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp, int frames,
                                 int32_t kv_kind, const char *backend_name, const int32_t *window, int batch,
                                 bool batch_masks, bool speaker, int kept) {
  EncoderGraph g{};
  if (ctx == nullptr || frames < 1) {
    engine_log(3, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), frames);
    return g;
  }
  if (hp.subsampling_factor != 8) {
    engine_log(3, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)", hp.subsampling_factor);
    return g;
  }
  if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
    engine_log(3, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
    return g;
  }
  batch = std::max(batch, 1);
  const conformer::PreEncodeConfig sw = pre_encode_switches(hp, backend_name);
  g.mel_in = input(ctx, "mel.in", frames, hp.num_mels, 1, batch);
  if (g.mel_in == nullptr) {
    engine_log(3, "parakeet encoder: failed to allocate mel_in tensor");
    return g;
  }
  dump_mark_output(g.mel_in);
  // A lone utterance gets masks only if the model uses length masking, since it has no padding of
  // its own.
  const bool masks = batch_masks && (batch > 1 || hp.length_masking);
  ggml_tensor *x = conformer::pre_encode(ctx, w.pre, g.mel_in, sw, "enc.pre_encode", "parakeet",
                                         masks ? &g.pre_masks : nullptr);
  if (x == nullptr) return g;
  g.pre_encode_out = named(x, "enc.pre_encode.out");
  dump_mark_output(x);
  const int64_t D = hp.enc_d_model;
  // The reshapes and the position input below rely on this width.
  if (x->ne[0] != D) {
    engine_log(3, "parakeet encoder: subsampling output width %lld is not d_model=%lld", (long long)x->ne[0],
               (long long)D);
    return g;
  }
  // A width of 1024 scales the features by 32.
  if (hp.xscaling) x = named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(D))), "enc.pre_encode.xscaled");
  if (batch <= 1 && speaker) {
    // `keep` takes the indices of the frames to retain. The rows are gathered from a 2-D view and
    // put back into the 3-D shape that the layers receive.
    if (kept > 0) {
      g.keep = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kept);
      ggml_set_name(g.keep, "mt_keep.in");
      ggml_set_input(g.keep);
      x = named(ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, D, x->ne[1]), g.keep), "enc.pre_encode.mt_gathered");
      x = ggml_reshape_3d(ctx, x, D, kept, 1);
    }
    if (hp.has_spk_kernel) {
      g.spk_mask = input(ctx, "spk_mask.in", 1, x->ne[1]);
      g.bg_mask = input(ctx, "bg_mask.in", 1, x->ne[1]);
      x = named(inject_speaker_kernels(ctx, x, w, g.spk_mask, g.bg_mask), "enc.pre_encode.spk_injected");
    }
  } else if (hp.has_spk_kernel) {
    // Without speaker masks the kernels still apply, to the full features and with the constant
    // background term.
    x = named(inject_speaker_kernels(ctx, x, w, nullptr, nullptr), "enc.pre_encode.spk_injected");
  }
  // Read after the gathering, so geometry, positions and masks follow the frames that are left.
  const int64_t T = x->ne[1];
  const size_t n_layers = w.blocks.size();
  if (n_layers > 0) {
    g.geometry = choose_geometry(hp, T, window != nullptr);
    const AttentionGeometry &a = g.geometry;
    g.pos_emb = input(ctx, "pos_emb.in", D, a.positions);
    // The blocks of all utterances lie one after another in the last dimension: 1000 frames in
    // blocks of 64 make 16, and a batch of 3 makes 48.
    if (a.kind == AttentionGeometry::kBlocked)
      g.att_mask = input(ctx, "attn.chunked_mask.in", a.window, a.chunk, 1, (T + a.chunk - 1) / a.chunk * batch);
    else if (a.kind == AttentionGeometry::kSquareChunks)
      g.att_mask = input(ctx, "attn.chunked_mask.in", T, T);
    // Both are dumped after the compute: their memory must outlive the last layer.
    dump_mark_output(g.pos_emb);
    dump_mark_output(g.att_mask);
    if (window != nullptr && window[3] >= 0 && window[3] < T) g.conv_mask = input(ctx, "conv.pad_mask.in", T);
    if (masks) {
      // The blocked mask already closes the keys past each utterance's length. The other kinds
      // have no per-utterance mask, so they need this one.
      if (a.kind != AttentionGeometry::kBlocked) g.pad_mask = input(ctx, "attn.pad_mask.in", T, 1, 1, batch);
      g.conv_mask = input(ctx, "conv.pad_mask.batch.in", T, 1, batch, 1);
    }
    conformer::LayerConfig cfg = base_layer_config(hp, kv_kind, sw);
    cfg.att_left = a.left;
    cfg.att_right = a.right;
    // Blocked attention passes the regular style even for chunked models, because its window
    // fields and mask already carry the chunk rule.
    cfg.att_context_style = a.kind == AttentionGeometry::kSquareChunks ? kStyleChunkedLimited : kStyleRegular;
    if (a.kind == AttentionGeometry::kBlocked) {
      cfg.att_chunk = a.chunk;
      cfg.att_window_pad = a.chunk_left;
      cfg.att_window = a.window;
    }
    cfg.att_mask = g.att_mask;
    cfg.pad_mask = g.pad_mask;
    cfg.conv_valid_mask = g.conv_mask;
    // With 24 layers these are 12 and 23. With two layers both are layer 1, which then fills both
    // sets of fields.
    const int64_t mid = static_cast<int64_t>(n_layers) / 2, last = static_cast<int64_t>(n_layers) - 1;
    for (size_t i = 0; i < n_layers; ++i) {
      conformer::LayerTap tap{tap_block0, &g};
      x = conformer::build_layer(ctx, x, g.pos_emb, enc_dec::layer_weights(w.blocks[i]), cfg, i == 0 ? &tap : nullptr);
      if (x == nullptr) return g;
      const int64_t li = static_cast<int64_t>(i);
      if (n_layers > 1 && (li == mid || li == last)) {
        if (li != 0) {
          const std::string name = "enc.block." + std::to_string(i) + ".out";
          named(x, name.c_str());
        }
        dump_mark_output(x);
        if (li == mid) {
          g.mid_out = x;
          g.mid_index = static_cast<int32_t>(mid);
        }
        if (li == last) {
          g.last_out = x;
          g.last_index = static_cast<int32_t>(last);
        }
      }
    }
  }
  // The copy gives the result a tensor of its own, so naming it below does not rename the last
  // layer's output.
  x = ggml_cont(ctx, x);
  g.final = named(x, "enc.final");
  dump_mark_output(x);
  if (hp.has_prompt) {
    // Marked as an output so that its memory is not reused while the prompt layers run; run_batch
    // may read it after the compute.
    ggml_set_output(g.final);
    g.prompt_one_hot = input(ctx, "prompt.one_hot.in", hp.num_prompts, x->ne[1], batch, 1);
    if (g.prompt_one_hot == nullptr) {
      engine_log(3, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
      return g;
    }
    // Joined along the feature dimension: each frame carries its features followed by the one-hot
    // prompt, and two linear layers with a relu between them follow.
    ggml_tensor *joined = ggml_concat(ctx, x, ggml_reshape_3d(ctx, g.prompt_one_hot, hp.num_prompts, x->ne[1], batch), 0);
    ggml_tensor *h = ggml_relu(ctx, linear(ctx, joined, w.prompt_w0, w.prompt_b0));
    g.prompted = named(ggml_cont(ctx, linear(ctx, h, w.prompt_w2, w.prompt_b2)), "enc.prompted");
    dump_mark_output(g.prompted);
  }
  g.out = g.prompted != nullptr ? g.prompted : g.final;
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    engine_log(3, "parakeet encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  if (g.prompted != nullptr) ggml_build_forward_expand(g.graph, g.final);
  return g;
}

// Holds what does not depend on the sequence length. The caller adds attention limits, window
// sizes and masks once the geometry is known.
conformer::LayerConfig base_layer_config(const ParakeetHParams &hp, int32_t kv_kind,
                                         const conformer::PreEncodeConfig &sw) {
  conformer::LayerConfig cfg;
  cfg.d_model = hp.enc_d_model;
  cfg.n_heads = hp.enc_n_heads;
  cfg.conv_kernel = hp.conv_kernel;
  cfg.flash_kv_type = kv_kind;
  bool flash = true, unused = true;
  // The call takes two flags, and only the first matters for the encoder.
  apply_flash_overrides(&flash, &unused);
  cfg.flash = flash;
  cfg.switches = sw;
  cfg.conv_pad_left = hp.conv_context_left;
  cfg.conv_pad_right = hp.conv_context_right;
  // Any norm type other than 1 is passed on as 0.
  cfg.conv_norm = hp.conv_norm_type == 1 ? 1 : 0;
  return cfg;
}

// Selects the same prompt for every frame of every utterance in the tensor. Returns 0, or an error
// before anything has been uploaded.
int upload_prompt(ggml_tensor *one_hot, const ParakeetHParams &hp, const char *lang, const char *owner) {
  const int id = prompt_id(hp, lang);
  if (id < 0) {
    engine_log(3, "%s: language %s%s%s not in prompt dictionary", owner, lang ? "\"" : "", lang ? lang : "<null>",
               lang ? "\"" : "");
    return SONARO_ERR_UNSUPPORTED_LANGUAGE;
  }
  const int64_t P = one_hot->ne[0];
  // The id must fit the tensor's width, or the ones below would land in the next frame or past the
  // end.
  if (id >= P) {
    engine_log(3, "%s: prompt_id %d out of range [0, %d)", owner, id, static_cast<int>(P));
    return SONARO_ERR_GGUF_LOAD;
  }
  std::vector<float> oh(static_cast<size_t>(ggml_nelements(one_hot)), 0.0f);
  // With 128 prompts and id 5, the ones are at 5, 133, 261 and so on.
  for (size_t f = 0; f * P < oh.size(); ++f) oh[f * P + id] = 1.0f;
  ggml_backend_tensor_set(one_hot, oh.data(), 0, ggml_nbytes(one_hot));
  return 0;
}

// Fills the position rows and, where the geometry has one, the attention mask. The graph must be
// allocated already. The caller supplies the three work buffers, and their contents are
// overwritten. Null `lengths` means that every utterance is valid to its full length.
void upload_encoder_inputs(const EncoderGraph &g, const ParakeetHParams &hp, std::vector<float> &pos_table,
                           std::vector<float> &inv_freq, std::vector<float> &mask,
                           const std::vector<int32_t> *lengths) {
  const AttentionGeometry &a = g.geometry;
  if (g.pos_emb != nullptr) {
    enc_dec::fill_position_rows(hp.enc_d_model, a.first_position, a.positions, pos_table, inv_freq);
    ggml_backend_tensor_set(g.pos_emb, pos_table.data(), 0, ggml_nbytes(g.pos_emb));
  }
  if (g.att_mask == nullptr) return;
  if (a.kind == AttentionGeometry::kSquareChunks) {
    const int T = static_cast<int>(g.att_mask->ne[0]);
    const int cs = hp.att_context_right + 1;
    fill_square_chunk_mask(mask, T, cs, hp.att_context_left / cs);
  } else {
    // Taken from the encoder output, because the mask's own shape only tells the number of blocks,
    // which is rounded up.
    const int T = static_cast<int>(g.final->ne[1]);
    const size_t one = static_cast<size_t>(a.window) * a.chunk * ((T + a.chunk - 1) / a.chunk);
    mask.assign(static_cast<size_t>(ggml_nelements(g.att_mask)), 0.0f);
    // Each utterance of a batch sees keys inside its own length only.
    for (size_t b = 0; b * one < mask.size(); ++b) {
      const int V = lengths != nullptr && b < lengths->size() ? std::clamp((*lengths)[b], 0, T) : T;
      // Without lengths all utterances have the same mask, so the first one is copied instead of
      // being computed again.
      if (b > 0 && V == T && lengths == nullptr) {
        std::copy_n(mask.begin(), one, mask.begin() + b * one);
      } else if (a.chunked) {
        fill_chunked_mask(mask.data() + b * one, V, T, a.chunk, a.chunk_left / a.chunk);
      } else {
        fill_window_mask(mask.data() + b * one, V, T, a.chunk, hp.att_context_left, hp.att_context_right);
      }
    }
  }
  ggml_backend_tensor_set(g.att_mask, mask.data(), 0, ggml_nbytes(g.att_mask));
}

// Valid frames after each of the three halvings. 100 mel frames give 50, 25 and 13, or 51, 26 and
// 14 with causal padding, where each stage builds on the one before. An input of 0 still gives 1
// at each stage.
StageLengths stage_lengths(int32_t m, bool causal) {
  StageLengths s;
  if (causal) {
    s.l1 = m / 2 + 1;
    s.l2 = s.l1 / 2 + 1;
    s.l3 = s.l2 / 2 + 1;
  } else {
    s.l1 = (m - 1) / 2 + 1;
    s.l2 = (m - 1) / 4 + 1;
    s.l3 = (m - 1) / 8 + 1;
  }
  return s;
}

namespace {

// Per utterance b of a [.., batch] mask: its first open[b] entries `in`, the rest `out`.
void fill_per_utterance(ggml_tensor *t, const std::vector<int32_t> &open, float in, float out) {
  // A graph built without this mask leaves the pointer null, and there is nothing to fill.
  if (t == nullptr) return;
  const int64_t width = t->ne[0] * t->ne[1];
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), out);
  for (int64_t b = 0; b * width < static_cast<int64_t>(v.size()); ++b) {
    // A list shorter than the batch repeats its last entry, which lets the extent masks pass a
    // single length for all utterances. An empty list opens nothing.
    const int64_t n = open.empty() ? 0 : open[std::min<size_t>(static_cast<size_t>(b), open.size() - 1)];
    std::fill_n(v.begin() + b * width, std::clamp<int64_t>(n, 0, width), in);
  }
  ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

}  // namespace

// The valid masks follow each utterance's own length, while the extent masks follow the padded
// length that the batch shares. The returned lengths are in the order of valid_mel.
std::vector<StageLengths> upload_stage_masks(const conformer::PreEncodeMasks &m, const std::vector<int32_t> &valid_mel,
                                             int32_t mel_frames, bool causal) {
  std::vector<StageLengths> s;
  std::vector<int32_t> l1, l2, l3;
  for (int32_t v : valid_mel) {
    s.push_back(stage_lengths(v, causal));
    l1.push_back(s.back().l1);
    l2.push_back(s.back().l2);
    l3.push_back(s.back().l3);
  }
  fill_per_utterance(m.valid_s1, l1, 1.0f, 0.0f);
  fill_per_utterance(m.valid_s2, l2, 1.0f, 0.0f);
  fill_per_utterance(m.valid_s3, l3, 1.0f, 0.0f);
  fill_per_utterance(m.extent_s2, {(mel_frames - 1) / 4 + 1}, 1.0f, 0.0f);
  fill_per_utterance(m.extent_s3, {(mel_frames - 1) / 8 + 1}, 1.0f, 0.0f);
  return s;
}

// Fills the subsampling masks first and derives the encoder lengths from their last stage, cut to
// E because a stage length can exceed the frames the encoder gave. The same lengths then go into
// the attention and convolution masks and back to the caller.
std::vector<int32_t> upload_length_masks(const EncoderGraph &g, const std::vector<int32_t> &valid_mel,
                                         int32_t mel_frames, int32_t E, bool causal) {
  std::vector<int32_t> len;
  for (const StageLengths &s : upload_stage_masks(g.pre_masks, valid_mel, mel_frames, causal))
    len.push_back(std::min(E, s.l3));
  // Added to the scores, so open frames get 0. The closed value is large but finite, so a row
  // without any open key does not turn into NaN.
  fill_per_utterance(g.pad_mask, len, 0.0f, -1e30f);
  fill_per_utterance(g.conv_mask, len, 1.0f, 0.0f);
  return len;
}

// The single-utterance form: a list of one length, whose only result is returned.
int32_t upload_length_masks(const EncoderGraph &g, int32_t valid_mel, int32_t mel_frames, int32_t E, bool causal) {
  return upload_length_masks(g, std::vector<int32_t>{valid_mel}, mel_frames, E, causal)[0];
}

}  // namespace sonaro::parakeet
