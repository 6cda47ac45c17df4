#pragma once

// The sensevoice recogniser: filter-bank features stacked to a low frame rate with
// CMVN, four learned prefix rows (language, event, emotion, text normalisation) ahead
// of the audio frames, a SAN-M encoder and a CTC head read greedily. This file holds
// the model file's records, the session and the hooks of the "sensevoice" descriptor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/sanm_encoder.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/fbank.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::sensevoice {

// Rows of the learned prefix table.
inline constexpr int32_t kPrefixRows = 16;
inline constexpr int32_t kPrefixPositions = 4;
inline constexpr int32_t kEventId = 1;
inline constexpr int32_t kEmotionId = 2;

struct SenseVoiceHParams {
  // Encoder.
  int32_t n_blocks = 0;
  int32_t tp_blocks = 0;
  int32_t d_model = 0;
  int32_t d_input = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t kernel_size = 0;
  int32_t sanm_shift = 0;  // read and kept; the memory block pads symmetrically
  std::string attention_type;
  bool normalize_before = true;  // read and kept; every layer normalises first
  int32_t n_vocab = 0;           // the tokenizer's token count
  // Front-end.
  std::string type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;  // read and kept; the front-end picks its own transform size
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string fbank_style;
  float dither = 0.0f;  // read and kept; features are never dithered
  bool upscale_samples = true;
  bool snip_edges = true;  // read and kept; frames always start inside the audio
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;
  // Rows of the prefix table.
  int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
  int32_t withitn = 0, woitn = 0;

  // The language row for a run's language text (null, empty, "auto" and unknown
  // texts: automatic).
  int32_t language_id(const char *language) const;
};

struct SenseVoiceWeights {
  ggml_tensor *cmvn_shift = nullptr;
  ggml_tensor *cmvn_scale = nullptr;
  ggml_tensor *embed = nullptr;  // [d_input, 16]
  SanmEncoderWeights encoder;
  ggml_tensor *ctc_w = nullptr;  // [d_model, n_vocab]
  ggml_tensor *ctc_b = nullptr;
};

class SenseVoiceModel : public sonaro_model {
 public:
  ~SenseVoiceModel() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  SenseVoiceHParams hparams;
  SenseVoiceWeights weights;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  std::unique_ptr<FbankFrontend> frontend;
};

class SenseVoiceSession : public sonaro_session {
 public:
  std::vector<float> features;
  std::vector<float> positions;
  std::vector<float> log_probs;
  std::vector<int32_t> ids;
};

// The descriptor of the architecture "sensevoice".
extern const ArchOps kSenseVoiceOps;

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *params);
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int count,
                        const sonaro_run_params *params);

// Reads every key and checks them: 0, 1 (null file) or 4 after a message.
int load_hparams(const gguf_context *gguf, SenseVoiceHParams &hp);
// Binds every tensor: 0, 1 (null context) or 4.
int build_sensevoice_weights(ggml_context *weights, const SenseVoiceHParams &hp, SenseVoiceWeights &w);
// One SAN-M layer under `prefix`.
int bind_sanm_layer(ggml_context *weights, const char *prefix, int32_t width, int32_t d_model, int32_t d_ff,
                    int32_t kernel_size, SanmLayerWeights &out);

// The filter-bank front-end's configuration for the model.
FbankFrontendConfig frontend_config(const SenseVoiceHParams &hp, std::vector<float> shift, std::vector<float> scale);

// Duration in whole milliseconds of a sample count (64-bit: counts of any length).
int64_t duration_ms(int64_t n_samples, int32_t sample_rate);

// The prefix rows of a run: language, event, emotion, text normalisation.
struct PrefixIds {
  int32_t language, event, emotion, textnorm;
};
PrefixIds prefix_ids(const SenseVoiceHParams &hp, const sonaro_run_params *params);

// Greedy CTC over `positions` rows of `n_vocab` log-probabilities into the session's
// current result.
void decode_ctc_result(SenseVoiceSession &session, const SenseVoiceModel &model, const sonaro_run_params *params,
                       const float *log_probs, int32_t positions, int32_t n_vocab, const char *language,
                       int64_t n_samples);

// The greedy CTC ids of a log-probability table: argmax per row (first of equal
// maxima), blank 0 and repeats dropped.
void ctc_greedy(const float *log_probs, int32_t positions, int32_t n_vocab, std::vector<int32_t> &ids);

}  // namespace sonaro::sensevoice
