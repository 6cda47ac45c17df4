#pragma once

// The parakeet speech model: a FastConformer encoder (log-mel features subsampled
// eightfold, conformer layers with relative-position attention over a limited
// context) and one of three output heads decoded greedily on the host: a
// token-and-duration transducer (TDT), a plain RNN transducer or CTC. This file
// holds the model file's records, the load hook and the small text and prompt
// helpers the runs share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/backends.h"
#include "blocks/conformer.h"
#include "blocks/enc_dec.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::sortformer {
struct DiarizerRecord;
}

namespace sonaro::parakeet {

enum HeadKind : int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };
enum AttStyle : int32_t { kStyleRegular = 0, kStyleChunkedLimited = 1, kStyleChunkedLimitedRc = 2 };

struct ParakeetHParams {
  int32_t head_kind = kHeadTdt;
  // Encoder (the field names the shared encoder-key readers expect).
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  bool use_bias = false;
  bool xscaling = false;
  int32_t att_context_left = -1;
  int32_t att_context_right = -1;
  std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices;
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  int32_t att_context_style = kStyleRegular;
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  int32_t conv_norm_type = 0;  // 0 batch norm, 1 layer norm
  int32_t pre_encode_cache_size = 0;
  int32_t drop_extra_pre_encoded = 0;
  int32_t sampling_frames_first = 0;
  // Transducer heads.
  int32_t predictor_hidden = 0;
  int32_t predictor_n_layers = 0;
  int32_t predictor_vocab = 0;  // blank included
  int32_t joint_hidden = 0;
  int32_t num_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> durations;
  int32_t max_symbols = 10;
  bool symbol_budget_global = false;
  bool length_masking = false;
  bool length_masking_transformers = false;
  // Voice-activity head and long-form segmenter.
  bool has_vad = false;
  int32_t vad_hidden = 0;
  int32_t vad_context_kernel = 0;
  std::string vad_activation;
  float speech_threshold = 0.5f;
  float min_speech_seconds = 0.1f;
  float min_gap_seconds = 0.1f;
  float max_segment_seconds = 30.0f;
  float min_segment_seconds = 1.0f;
  float min_pause_seconds = 0.2f;
  float scan_block_seconds = 120.0f;
  // Front-end.
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "constant";
  int32_t ctc_classes = 0;  // vocabulary plus blank, from head.ctc.weight
  // Prompt adapter.
  bool has_prompt = false;
  int32_t num_prompts = 0;
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;
  // Speaker kernels.
  bool has_spk_kernel = false;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  bool add_bg_spk_kernel = false;
};

struct LstmLayerWeights {
  ggml_tensor *wx = nullptr;  // [Hp, 4Hp]
  ggml_tensor *wh = nullptr;
  ggml_tensor *bias = nullptr;  // [4Hp]
};

struct SpeakerKernelWeights {
  int32_t layer = 0;
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
  bool has_bg = false;
  ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights {
  conformer::PreEncodeWeights pre;
  std::vector<enc_dec::EncoderBlockWeights> blocks;
  ggml_tensor *pred_embed = nullptr;  // [Hp, Vp]
  std::vector<LstmLayerWeights> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
  ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
  std::vector<SpeakerKernelWeights> spk_kernels;
  ggml_tensor *vad_proj_w = nullptr, *vad_proj_b = nullptr;
  ggml_tensor *vad_ctx_w = nullptr, *vad_ctx_b = nullptr;
  ggml_tensor *vad_out_w = nullptr, *vad_out_b = nullptr;
  // The voice-activity scan's own subsampling, made at load: the encoder's stages
  // with the pointwise kernels in F32, and an output projection that is vad.proj's
  // product with the subsampling's (weights and biases), so that the scan projects
  // the flattened frames once, straight to the head's width. Null out_w: not made.
  conformer::PreEncodeWeights vad_pre;
};

// One decoded token: vocabulary id, confidence, the encoder frame it was emitted at
// and the frames it covers (the predicted duration for TDT, 1 otherwise).
struct TdtToken {
  int32_t token = 0;
  float confidence = 0.0f;
  int32_t frame = 0;
  int32_t duration = 1;
};

// The decoder weights copied to host floats at load; read-only afterwards, so any
// number of sessions decode with them at once. Matrices of extents [in, out] are
// `out` rows of `in` floats.
struct HostDecoderWeights {
  int32_t kind = kHeadTdt;
  // Predictor: embedding rows and LSTM layers (gate rows input, forget, cell, output).
  int32_t H = 0;  // predictor width
  int32_t V = 0;  // vocabulary with the blank
  std::vector<float> embed;  // V x H
  struct Lstm {
    std::vector<float> wx, wh, bias;  // 4H x H, 4H x H, 4H
  };
  std::vector<Lstm> lstm;
  // Joint.
  int32_t d_enc = 0, J = 0, n_out = 0;
  std::string activation;
  std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
  // CTC.
  int32_t n_classes = 0;
  int32_t ctc_d = 0;
  std::vector<float> ctc_w, ctc_b;
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  bool symbol_budget_global = false;
  int32_t blank_id = 0;
  int32_t n_tokens = 0;  // non-blank tokens
};

class ParakeetModel : public sonaro_model {
 public:
  ParakeetModel();
  ~ParakeetModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  ParakeetHParams hparams;
  ParakeetWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context *pw_ctx = nullptr;
  ggml_backend_buffer_t pw_buffer = nullptr;
  ggml_context *vad_ctx = nullptr;  // weights.vad_pre's own tensors
  ggml_backend_buffer_t vad_buffer = nullptr;
  std::optional<MelFrontend> frontend;
  HostDecoderWeights decoder;
  bool diarizer_embedded = false;  // the file carries a diarizer
  // The embedded diarizer (null without one): its keys and weights, its folded batch
  // norm and its front-end. multitalker_streams: the speakers are transcribed by the
  // cache-aware stream, else by offline runs.
  std::unique_ptr<sortformer::DiarizerRecord> diarizer;
  ggml_context *diar_bn_ctx = nullptr;
  ggml_backend_buffer_t diar_bn_buffer = nullptr;
  std::optional<MelFrontend> diar_frontend;
  bool multitalker_streams = false;
  // The diarizer's weights as they lie in the file: a multi-talker run reads them in
  // its first phase only, and lets their pages of the mapped file go before the
  // speakers are transcribed.
  std::vector<const ggml_tensor *> diarizer_tensors;
};

// The descriptor of the architecture "parakeet".
extern const ArchOps kParakeetOps;

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);

// Reads and validates every key: 0, 1 (null handle) or 4 after a message.
int read_hparams(const gguf_context *gguf, ParakeetHParams &hp);
// Binds and checks every tensor of the configuration: 0, 1 (null context) or 4.
// Stores the CTC class count in hp.ctc_classes.
int bind_weights(ggml_context *weights, ParakeetHParams &hp, ParakeetWeights &w);
// Copies a weight tensor to floats: false after a message.
bool read_tensor_to_f32(const ggml_tensor *t, std::vector<float> &out);
// The decoder weights of the model's head: 0 or 4 after a message.
int build_host_decoder_weights(const ParakeetModel &model, HostDecoderWeights &out);

// Sample rate 16000, token timestamps, no translation, feature bit 3.
void set_capabilities(sonaro_model &model);

// Whether n samples go to the long-form path (a voice-activity head and more than
// max_segment_seconds of audio).
bool longform_applies(const ParakeetModel &model, int n);
// The prompt index for a language (null or empty: the automatic one), -1 when none.
int prompt_id(const ParakeetHParams &hp, const char *language);
// Special pieces and locale tags such as <en-US>.
bool is_hidden_token(const Tokenizer &tok, int id);
// Collapses runs of spaces and trims spaces at both ends.
void clean_text(std::string &text);

}  // namespace sonaro::parakeet
