#pragma once

// The granite5 CTC recogniser: stacked log-mel and delta features, a conformer encoder
// whose attention stays inside blocks of frames (Shaw relative positions), time
// subsampling by two inside chosen blocks, an optional intermediate CTC read-out fed
// back into the encoder (self-conditioning), and greedy CTC decoding. This file holds
// the model file's records, the model and session classes and every function of the
// "granite_speech5_ctc" descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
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

namespace sonaro::granite5_ctc {

struct Granite5CtcHParams : granite_load::FrontendHParams {
  std::string variant;
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t intermediate = 0;
  int32_t input_dim = 0;
  int32_t output_dim = 0;
  int32_t conv_kernel_size = 0;
  int32_t conv_expansion = 0;
  int32_t context_size = 0;
  int32_t max_pos_emb = 0;
  int32_t self_cond_layer = 0;
  std::vector<int32_t> subsample_layers;  // ascending
  int32_t blank_id = 0;
  float dither = 0.0f;  // stored only
  bool deltas = true;
  int32_t delta_win_length = 0;
  float logmel_floor_db = 0.0f;  // stored only
  int32_t stack_factor = 0;

  // 64-bit: a file's widths may be large enough for their product to leave 32 bits.
  int64_t att_dim() const { return static_cast<int64_t>(n_heads) * head_dim; }
  int64_t conv_dim() const { return static_cast<int64_t>(hidden) * conv_expansion; }
  bool subsamples_at(int32_t block) const;
};

// The granite encoders' block record (file tensors in file order, then the folded
// batch norm).
using Granite5CtcBlockWeights = granite_conformer::BlockWeights;

struct Granite5CtcWeights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
  ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  std::vector<Granite5CtcBlockWeights> blocks;
  ggml_tensor *mel_filterbank = nullptr;
  ggml_tensor *window = nullptr;
};

class Granite5CtcModel : public sonaro_model {
 public:
  ~Granite5CtcModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  Granite5CtcHParams hparams;
  Granite5CtcWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

class Granite5CtcSession : public sonaro_session {
 public:
  ~Granite5CtcSession() override;

  std::vector<float> features;  // the last front-end output: input_dim values a stacked frame
  // The last CTC logits (output_dim values an encoder frame), kept only when asked for:
  // a run decodes them where the encoder left them, so no copy of every frame's scores
  // is made beside the encoder's buffers.
  bool keep_logits = false;
  std::vector<float> logits;
  // Frames a slice of the self-conditioning read-out takes (0: as many as 8 MB of
  // class scores hold).
  int64_t self_cond_slice = 0;
};

// The descriptor of "granite_speech5_ctc".
extern const ArchOps kGranite5CtcOps;

// Slot 1.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
// Every key read and checked: 0, 1 (null handle) or 4.
int load_hparams(const gguf_context *gguf, Granite5CtcHParams &hp);
// Every tensor bound and checked: 0, 1 (null context) or 4.
int load_tensors(ggml_context *weights, const Granite5CtcHParams &hp, Granite5CtcWeights &w);
void set_model_defaults(sonaro_model &model);
// Slot 2.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);

// The encoder input of one utterance: Ts rows of input_dim values (mel and, with
// deltas, delta values of stack_factor consecutive frames). 0; 1 for too few samples;
// 4 when the front end's output does not fit; or the front end's own status. The
// outputs are untouched on failure.
int stack_features(const MelFrontend &frontend, const Granite5CtcHParams &hp, const float *samples, int64_t count,
                   int n_threads, std::vector<float> &out, int32_t &out_frames);

// One length met while walking the blocks, with the masks of that length.
struct LengthGroup {
  int32_t length = 0;
  int32_t n_blocks = 0;
  ggml_tensor *pad_mask = nullptr;
  ggml_tensor *zero_pad = nullptr;
  ggml_tensor *frame_mask = nullptr;
};

struct NamedTensor {
  std::string name;
  ggml_tensor *tensor = nullptr;
};

struct EncoderGraph {
  ggml_tensor *input = nullptr;     // "mel.in" [input_dim, T, B]
  ggml_tensor *pos_rows = nullptr;  // "enc.pos_rows" [2c - 1]
  std::vector<LengthGroup> groups;
  std::vector<int32_t> block_group;
  ggml_tensor *out = nullptr;     // "enc.out" [hidden, T_out, B]
  ggml_tensor *logits = nullptr;  // "enc.ctc_logits" [V, T_out, B]
  ggml_cgraph *graph = nullptr;
  int32_t T_out = 0;
  int32_t batch = 0;
  std::vector<int32_t> out_lengths;
  std::vector<NamedTensor> named;
  std::vector<int32_t> lengths;  // the utterance lengths given (empty for one utterance)
  int32_t T = 0;
};

// Builds the encoder over T stacked frames (utterances of `lengths`, padded to T; empty
// for one utterance). The graph stays null after a log line when the audio collapses
// at a subsampling block or a shape does not fit; `collapsed` tells the two apart.
// Without dumps the self-conditioning read-out runs in slices of `self_cond_slice`
// frames (0: as many as 8 MB of class scores hold).
EncoderGraph build_encoder_graph(ggml_context *ctx, const Granite5CtcWeights &w, const Granite5CtcHParams &hp,
                                 int32_t T, const std::vector<int32_t> &lengths, bool *collapsed = nullptr,
                                 int64_t self_cond_slice = 0);

// Encodes the session's features (B x T x input_dim values) into `eg`: 0; 1 when the
// audio is too short for the subsampling blocks; 4, 7 or 8.
sonaro_status encode(Granite5CtcSession &s, const Granite5CtcModel &m, int32_t T, const std::vector<int32_t> &lengths,
                     EncoderGraph &eg);

std::vector<int32_t> relative_position_rows(int32_t context, int32_t max_pos_emb);
std::vector<float> block_pad_mask(int32_t context, int32_t length, const std::vector<int32_t> &lengths);
std::vector<float> frame_mask(int32_t length, const std::vector<int32_t> &lengths);

// One emitted label of the greedy CTC read-out.
struct CtcToken {
  int32_t id = 0;
  float p = 0.0f;
  int32_t frame = 0;
};

void ctc_greedy(const float *logits, int32_t frames, int32_t V, int32_t blank_id, std::vector<CtcToken> &out);
void fill_result(sonaro_session &s, const Tokenizer &tok, const std::vector<CtcToken> &tokens, int64_t audio_ms);
// The logits of one utterance (frames x V) into the session's result; `index` names
// the utterance of a batch in the dump (-1: a single run).
int decode_ctc(Granite5CtcSession &s, const Granite5CtcModel &m, const float *logits, int32_t frames, int32_t V,
               int64_t audio_ms, int index);
// The whitespace rule of the texts: tab, line feed, carriage return and space runs
// become one space; none at the start or the end.
std::string normalize_whitespace(const std::string &raw);

// Slots 3 and 4.
sonaro_status run(sonaro_session *session, const float *samples, int count, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *params);

}  // namespace sonaro::granite5_ctc
