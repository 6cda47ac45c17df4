// The graph of one cache-aware stream chunk: causal subsampling of the chunk's mel
// frames, the conformer layers attending to the cached keys and values of earlier
// chunks and continuing their convolutions from the cached input tail, and the
// copies that carry the caches forward.
#include <cmath>
#include <string>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/stream.h"
#include "blocks/enc_dec.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::parakeet {

namespace {

// Flagging the tensor as an input makes the graph allocator place it before the graph runs, so the
// caller can fill it after allocation and before compute. The name is the handle by which it can
// be looked up.
ggml_tensor *input(ggml_context *ctx, const char *name, int64_t ne0, int64_t ne1) {
  ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// A graph output shaped like `like`, named "<name>.<layer>".
ggml_tensor *cache_output(ggml_context *ctx, const char *name, size_t layer, int64_t ne0, int64_t ne1) {
  ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  if (t == nullptr) return nullptr;
  ggml_set_name(t, (std::string(name) + "." + std::to_string(layer)).c_str());
  // The output flag keeps the allocator from reusing this memory for later nodes, so the new cache
  // contents are still there once the graph has run.
  ggml_set_output(t);
  return t;
}

// ggml_mul_mat takes the weight first and needs its ne[0] to equal that of x; a null bias is
// simply left out.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
  ggml_tensor *y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

}  // namespace

// Success is told by `out` alone, which is assigned last. An early return can leave other fields,
// even `graph`, set and the output lists of `io` partly filled, so none of those proves a usable
// graph.
StreamEncoderGraph build_stream_encoder_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp,
                                              int A, int D, StreamCacheIo &io, int32_t kv_kind,
                                              const char *backend_name, bool speaker_masks) {
  StreamEncoderGraph g{};
  if (ctx == nullptr || A < 1) {
    engine_log(3, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)", static_cast<void *>(ctx),
               A);
    return g;
  }
  if (hp.subsampling_factor != 8) {
    engine_log(3, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return g;
  }
  if (hp.att_context_style != kStyleChunkedLimited) {
    engine_log(3, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return g;
  }
  const size_t n_layers = w.blocks.size();
  // Only the channel and time lists are checked here. Key/value lists of another size are no
  // error: they select the layer-input form further down.
  if (io.channel_in.size() != n_layers || io.time_in.size() != n_layers) {
    engine_log(3, "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
               static_cast<int>(n_layers), io.channel_in.size(), io.time_in.size());
    return g;
  }
  const std::string backend = backend_name != nullptr ? backend_name : "";
  const bool metal = backend.find("Metal") != std::string::npos || backend.find("metal") != std::string::npos;
  conformer::PreEncodeConfig sw{};
  sw.direct_pointwise = use_direct_pointwise(backend_name);
  sw.subsampling_direct_depthwise = env_switch("SONARO_CONV_DIRECT_DW", "SONARO_CONV_NO_DIRECT_DW", true);
  // Unlike the subsampling's switch above, which defaults to on everywhere, this one defaults to
  // off when the backend name contains Metal.
  sw.direct_depthwise = env_switch("SONARO_CONV_DIRECT_DW", "SONARO_CONV_NO_DIRECT_DW", !metal);
  sw.causal_padding = true;
  g.mel_in = input(ctx, "stream.mel.in", A, hp.num_mels);
  if (g.mel_in == nullptr) return g;
  ggml_tensor *x = conformer::pre_encode(ctx, w.pre, ggml_reshape_4d(ctx, g.mel_in, A, hp.num_mels, 1, 1), sw,
                                         "stream.enc.pre_encode", "parakeet stream", nullptr);
  if (x == nullptr) return g;
  const int64_t d = hp.enc_d_model;
  if (x->ne[0] != d) {
    engine_log(3, "parakeet streaming encoder: subsampling output width %lld is not d_model=%lld",
               static_cast<long long>(x->ne[0]), static_cast<long long>(d));
    return g;
  }
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(d)));
  if (D > 0) {
    // At least one frame must survive the drop. With 5 subsampled frames and D = 2, the view
    // starts 2 rows in and keeps 3; D = 5 would leave nothing to encode.
    if (D >= x->ne[1]) {
      engine_log(3, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", D, static_cast<long long>(x->ne[1]));
      return g;
    }
    // The first layer reads the kept frames in place (its norm and residual sum take
    // rows at any stride); the speaker kernels want them contiguous.
    x = ggml_view_3d(ctx, x, d, x->ne[1] - D, 1, x->nb[1], x->nb[2], static_cast<size_t>(D) * x->nb[1]);
    if (hp.has_spk_kernel) x = ggml_cont(ctx, x);
  }
  if (hp.has_spk_kernel) {
    // The masks are sized after the drop, one value per kept frame. Without speaker_masks both
    // stay null and are passed on as such.
    if (speaker_masks) {
      g.spk_mask = input(ctx, "stream.spk_mask.in", 1, x->ne[1]);
      g.bg_mask = input(ctx, "stream.bg_mask.in", 1, x->ne[1]);
      if (g.spk_mask == nullptr || g.bg_mask == nullptr) return g;
    }
    x = inject_speaker_kernels(ctx, x, w, g.spk_mask, g.bg_mask);
  }
  const int64_t T = x->ne[1];
  // The first layer's channel_in sets L for all layers, in key/value form too, so that tensor must
  // be present even when only keys and values are cached. If it is null, L is 0 and no layer gets
  // an attention cache.
  const int64_t L = n_layers > 0 && io.channel_in[0] != nullptr ? io.channel_in[0]->ne[1] : 0;
  g.frames = static_cast<int32_t>(T);
  g.cache_len = static_cast<int32_t>(L);
  // T queries attend to L + T keys, so relative offsets run from L + T - 1 down to -(T - 1). With
  // L = 56 and T = 2 that is 57 to -1, or 59 positions.
  const int64_t P = L + 2 * T - 1;
  // Projections fit only for the exact position count, so a chunk with another T or L needs the
  // embedding input again. On reuse pos_emb stays null and the caller has nothing to fill.
  const bool reuse_pos = io.pos_proj_positions == P && io.pos_proj.size() == n_layers;
  if (!reuse_pos) {
    g.pos_emb = input(ctx, "stream.pos_emb.in", d, P);
    if (g.pos_emb == nullptr) return g;
  }
  g.att_mask = input(ctx, "stream.attn.chunked_mask.in", T + L, T);
  // The graph has to exist before the layers are built, because cfg.cache_graph hands it to each
  // of them.
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.att_mask == nullptr || g.graph == nullptr) {
    engine_log(3, "parakeet streaming encoder: graph or mask allocation failed");
    g.graph = nullptr;
    return g;
  }
  conformer::LayerConfig cfg = base_layer_config(hp, kv_kind, sw);
  cfg.att_left = cfg.att_right = -1;
  cfg.att_context_style = kStyleChunkedLimited;
  cfg.att_mask = g.att_mask;
  cfg.cache_graph = g.graph;
  // Dumping forces the layer-input form, even when the caller supplies key/value caches.
  g.kv_form = !dump_enabled() && io.k_in.size() == n_layers && io.v_in.size() == n_layers;
  // Outputs the caller allocated are written in place; missing ones are made here.
  for (auto *list : {&io.channel_out, &io.time_out, &io.k_out, &io.v_out}) list->resize(n_layers, nullptr);
  auto output = [&](std::vector<ggml_tensor *> &list, size_t i, const char *name, int64_t ne0, int64_t ne1) {
    ggml_tensor *t = list[i];
    // Only the two dimensions are compared: a fitting tensor keeps its own type, while one made
    // here is F32. A replacement is stored in the list, so the caller must read the lists again
    // after the build.
    if (t == nullptr || t->ne[0] != ne0 || t->ne[1] != ne1) t = cache_output(ctx, name, i, ne0, ne1);
    return list[i] = t;
  };
  for (size_t i = 0; i < n_layers; ++i) {
    ggml_tensor *tin = io.time_in[i];
    // The convolution cache is required in every layer, even when L is 0 and attention starts
    // without a past.
    if (tin == nullptr) {
      engine_log(3, "parakeet streaming encoder: layer %d has no convolution cache", static_cast<int>(i));
      return g;
    }
    conformer::LayerConfig c = cfg;
    c.conv_cache = tin;
    c.conv_cache_out = output(io.time_out, i, "stream.cache_tm_out", tin->ne[0], tin->ne[1]);
    if (c.conv_cache_out == nullptr) return g;
    if (L > 0) {
      c.att_cache = io.channel_in[i];
      if (g.kv_form) {
        c.k_cache = io.k_in[i];
        c.v_cache = io.v_in[i];
        c.k_cache_out = output(io.k_out, i, "stream.cache_k_out", d, L);
        c.v_cache_out = output(io.v_out, i, "stream.cache_v_out", d, L);
        // Clearing the other form's entry leaves just one set of attention outputs per layer to
        // carry forward.
        io.channel_out[i] = nullptr;
        if (c.k_cache_out == nullptr || c.v_cache_out == nullptr) return g;
      } else {
        c.att_cache_out = output(io.channel_out, i, "stream.cache_ch_out", d, L);
        io.k_out[i] = io.v_out[i] = nullptr;
        if (c.att_cache_out == nullptr) return g;
      }
    }
    if (reuse_pos) c.pos_proj = io.pos_proj[i];
    x = conformer::build_layer(ctx, x, g.pos_emb, enc_dec::layer_weights(w.blocks[i]), c);
    if (x == nullptr) return g;
  }
  // A view or strided result is copied into a tensor of its own, so the encoder frames can be read
  // back as one block.
  if (!ggml_is_contiguous(x) || x->view_src != nullptr) x = ggml_cont(ctx, x);
  ggml_set_name(x, "enc.final");
  dump_mark_output(x);
  g.final = x;
  if (hp.has_prompt) {
    // With a prompt this tensor is only an intermediate result, whose memory could be reused
    // before the caller reads it; the output flag preserves it.
    ggml_set_output(g.final);
    g.prompt_one_hot = input(ctx, "prompt.one_hot.in", hp.num_prompts, T);
    if (g.prompt_one_hot == nullptr) {
      engine_log(3, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
      return g;
    }
    // Joining along dimension 0 widens each frame: d = 1024 with 128 prompts gives rows of 1152.
    // The one-hot input has T rows, so the prompt choice must be filled in for every frame.
    ggml_tensor *joined = ggml_concat(ctx, ggml_reshape_2d(ctx, x, d, T), g.prompt_one_hot, 0);
    ggml_tensor *h = ggml_relu(ctx, linear(ctx, joined, w.prompt_w0, w.prompt_b0));
    g.prompted = ggml_cont(ctx, linear(ctx, h, w.prompt_w2, w.prompt_b2));
    ggml_set_name(g.prompted, "enc.prompted");
    dump_mark_output(g.prompted);
  }
  ggml_tensor *out = g.prompted != nullptr ? g.prompted : g.final;
  ggml_set_output(out);
  ggml_build_forward_expand(g.graph, out);
  // The final tensor is already in the graph as an ancestor of the prompted one, so this adds no
  // node and `out` stays last.
  if (g.prompted != nullptr) ggml_build_forward_expand(g.graph, g.final);
  g.out = out;
  return g;
}

}  // namespace sonaro::parakeet
