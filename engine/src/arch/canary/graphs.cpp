#include "arch/canary/graphs.h"

namespace sonaro::canary {

namespace {

constexpr const char *kOwner = "canary";

}  // namespace

bool kv_cache_init(CanaryKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                   int32_t kv_type) {
  return enc_dec::kv_cache_init(cache, backend, n_ctx, T_enc, d, L, kv_type, kOwner);
}

bool kv_cache_init_batched(CanaryKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t L, int32_t n_seq, int32_t kv_type) {
  return enc_dec::kv_cache_init_batched(cache, backend, n_ctx, T_enc, d, L, n_seq, kv_type, kOwner);
}

enc_dec::EncoderDesc encoder_desc(const CanaryWeights &w, const CanaryHParams &hp) {
  enc_dec::EncoderDesc e;
  e.pre = {w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b,
           w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, w.pre_out_w, w.pre_out_b};
  e.blocks = &w.blocks;
  if (hp.encoder_decoder_proj) {
    e.proj_w = w.enc_proj_w;
    e.proj_b = w.enc_proj_b;
  }
  e.d_model = hp.enc_d_model;
  e.n_heads = hp.enc_n_heads;
  e.conv_kernel = hp.conv_kernel;
  e.subsampling_factor = hp.subsampling_factor;
  e.num_mels = hp.num_mels;
  return e;
}

enc_dec::DecoderDesc decoder_desc(const CanaryWeights &w, const CanaryHParams &hp) {
  enc_dec::DecoderDesc d;
  d.token_embedding = w.token_embedding;
  d.pos_enc = w.pos_enc;
  d.embed_norm_w = w.embed_norm_w;
  d.embed_norm_b = w.embed_norm_b;
  d.layers = &w.layers;
  d.final_norm_w = w.final_norm_w;
  d.final_norm_b = w.final_norm_b;
  d.head_w = w.head_w;
  d.head_b = w.head_b;
  d.d_model = hp.dec_d_model;
  d.n_heads = hp.dec_n_heads;
  d.relu = hp.activation == "relu";
  d.owner = kOwner;
  return d;
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp, int n_mel_frames,
                                 int32_t kv_type, bool flash, const char *backend_name) {
  enc_dec::EncoderStyle style;
  style.owner = kOwner;
  // The subsampling's depthwise stages take the direct kernel too, which keeps its
  // activations in F32 and channels innermost.
  style.pre_encode_direct_dw = true;
  return enc_dec::build_encoder_graph(ctx, encoder_desc(w, hp), style, n_mel_frames, kv_type, flash, backend_name);
}

DecoderGraph build_cross_kv_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                  const CanaryKvCache &cache, int T_enc) {
  return enc_dec::build_cross_kv_graph(ctx, decoder_desc(w, hp), cache, T_enc);
}

DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                          const CanaryKvCache &cache, int T_enc_max, int n_seq) {
  return enc_dec::build_cross_kv_graph_batched(ctx, decoder_desc(w, hp), cache, T_enc_max, n_seq);
}

DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                    const CanaryKvCache &cache, int n_tokens, int n_past, int T_enc, bool argmax_mode,
                                    bool flash) {
  return enc_dec::build_decoder_graph_kv(ctx, decoder_desc(w, hp), cache, n_tokens, n_past, T_enc, argmax_mode, flash);
}

StepGraph build_step_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                           const CanaryKvCache &cache, int max_n_kv, int T_enc, bool flash) {
  return enc_dec::build_step_graph(ctx, decoder_desc(w, hp), cache, max_n_kv, T_enc, flash);
}

BatchStepGraph build_step_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                        const CanaryKvCache &cache, int n_kv, int T_enc_max, int n_seq, bool flash) {
  return enc_dec::build_step_graph_batched(ctx, decoder_desc(w, hp), cache, n_kv, T_enc_max, n_seq, flash);
}

}  // namespace sonaro::canary
