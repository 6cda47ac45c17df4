#pragma once

// Graphs of a decoder-only language model whose token embedding is also its output
// head, over the layer builders of causal_lm: the one-token step with the arg-max in
// the graph, and the batched prefill and step of n sequences. The callers check their
// arguments (with their own messages) before building; a layer that cannot be built
// leaves the record without a graph, logged under the owner.

#include <cstdint>
#include <vector>

#include "blocks/causal_lm.h"
#include "ggml.h"

namespace sonaro::lm_graphs {

// What the graphs read of the model.
struct Decoder {
  ggml_tensor *token_embd = nullptr;   // [hidden, vocabulary]
  ggml_tensor *output_norm = nullptr;  // [hidden]
  std::vector<causal_lm::LayerWeights> layers;
  causal_lm::LayerParams params;
  int64_t hidden = 0, vocab = 0;
};

// A graph input named `name` of up to four extents (trailing ones dropped).
ggml_tensor *input(ggml_context *ctx, ggml_type type, const char *name, int64_t a, int64_t b = 1, int64_t c = 1,
                   int64_t d = 1);
// The final RMS norm times the output norm's weight.
ggml_tensor *final_norm(ggml_context *ctx, const Decoder &d, ggml_tensor *x);
// Logits of x ([hidden, n]) through the tied head.
ggml_tensor *head(ggml_context *ctx, const Decoder &d, ggml_tensor *x);
// Embedded ids with audio rows in place: rows whose keep is 1 keep their embedding,
// rows whose keep is 0 take the audio row. *embedded (when given) gets the embedding.
ggml_tensor *inject(ggml_context *ctx, const Decoder &d, ggml_tensor *ids, ggml_tensor *keep, ggml_tensor *audio,
                    ggml_tensor **embedded = nullptr);

// "step.input_id" I32 [1], "step.position" I32 [1], "step.kv_idx" I64 [1], "step.mask"
// F16 [max_n_kv, 1]; "step.logits" [vocabulary], "step.argmax" (output).
struct StepGraph {
  ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0;
};
void build_step(StepGraph &out, ggml_context *ctx, const Decoder &d, const causal_lm::KvCache &cache, int max_n_kv,
                bool flash, const char *owner);

// "prefill.input_ids" I32 [P, n], "prefill.audio_dense" F32 [hidden, P n],
// "prefill.keep_mask" F32 [1, P n], "prefill.positions" I32 [P], "prefill.mask" F16
// [P, P], "prefill.kv_idx" I64 [P, n], "prefill.last_idx" I32 [1, n]; the logits of
// each sequence's last row "prefill.logits" [vocabulary, n] and "prefill.argmax" [n].
struct BatchedPrefill {
  ggml_tensor *input_ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *kv_idx = nullptr, *last_idx = nullptr, *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t P_max = 0, n = 0;
};
void build_prefill_batched(BatchedPrefill &out, ggml_context *ctx, const Decoder &d, const causal_lm::KvCache &cache,
                           int P_max, int n, const char *owner);

// "step.input_ids" I32 [n], "step.position" I32 [n], "step.kv_idx" I64 [1, n],
// "step.mask" F16 [K, 1, 1, n]; "step.logits" [vocabulary, n], "step.argmax" [n].
struct BatchedStep {
  ggml_tensor *input_ids = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0, n = 0;
};
void build_step_batched(BatchedStep &out, ggml_context *ctx, const Decoder &d, const causal_lm::KvCache &cache, int K,
                        int n, const char *owner);

}  // namespace sonaro::lm_graphs
