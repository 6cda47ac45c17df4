/*
 * The four graph builders forward their arguments unchanged to the lm_decode builders of the same
 * name, after replacing the model's weights and hyperparameters with an LmDecoder view. decoder()
 * assembles that view anew for each graph and takes its attention settings from layer_params().
 */
#include "arch/qwen3_asr/decoder.h"

namespace sonaro::qwen3_asr {

// The mrope section sizes are not carried over. read_hparams refuses a file whose sections do not
// add up to head_dim / 2, the condition for reducing them to ordinary rotary positions.
causal_lm::LayerParams layer_params(const QwenAsrHParams &hp) {
  causal_lm::LayerParams p;
  p.n_head = hp.n_heads;
  p.n_head_kv = hp.n_kv_heads;
  p.head_dim = hp.head_dim;
  p.n_ctx_orig = hp.max_position_embeddings;
  p.rms_norm_eps = hp.rms_norm_eps;
  p.rope_theta = hp.rope_theta;
  return p;
}

// The view names no separate output matrix: read_hparams accepts only tied embeddings, so
// token_embd also has to serve as the output projection.
lm_decode::LmDecoder decoder(const QwenAsrWeights &w, const QwenAsrHParams &hp) {
  lm_decode::LmDecoder d;
  d.owner = "qwen3_asr";
  d.token_embd = w.token_embd;
  d.output_norm = w.output_norm;
  for (const DecoderLayerWeights &l : w.layers) d.layers.push_back(causal_lm::as_layer_weights(l));
  d.params = layer_params(hp);
  d.hidden = hp.hidden_size;
  d.vocab = hp.vocab_size;
  // Equals d.hidden for a loaded model, because read_hparams refuses an output_dim that differs
  // from hidden_size.
  d.audio_width = hp.output_dim;
  return d;
}

PrefillGraph build_prefill_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const causal_lm::KvCache &cache, int T_prompt, int T_enc, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_row_only, int seq_index, int seq_count) {
  return lm_decode::build_prefill_graph(ctx, decoder(w, hp), cache, T_prompt, T_enc, prefix_len, suffix_len, use_flash,
                                        last_row_only, seq_index, seq_count);
}

StepGraph build_step_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                           const causal_lm::KvCache &cache, int max_n_kv, bool use_flash) {
  return lm_decode::build_step_graph(ctx, decoder(w, hp), cache, max_n_kv, use_flash);
}

void build_prefill_graph_batched(BatchedPrefillGraph &out, ggml_context *ctx, const QwenAsrWeights &w,
                                 const QwenAsrHParams &hp, const causal_lm::KvCache &cache, int P_max, int T_max,
                                 int n, bool flash) {
  lm_decode::build_prefill_graph_batched(out, ctx, decoder(w, hp), cache, P_max, T_max, n, flash);
}

void build_step_graph_batched(BatchedStepGraph &out, ggml_context *ctx, const QwenAsrWeights &w,
                              const QwenAsrHParams &hp, const causal_lm::KvCache &cache, int max_n_kv, int n,
                              bool flash) {
  lm_decode::build_step_graph_batched(out, ctx, decoder(w, hp), cache, max_n_kv, n, flash);
}

}  // namespace sonaro::qwen3_asr
