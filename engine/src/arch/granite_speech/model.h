#pragma once

// The granite_speech recogniser: pairs of log-mel frames pass a block-attention
// conformer (a CTC-shaped bypass in the middle of the stack, optional concatenation
// of intermediate states), a query transformer turns each window of encoder frames
// into a few audio tokens, and a decoder-only language model with four scalar
// multipliers answers a chat prompt that holds those tokens. This file holds the
// model file's records, the model and session classes and every function of the
// "granite_speech" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_load.h"
#include "blocks/conformer.h"
#include "blocks/granite_load.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "run/lm_graphs.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::granite {

// Layer counts one graph of fixed capacity can hold (ggml aborts when a graph
// overflows, so a file beyond them is refused at load).
constexpr int32_t kMaxEncoderLayers = 64;
constexpr int32_t kMaxProjectorLayers = 48;
constexpr int32_t kMaxDecoderLayers = 128;

struct GraniteHParams : granite_load::FrontendHParams {
  std::string variant;
  int32_t enc_n_layers = 0;
  int32_t enc_hidden = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_input_dim = 0;
  int32_t enc_output_dim = 0;
  int32_t feedforward_mult = 0;
  int32_t conv_kernel_size = 0;
  int32_t conv_expansion = 0;
  int32_t max_pos_emb = 0;
  int32_t context_size = 0;
  std::vector<int32_t> cat_hidden_layers;
  int32_t prj_n_layers = 0;
  int32_t prj_hidden = 0;
  int32_t prj_intermediate = 0;
  int32_t prj_n_heads = 0;
  int32_t prj_encoder_hidden = 0;
  int32_t prj_cross_attn_frequency = 0;  // carried only
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 0.0f;
  int32_t prj_max_pos_emb = 0;  // carried only
  std::string prj_position_embedding_type;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  float embedding_multiplier = 0.0f;
  float logits_scaling = 0.0f;
  float attention_multiplier = 0.0f;
  float residual_multiplier = 0.0f;
  int32_t audio_token_id = 0;  // carried only
  int32_t downsample_rate = 0;
  int32_t window_size = 0;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1;
  int32_t n_pieces = 0;
  float dither = 0.0f;  // read, unused
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  bool center = true;  // read, unused

  // 64-bit: a file's widths may be large enough for their products to leave 32 bits.
  int64_t enc_att() const { return static_cast<int64_t>(enc_n_heads) * enc_head_dim; }
  int64_t conv_dim() const { return static_cast<int64_t>(enc_hidden) * conv_expansion; }
  int64_t enc_ff() const { return static_cast<int64_t>(enc_hidden) * feedforward_mult; }
  int64_t dec_q() const { return static_cast<int64_t>(dec_n_heads) * dec_head_dim; }
  int64_t dec_kv() const { return static_cast<int64_t>(dec_n_kv_heads) * dec_head_dim; }
  // Audio tokens per projector window.
  int32_t tokens_per_window() const { return downsample_rate > 0 ? window_size / downsample_rate : 3; }
};

using GraniteEncoderBlock = granite_conformer::BlockWeights;

struct GraniteQFormerBlock {
  ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
  ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr;
  ggml_tensor *norm_sa_w = nullptr, *norm_sa_b = nullptr;
  ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
  ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr;
  ggml_tensor *norm_ca_w = nullptr, *norm_ca_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};
static_assert(sizeof(GraniteQFormerBlock) == 26 * sizeof(ggml_tensor *));

struct GraniteWeights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
  ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  std::vector<GraniteEncoderBlock> enc_blocks;
  ggml_tensor *query = nullptr;
  ggml_tensor *proj_linear_w = nullptr, *proj_linear_b = nullptr;
  ggml_tensor *qformer_norm_w = nullptr, *qformer_norm_b = nullptr;
  std::vector<GraniteQFormerBlock> qformer_blocks;
  ggml_tensor *token_embd = nullptr;
  std::vector<causal_lm::DecoderLayerTensors> dec_layers;
  ggml_tensor *output_norm = nullptr;
  ggml_tensor *output = nullptr;  // null when tied
};

class GraniteModel : public sonaro_model {
 public:
  ~GraniteModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  GraniteHParams hparams;
  GraniteWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  causal_lm::GateUpStorage gate_up;
  std::optional<MelFrontend> frontend;
  std::string chat_template;
  int32_t audio_id = -1, end_of_text_id = -1, pad_piece_id = -1, start_of_role_id = -1, end_of_role_id = -1;
  uint64_t file_bytes = 0;  // size of the model file; the batch's cache budget scales with it
};

class GraniteSession : public sonaro_session {
 public:
  ~GraniteSession() override;

  std::vector<float> features;
  std::vector<float> audio_tokens;
  int32_t n_audio = 0;
  bool decoder_flash = true;
  causal_lm::KvCache kv_cache;
  causal_lm::KvCache kv_cache_batched;
  int32_t batched_kv_n_seq = 0;
  int32_t batched_kv_n_ctx = 0;
};

// The descriptor of "granite_speech".
extern const ArchOps kGraniteOps;

// Slot 1.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
// Every key read and checked: 0, 1 (null handle) or 4.
int load_hparams(const gguf_context *gguf, GraniteHParams &hp);
// Every tensor bound and checked: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const GraniteHParams &hp, GraniteWeights &w);
void set_base_capabilities(sonaro_model &model);
// Slot 2.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
// Slot 3.
sonaro_status run(sonaro_session *session, const float *samples, int count, const sonaro_run_params *params);
// Slot 4.
sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *params);
// Slot 11.
sonaro_status validate_run_params(sonaro_session *session, const sonaro_run_params *params);

// The decoder as the shared decoder graphs see it.
lm_decode::LmDecoder decoder_view(const GraniteModel &model);

// ---- Audio half ----

// T rows of 2 x num_mels values (mel frames 2t and 2t + 1). 0; 1 for too little
// audio; 4 when the front end's output does not fit; or the front end's status.
int compute_stacked_mel(const MelFrontend &frontend, int32_t num_mels, const float *samples, int64_t count,
                        int n_threads, std::vector<float> &out, int32_t &out_frames);

// value j = P + Cb - 1 - j, for j = 0 .. 2 Cb - 2.
std::vector<int32_t> make_pos_rows(int32_t context, int32_t max_pos_emb);
// Cb x Cb zeros, with minus infinity in columns L .. Cb - 1 of every row when 0 < L < Cb.
std::vector<float> make_last_block_mask(int32_t context, int32_t L);

struct GraniteEncoderGraph {
  granite_conformer::UtteranceInputs inputs;
  ggml_tensor *out = nullptr;  // "enc.out" [S, T]
  ggml_cgraph *graph = nullptr;
  std::vector<ggml_tensor *> dumps;
};
GraniteEncoderGraph build_encoder_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                        int32_t T);

struct GraniteProjectorGraph {
  ggml_tensor *enc_in = nullptr;   // "proj.enc_in" [S, T]
  ggml_tensor *enc_pad = nullptr;  // "proj.enc_pad" [S, pad], or null
  ggml_tensor *out = nullptr;      // "proj.out" [D, n_tokens]
  ggml_tensor *qformer_out = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t n_win = 0;
  int32_t n_tokens = 0;
  int32_t pad = 0;
};
GraniteProjectorGraph build_projector_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                            int32_t T);
// Attention of q [Nq dq, nq, n_win] onto k, v [Nq dq, nk, n_win], per window and head.
ggml_tensor *qformer_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int n_heads,
                               int head_dim);

// One utterance's features through the encoder and the projector on the session's
// scheduler: the audio tokens (D x n_audio) and their count. Times add to *encode_us.
sonaro_status encode_audio(GraniteSession &s, const GraniteModel &m, const std::vector<float> &features,
                           int32_t T, std::vector<float> &audio_tokens, int32_t &n_audio, int64_t *encode_us,
                           const char *label);

// ---- Prompt ----

bool wants_speaker_attribution(const sonaro_model *model, const sonaro_run_params *params);
bool word_timestamp_mode(const GraniteModel &model, const sonaro_run_params *params);
// The prompt around the audio tokens. 0, 1 or a tokenizer / build_prompt status.
int build_chat_prompt(const GraniteModel &model, const sonaro_run_params *params, int32_t keyword_budget,
                      std::vector<int32_t> &prefix, std::vector<int32_t> &suffix, uint64_t *vocabulary_tokens);

// ---- Result ----

// The text without its time tags; words appended, and one segment when any. Text
// without a well-formed time tag gives no words.
std::string parse_word_timestamps(const std::string &text, int64_t duration_ms, std::vector<ResultWord> &words,
                                  std::vector<ResultSegment> &segments);
// false (nothing changed) when the text holds no speaker tag.
bool parse_speaker_turns(const std::string &text, std::vector<ResultSegment> &segments,
                         std::vector<SpeakerSegment> &speakers, std::string &out_text);

// The output budget for n_audio tokens (tripled in word-timestamp mode), before the floor.
int32_t output_base(const GraniteModel &model, int32_t n_audio, bool word_mode);

// The generated tokens (eos removed) into a result record.
void assemble_result(const GraniteModel &model, const sonaro_run_params *params, const std::vector<int32_t> &tokens,
                     int64_t count, SessionResult &r);

}  // namespace sonaro::granite
