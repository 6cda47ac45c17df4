#pragma once

// The four decoder graphs of the recognisers whose audio rows take the place of
// placeholder rows in a decoder-only language model's prompt: the prefill of one
// prompt (audio rows written over rows prefix_len .. prefix_len + T_audio - 1, output
// head on the last row), the one-token step over the cache with the arg-max in the
// graph, and their batched forms (text rows gated, audio rows added, each sequence's
// last prompt row gathered). The layers are the causal_lm builders; the head is the
// final RMS norm and the token embedding.

#include <cstdint>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "ggml.h"
#include "run/lm_decode.h"
#include "sonaro.h"

namespace sonaro::lm_decode {

// A decoder and the names and messages of its owner.
struct LmDecoder {
  const char *owner = "";             // "qwen3_asr": "<owner> decoder: ..."
  const char *audio_label = "T_enc";  // how the messages name the audio row count
  const char *audio_input = "dec.enc_out";
  const char *logits_name = "dec.logits_raw";
  const char *injected_name = "dec.audio_injected";  // the prompt rows with the audio rows in place
  bool middle_tap = false;   // also name block n_layers / 2
  bool audio_optional = false;  // a prompt without audio rows builds
  bool profile_step_graph = false;  // with SONARO_PERF_DEBUG, log the step graph's operations
  bool peek_at_budget = false;  // StepIO::peek_at_budget for the single-run steps
  ggml_tensor *token_embd = nullptr;  // [hidden, vocab], also the output head unless `output` is set
  ggml_tensor *output_norm = nullptr;
  ggml_tensor *output = nullptr;  // an untied output head [hidden, vocab], or null
  float emb_scale = 1.0f;     // multiplies the input rows (audio rows included)
  float logits_scale = 1.0f;  // multiplies the logits
  std::vector<causal_lm::LayerWeights> layers;
  causal_lm::LayerParams params;
  int32_t hidden = 0, vocab = 0, audio_width = 0;
};

struct PrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *attn_mask = nullptr;
  ggml_tensor *logits = nullptr;
  ggml_cgraph *graph = nullptr;
  ggml_tensor *dump_token_emb = nullptr, *dump_injected = nullptr, *dump_block0 = nullptr, *dump_block_mid = nullptr,
              *dump_block_last = nullptr, *dump_before_head = nullptr;
  int32_t T_prompt = 0, T_audio = 0, prefix_len = 0, suffix_len = 0;
};

struct StepGraph {
  ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0;
};

struct BatchedPrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *kv_idx = nullptr, *last_idx = nullptr, *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t P_max = 0, T_max = 0, n = 0;
};

struct BatchedStepGraph {
  ggml_tensor *input_ids = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t max_n_kv = 0, n = 0;
};

// Pieces for decoders that build graphs of their own over an LmDecoder.
// A graph input named `name` of up to four extents (trailing ones of 1 dropped).
ggml_tensor *graph_input(ggml_context *ctx, ggml_type type, const char *name, int64_t a, int64_t b = 1, int64_t c = 1,
                         int64_t d = 1);
// The final RMS norm times the output norm's weight.
ggml_tensor *final_norm(ggml_context *ctx, const LmDecoder &d, ggml_tensor *x);
// Logits of x ([hidden, n]) through the head (tied unless `output` is set), scaled.
ggml_tensor *tied_head(ggml_context *ctx, const LmDecoder &d, ggml_tensor *x);
// Embedded ids with audio rows in place: rows whose keep is 1 keep their embedding,
// rows whose keep is 0 take the audio row (added). *embedded (when given) gets the
// embedding.
ggml_tensor *inject_audio(ggml_context *ctx, const LmDecoder &d, ggml_tensor *ids, ggml_tensor *keep,
                          ggml_tensor *audio, ggml_tensor **embedded = nullptr);

// The prompt's rows into layer rows 0 .. T_prompt - 1 of sequence seq_index (of
// seq_count per layer). With last_row_only the last layer keeps only the last row.
PrefillGraph build_prefill_graph(ggml_context *ctx, const LmDecoder &d, const causal_lm::KvCache &cache, int T_prompt,
                                 int T_audio, int prefix_len, int suffix_len, bool use_flash, bool last_row_only,
                                 int seq_index = 0, int seq_count = 1);
StepGraph build_step_graph(ggml_context *ctx, const LmDecoder &d, const causal_lm::KvCache &cache, int max_n_kv,
                           bool use_flash);
// P_max padded prompt rows and at most T_max audio rows for each of n sequences.
void build_prefill_graph_batched(BatchedPrefillGraph &out, ggml_context *ctx, const LmDecoder &d,
                                 const causal_lm::KvCache &cache, int P_max, int T_max, int n, bool flash);
void build_step_graph_batched(BatchedStepGraph &out, ggml_context *ctx, const LmDecoder &d,
                              const causal_lm::KvCache &cache, int max_n_kv, int n, bool flash);

// Running them in a session (its scheduler and per-run context, log lines under the
// decoder's owner).

// A new session's single-sequence cache of 2048 positions (kv_type 1: F32, else F16),
// reserved but not yet written (every run sizes and clears its cache with
// ensure_cache); false after the owner's "init_context: KV cache allocation failed" line.
bool init_session_cache(causal_lm::KvCache &cache, ggml_backend_t backend, const LmDecoder &d, int32_t kv_type);

struct PrefillTimes {
  int64_t compute_us = 0, logits_us = 0;  // the compute; reading the logits and their arg-max
};

// Allocates and computes a built prefill graph over `ids` (positions 0 .. T - 1, the
// causal mask) and `audio` (its audio rows, when it has any): the first token, the
// arg-max of the last row's logits (lowest id on ties), in *first. 0, 7 or 8.
sonaro_status run_prefill(SessionCore &session, const LmDecoder &d, const PrefillGraph &g,
                          const std::vector<int32_t> &ids, const float *audio, int32_t *first, PrefillTimes *times);

// Under SONARO_PERF_DEBUG, a single run's decode phases as three "[profile_decode]"
// lines (the benchmarks read them): the prompt and window, the prefill's compute, and
// the step loop's totals.
void log_decode_profile(int32_t T_prompt, int32_t max_n_kv, bool flash, const PrefillTimes &prefill,
                        const StepTimes &steps);

// One step graph over max_n_kv cache rows, built in a fresh per-run context and
// recomputed for each token from `position` (greedy_steps, labelled "<owner> run"),
// then the owner's "output truncated" warning when the budget cut the text. 0, 4, 7
// or 8.
sonaro_status run_steps(SessionCore &session, const LmDecoder &d, const causal_lm::KvCache &cache, int32_t max_n_kv,
                        bool flash, int32_t position, int32_t max_new, int32_t eos, std::vector<int32_t> &tokens,
                        bool *truncated, bool *repeated, StepTimes *times);

}  // namespace sonaro::lm_decode
