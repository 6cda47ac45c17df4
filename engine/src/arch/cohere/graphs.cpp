#include "arch/cohere/graphs.h"

#include <cstring>

namespace sonaro::cohere {

namespace {

constexpr const char *kOwner = "cohere";

}  // namespace

bool kv_cache_init(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                   int32_t kv_type) {
  return enc_dec::kv_cache_init(cache, backend, n_ctx, T_enc, d, L, kv_type, kOwner);
}

bool kv_cache_init_batched(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t L, int32_t n_seq, int32_t kv_type) {
  return enc_dec::kv_cache_init_batched(cache, backend, n_ctx, T_enc, d, L, n_seq, kv_type, kOwner);
}

enc_dec::EncoderDesc encoder_desc(const CohereWeights &w, const CohereHParams &hp) {
  enc_dec::EncoderDesc e;
  e.pre = {w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b,
           w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, w.pre_out_w, w.pre_out_b};
  e.blocks = &w.blocks;
  e.proj_w = w.enc_dec_proj_w;
  e.proj_b = w.enc_dec_proj_b;
  e.d_model = hp.enc_d_model;
  e.n_heads = hp.enc_n_heads;
  e.conv_kernel = hp.conv_kernel;
  e.subsampling_factor = hp.subsampling_factor;
  e.num_mels = hp.num_mels;
  return e;
}

enc_dec::EncoderStyle encoder_style(const char *backend_name) {
  enc_dec::EncoderStyle s;
  s.owner = kOwner;
  s.direct_dw_default =
      backend_name != nullptr && (std::strstr(backend_name, "Vulkan") != nullptr || std::strstr(backend_name, "CUDA") != nullptr);
  s.pre_encode_direct_dw = true;
  s.mid_offset = -1;
  s.native_name = "enc.final";
  s.final_name = "enc_dec_proj.out";
  return s;
}

enc_dec::DecoderDesc decoder_desc(const CohereWeights &w, const CohereHParams &hp) {
  enc_dec::DecoderDesc d;
  d.token_embedding = w.token_embedding;
  d.pos_enc = w.pos_enc;
  d.embed_norm_w = w.embed_norm_w;
  d.embed_norm_b = w.embed_norm_b;
  d.layers = &w.layers;
  d.final_norm_w = w.final_norm_w;
  d.final_norm_b = w.final_norm_b;
  d.head_w = w.token_embedding;
  d.head_b = w.head_b;
  d.d_model = hp.hidden_size;
  d.n_heads = hp.dec_n_heads;
  d.relu = hp.activation == "relu";
  d.owner = kOwner;
  d.block_taps = true;
  d.log_softmax = hp.log_softmax;
  return d;
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp, int n_mel_frames,
                                 int32_t kv_type, bool flash, const char *backend_name) {
  return enc_dec::build_encoder_graph(ctx, encoder_desc(w, hp), encoder_style(backend_name), n_mel_frames, kv_type,
                                      flash, backend_name);
}

}  // namespace sonaro::cohere
