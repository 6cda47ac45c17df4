#pragma once

// The granite NAR recogniser: a block-attention conformer over stacked log-mel frames
// gives a pooled BPE CTC hypothesis; a query-transformer projector turns captured
// encoder layers into audio tokens; one bidirectional pass of a decoder-only language
// model over the audio tokens and the hypothesis spread over text slots rewrites every
// slot at once, and the slot predictions collapse into the text. No token loop and no
// key/value cache. This file holds the model file's records, the model and session
// classes and every function of the "granite_speech_nar" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/causal_lm.h"
#include "blocks/conformer.h"
#include "blocks/granite_load.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::granite_nar {

struct GraniteNarHParams : granite_load::FrontendHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_hidden = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_input_dim = 0;
  int32_t enc_output_dim = 0;
  int32_t bpe_output_dim = 0;
  int32_t bpe_pool_window = 0;
  int32_t bpe_blank_id = 0;
  int32_t self_cond_layer = 0;  // stored only
  int32_t feedforward_mult = 0;
  int32_t conv_kernel_size = 0;
  int32_t conv_expansion = 0;
  int32_t max_pos_emb = 0;
  int32_t context_size = 0;
  std::vector<int32_t> layer_indices{-1};
  int32_t prj_n_layers = 0;
  int32_t prj_hidden = 0;
  int32_t prj_mlp_ratio = 0;
  int32_t prj_n_heads = 0;
  int32_t prj_encoder_dim = 0;
  int32_t prj_num_encoder_layers = 0;
  int32_t prj_block_size = 0;
  int32_t prj_downsample_rate = 0;
  int32_t prj_llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  bool prj_attn_bias = true;               // stored only
  bool prj_mlp_bias = true;                // stored only
  bool scale_projected_embeddings = true;  // stored only
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;  // stored only
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;  // stored only
  int32_t vocab_size = 0;
  float embedding_multiplier = 0.0f;
  float logits_scaling = 0.0f;
  float attention_multiplier = 0.0f;
  float residual_multiplier = 0.0f;
  int32_t bos_id = 0;  // the tokenizer's after the load
  int32_t eos_id = 0;
  int32_t pad_id = 0;  // stored only
  std::vector<std::string> ctc_chars;  // stored only

  // 64-bit: a file's widths may be large enough for their products to leave 32 bits.
  int64_t enc_att() const { return static_cast<int64_t>(enc_n_heads) * enc_head_dim; }
  int64_t conv_dim() const { return static_cast<int64_t>(enc_hidden) * conv_expansion; }
  int64_t enc_ff() const { return static_cast<int64_t>(enc_hidden) * feedforward_mult; }
  int64_t prj_ff() const { return static_cast<int64_t>(prj_hidden) * prj_mlp_ratio; }
  int32_t qpb() const { return prj_downsample_rate > 0 ? prj_block_size / prj_downsample_rate : 0; }
  int64_t dec_q() const { return static_cast<int64_t>(dec_n_heads) * dec_head_dim; }
  int64_t dec_kv() const { return static_cast<int64_t>(dec_n_kv_heads) * dec_head_dim; }
};

// The encoder block record shared with the other granite encoders (file tensors in
// file order, then the folded batch norm).
using EncoderBlockWeights = granite_conformer::BlockWeights;

struct ProjectorBlockWeights {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr;
  ggml_tensor *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderBlockWeights {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor *gate_up = nullptr;  // gate and up as one [hidden, 2 x intermediate] matrix, made at load
};

struct GraniteNarWeights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
  ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  ggml_tensor *ctc_bpe_w = nullptr, *ctc_bpe_b = nullptr;  // null without the BPE head
  std::vector<EncoderBlockWeights> enc_blocks;
  std::vector<ggml_tensor *> prj_layer_norm_w, prj_layer_norm_b;
  ggml_tensor *layer_projector_w = nullptr, *layer_projector_b = nullptr;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
  ggml_tensor *out_linear_w = nullptr, *out_linear_b = nullptr;
  ggml_tensor *query = nullptr;
  ggml_tensor *window_positions = nullptr;
  std::vector<ProjectorBlockWeights> prj_blocks;
  ggml_tensor *token_embd = nullptr;
  std::vector<DecoderBlockWeights> dec_blocks;
  ggml_tensor *output_norm = nullptr;
};

class GraniteNarModel : public sonaro_model {
 public:
  ~GraniteNarModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  GraniteNarHParams hparams;
  GraniteNarWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  causal_lm::GateUpStorage gate_up;
  std::optional<MelFrontend> frontend;
};

class GraniteNarSession : public sonaro_session {
 public:
  ~GraniteNarSession() override;

  std::vector<float> features;          // stacked log-mel rows of the last run
  std::vector<float> encoder_output;    // the last capture concatenation
  std::vector<float> audio_embeddings;  // the last projected audio tokens
  int32_t n_frames = 0;
  int32_t n_audio = 0;
  bool encoder_flash = false;
  bool decoder_flash = true;
};

// The descriptor of "granite_speech_nar".
extern const ArchOps kGraniteNarOps;

// Slot 1.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
// Every key read and checked: 0, 1 (null handle) or 4.
int load_hparams(const gguf_context *gguf, GraniteNarHParams &hp);
// Every tensor bound and checked: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const GraniteNarHParams &hp, GraniteNarWeights &w);
void set_model_defaults(sonaro_model &model);
// Slot 2.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
// Slot 3.
sonaro_status run(sonaro_session *session, const float *samples, int count, const sonaro_run_params *params);

// The encoder input: T rows of 2 x num_mels values (mel frames 2t and 2t + 1). 0; 1
// for too little audio; 4 when the front end's output does not fit; or the front
// end's own status.
int stack_features(const MelFrontend &frontend, int32_t num_mels, const float *samples, int64_t count, int n_threads,
                   std::vector<float> &out, int32_t &out_frames);

struct EncoderGraph {
  granite_conformer::UtteranceInputs inputs;
  ggml_tensor *cat_out = nullptr;     // "enc.cat_out" [captures x hidden, T]
  ggml_tensor *ctc_logits = nullptr;  // "enc.ctc_logits" [output_dim, T]
  ggml_tensor *blank_probs = nullptr;
  std::vector<ggml_tensor *> bpe_ids;  // I32, at most 256 windows each
  ggml_tensor *window_mass = nullptr;  // [1, n_windows]
  int32_t n_windows = 0;
  ggml_cgraph *graph = nullptr;
  std::vector<ggml_tensor *> dumps;  // dumped under their own names
};

// The encoder over T stacked frames; failure shows as a missing graph or capture
// concatenation (after a log line).
EncoderGraph build_encoder_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp, int32_t T,
                                 bool flash);
std::vector<int32_t> relative_position_rows(int32_t c, int32_t max_pos_emb);
// c x c zeros, the columns L .. c - 1 of every row at minus infinity when 0 < L < c.
std::vector<float> block_key_mask(int32_t c, int32_t L);
// The BPE hypothesis of the window ids and masses; false when their counts differ.
bool collapse_bpe_windows(const std::vector<int32_t> &ids, const std::vector<float> &masses, int32_t blank,
                          std::vector<int32_t> &out);

struct ProjectorGraph {
  ggml_tensor *enc_in = nullptr;      // "proj.enc_in" [captures x encoder_dim, T]
  ggml_tensor *t_pad_zero = nullptr;  // "proj.t_pad_zero" [prj_hidden, pad]
  ggml_tensor *out = nullptr;         // "proj.out" [llm_dim, qpb x nb]
  ggml_tensor *qformer_out = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t nb = 0;
  int32_t n_tokens = 0;
  int32_t pad = 0;
};

ProjectorGraph build_projector_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                     int32_t T);

// max(8, 2k + 1) slots: hypothesis token i in slot 2i + 1, the filler elsewhere.
void build_text_slots(const std::vector<int32_t> &hypothesis, int32_t filler, std::vector<int32_t> &out);

struct DecoderGraph {
  ggml_tensor *audio_in = nullptr;  // "dec.audio_in" [dec_hidden, n_audio]
  ggml_tensor *text_ids = nullptr;  // "dec.text_ids" I32 [n_text]
  ggml_tensor *positions = nullptr;  // "dec.positions" I32 [n_audio + n_text]
  ggml_tensor *logits = nullptr;     // "dec.text_logits" [vocab, n_text], logits mode only
  std::vector<ggml_tensor *> argmax;  // I32, at most 256 slots each
  ggml_tensor *flat_embeds = nullptr;
  ggml_cgraph *graph = nullptr;
  int32_t n_audio = 0;
  int32_t n_text = 0;
  int32_t n = 0;
};

DecoderGraph build_decoder_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                 int32_t n_audio, int32_t n_text, bool flash, bool logits_mode);
// The greatest class of each slot (ties keep the lowest), collapsed with the filler as blank.
void argmax_collapse(const float *logits, int32_t vocab, int32_t n_slots, int32_t filler, std::vector<int32_t> &out);
// Equal neighbours merge, blanks drop.
void collapse_ctc(const std::vector<int32_t> &ids, int32_t blank, std::vector<int32_t> &out);

}  // namespace sonaro::granite_nar
