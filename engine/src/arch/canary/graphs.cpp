/*
 * Adapts the shared encoder-decoder graph builders to this architecture. Weights and
 * hyperparameters are first turned into an encoder or decoder description, which the shared code
 * then uses to build the graph. The functions keep no state of their own: the context, cache and
 * weights all come from the caller, so a cache must be initialised before a graph is built on it.
 */
#include "arch/canary/graphs.h"

namespace sonaro::canary {

namespace {

// Passed to the shared code wherever it asks for an owner, so every call here gives the same name.
constexpr const char *kOwner = "canary";

}  // namespace

bool kv_cache_init(CanaryKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d, int32_t L,
                   int32_t kv_type) {
  return enc_dec::kv_cache_init(cache, backend, n_ctx, T_enc, d, L, kv_type, kOwner);
}

// Takes the number of sequences as well, unlike the single-sequence form above; the batched
// builders below take an n_seq too.
bool kv_cache_init_batched(CanaryKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                           int32_t L, int32_t n_seq, int32_t kv_type) {
  return enc_dec::kv_cache_init_batched(cache, backend, n_ctx, T_enc, d, L, n_seq, kv_type, kOwner);
}

enc_dec::EncoderDesc encoder_desc(const CanaryWeights &w, const CanaryHParams &hp) {
  return enc_dec::encoder_desc(w, hp, hp.num_mels);
}

enc_dec::DecoderDesc decoder_desc(const CanaryWeights &w, const CanaryHParams &hp) {
  // Any activation text other than exactly "relu" passes false here. The output head is handed
  // over explicitly, next to the weights it comes from.
  return enc_dec::decoder_desc(w, w.head_w, hp.dec_d_model, hp.dec_n_heads, hp.activation == "relu", kOwner);
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp, int n_mel_frames,
                                 int32_t kv_type, bool flash, const char *backend_name) {
  // Style fields not set below keep their defaults.
  enc_dec::EncoderStyle style;
  style.owner = kOwner;
  // The subsampling's depthwise stages take the direct kernel too, which keeps its
  // activations in F32 and channels innermost.
  style.pre_encode_direct_dw = true;
  return enc_dec::build_encoder_graph(ctx, encoder_desc(w, hp), style, n_mel_frames, kv_type, flash, backend_name);
}

DecoderGraph build_cross_kv_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                  const CanaryKvCache &cache, int T_enc) {
  // The description is rebuilt on each call, so the graph follows the weights and hyperparameters
  // passed in.
  return enc_dec::build_cross_kv_graph(ctx, decoder_desc(w, hp), cache, T_enc);
}

DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                          const CanaryKvCache &cache, int T_enc_max, int n_seq) {
  // One frame count, T_enc_max, serves the whole batch rather than one count per sequence.
  return enc_dec::build_cross_kv_graph_batched(ctx, decoder_desc(w, hp), cache, T_enc_max, n_seq);
}

DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                    const CanaryKvCache &cache, int n_tokens, int n_past, int T_enc, bool argmax_mode,
                                    bool flash) {
  return enc_dec::build_decoder_graph_kv(ctx, decoder_desc(w, hp), cache, n_tokens, n_past, T_enc, argmax_mode, flash);
}

StepGraph build_step_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                           const CanaryKvCache &cache, int max_n_kv, int T_enc, bool flash) {
  // Takes a bound, max_n_kv, where build_decoder_graph_kv takes the token and past counts.
  return enc_dec::build_step_graph(ctx, decoder_desc(w, hp), cache, max_n_kv, T_enc, flash);
}

BatchStepGraph build_step_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                        const CanaryKvCache &cache, int n_kv, int T_enc_max, int n_seq, bool flash) {
  return enc_dec::build_step_graph_batched(ctx, decoder_desc(w, hp), cache, n_kv, T_enc_max, n_seq, flash);
}

}  // namespace sonaro::canary
