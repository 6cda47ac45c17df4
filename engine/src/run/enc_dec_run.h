#pragma once

// Pieces of the encoder-decoder recognisers' runs (canary and cohere_asr): the per-run
// context and scheduler, the token budget, the step window, the choice of decode path
// and the final text.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blocks/enc_dec.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "tokenizer/tokenizer.h"

namespace sonaro::enc_dec {

// A speech session of the family: what it keeps between runs (the key/value cache and
// host vectors, so that equal encoder lengths reuse them) and its flash switches.
class EncDecSession : public sonaro_session {
 public:
  ~EncDecSession() override;
  // Forgets the encoder-output tensor of the last run's context (the per-run reset
  // has freed that context); the cache and the host vectors stay.
  void release_scratch() override { encoder_out = nullptr; }

  ggml_tensor *encoder_out = nullptr;  // of the current per-run context
  KvCache cache;
  std::vector<float> mel;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;
  bool enc_flash = true;
  bool dec_flash = true;
};

// An architecture's encoder graph over n mel frames.
using EncoderBuilder = std::function<EncoderGraph(ggml_context *ctx, int n_mel_frames, int32_t kv_type, bool flash)>;

// Links the model, copies the session parameters (n_ctx from records of at least 20
// bytes) and sets the flash switches: the encoder's off on Metal, both then as
// SONARO_NO_FLASH and SONARO_FORCE_FLASH say.
void init_session(EncDecSession &session, sonaro_model *model, const sonaro_session_params *params,
                  int32_t primary_kind);

// Frees the session's per-run context and makes a metadata-only one of `bytes`.
bool ensure_compute_ctx(SessionCore &session, size_t bytes);
// The same, forgetting the encoder-output tensor that lived in the old context.
bool ensure_compute_ctx(EncDecSession &session, size_t bytes);

// The session's scheduler over `backends`, made when missing; false (logged as
// "<owner> run: ggml_backend_sched_new failed" when `owner` is not null) when ggml
// cannot make one. Its CPU work runs on the session's persistent thread pool
// (core/cpu_pool.h): a new architecture gets the pool by making its schedulers here
// or with new_session_sched.
bool ensure_sched(SessionCore &session, const std::vector<ggml_backend_t> &backends, const char *owner);

// Resets the scheduler and allocates the graph through it, logged under `owner`.
bool sched_alloc(SessionCore &session, ggml_cgraph *graph, const char *owner, int line, int extent = -1);

// The decode path of a device kind: true for the one-graph-per-step path.
bool uses_cpu_decode_path(int32_t device_kind);

// The token budget of T encoder frames: 12 per second of audio, at least 512, at most
// what the context leaves after the prompt, never below 0.
int32_t token_budget(int32_t T, double frame_ms, int32_t n_ctx, int32_t prompt_len);

// The smallest 1024 x 2^k not below `need`, capped at `cap`.
int32_t step_window(int64_t need, int32_t cap);

// Drops special tokens (unless kept), decodes, removes one leading space.
std::string final_text(const Tokenizer &tok, const std::vector<int32_t> &tokens, bool keep_special);

// The log-mel features of one recording into session.mel (their frame count in
// *n_frames), refused with 16 when the encoder would get more than `pos_emb_max_len`
// frames (below 1: no limit); the front-end's time is added to session.mel_us.
sonaro_status compute_features(EncDecSession &session, const MelFrontend &frontend, const char *owner,
                               const float *pcm, int n_samples, int32_t subsampling_factor, int32_t pos_emb_max_len,
                               int64_t max_audio_ms, int32_t *n_frames);

// Encodes the session's `n_frames` mel frames (session.mel) into session.enc_host with
// the encoder `build` makes, its position table `enc_d_model` wide; the encoder's
// length in *T_out. The mel and position inputs are dumped, then `dump_taps` dumps
// the graph's taps under the architecture's names. Log lines begin "<owner> run".
sonaro_status encode_to_host(EncDecSession &session, const char *owner, const std::vector<ggml_backend_t> &backends,
                             int32_t enc_d_model, const EncoderBuilder &build, int32_t n_frames,
                             const std::function<void(const EncoderGraph &)> &dump_taps, int32_t *T_out);

// The cross keys and values of the session's encoder output (session.enc_host, T_enc
// frames) into its cache; logged under "<owner> run".
sonaro_status cross_kv_pass(EncDecSession &session, const DecoderDesc &dec, int32_t T_enc, const char *owner);

// The greedy decode after the prompt pass: from `first` (the argmax after the prompt's
// `prompt_len` tokens, already in the cache), a token a step until end-of-text
// (`eos`), the budget of `max_new` tokens counting `first`, a full cache or the
// repetition guard. On the one-graph-per-step path of `device_kind` a fresh one-token
// graph each step; elsewhere one reusable step graph over a window of the cache.
// `tokens` gets every token but end-of-text. Returns 0 at end-of-text, 18 when the
// budget or the cache ran out, 19 when the guard cut a repeating block, 13 on abort,
// or the error that stopped it; log lines begin with "<owner> run".
// `limit` names what a truncation reached in its warning, `limit_value` gives its size
// (below 0: the cache's context), `advice` ends the line. With dumping on, the
// one-graph-per-step path dumps the raw logits of the step at position `dump_at` as
// `dump_name` (stage "decoder.logits_raw.gen"). Its warnings (truncation, repetition)
// are logged at `warn_level`. With `step_windows` the one-graph-per-step path gives the
// same tokens from one step graph reused over growing windows of cache positions
// (masked past the step), unless it has a step to dump: for small decoders, whose
// steps cost less than building and allocating a graph. A `truncation_line` (a format
// taking the "<owner> run" text and the token count) replaces the truncation warning
// and also reports a cache that ran out inside the loop, once, in place of the
// "KV cache full" and "hit max_n_kv" lines.
sonaro_status decode_greedy(EncDecSession &session, const DecoderDesc &dec, int32_t device_kind, int32_t T_enc,
                            int32_t prompt_len, int32_t first, int32_t max_new, int32_t eos, const char *owner,
                            std::vector<int32_t> &tokens, const char *limit = "the generation budget / decoder context",
                            const char *advice = "", int32_t limit_value = -1, int32_t dump_at = -1,
                            const char *dump_name = nullptr, int warn_level = SONARO_LOG_WARN,
                            bool step_windows = false, const char *truncation_line = nullptr);

// One 32-bit value in or out of a backend tensor.
void set_i32(ggml_tensor *t, int32_t v);
int32_t read_i32(const ggml_tensor *t);

// The index of the largest value (lowest on ties; 0 for fewer than two values).
int32_t host_argmax(const float *row, int64_t n);
// host_argmax of an F32 tensor's values, read back a few thousand at a time (no host
// copy of the whole row).
int32_t tensor_argmax(const ggml_tensor *t);

}  // namespace sonaro::enc_dec
