/*
 * Adapts the shared encoder-decoder builders to cohere by filling in its weights, dimensions,
 * tensor names and error prefix. The computation itself stays in the shared code; what is decided
 * here is the style and the decoder options.
 */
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
  return enc_dec::encoder_desc(w, hp, hp.num_mels);
}

enc_dec::EncoderStyle encoder_style(const char *backend_name) {
  enc_dec::EncoderStyle s;
  s.owner = kOwner;
  // The match is on a substring, so a name such as "Vulkan0" counts too. A null name is tested
  // first because strstr may not receive one, and it leaves the default off.
  s.direct_dw_default =
      backend_name != nullptr && (std::strstr(backend_name, "Vulkan") != nullptr || std::strstr(backend_name, "CUDA") != nullptr);
  s.pre_encode_direct_dw = true;
  s.mid_offset = -1;
  s.native_name = "enc.final";
  s.final_name = "enc_dec_proj.out";
  return s;
}

enc_dec::DecoderDesc decoder_desc(const CohereWeights &w, const CohereHParams &hp) {
  enc_dec::DecoderDesc d =
      enc_dec::decoder_desc(w, w.token_embedding, hp.hidden_size, hp.dec_n_heads, hp.activation == "relu", kOwner);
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
