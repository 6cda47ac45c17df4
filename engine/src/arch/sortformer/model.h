#pragma once

// sortformer: the speaker diarizer. A FastConformer encoder (parakeet's: subsampling
// by 8 and conformer layers), a projection into a small post-LN transformer and a
// head giving, for every encoder frame, one sigmoid activity per speaker slot. It
// runs chunk by chunk with a speaker cache and a FIFO of recent frames, so that the
// slots keep their speakers over any length of audio. The same model can live inside
// a parakeet file (under a tensor-name prefix) as that model's diarizer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "backend/backends.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "weights/weights.h"

namespace sonaro {
struct ModelFile;
}

namespace sonaro::sortformer {

constexpr const char *kOwner = "sortformer";
constexpr const char *kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";

struct SortformerHParams {
  int32_t max_speakers = 0;
  int32_t frame_hop = 0;  // samples per output frame
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t feat_in = 0;
  int32_t pos_emb_max_len = 0;
  std::string conv_norm_type;
  int32_t tf_n_layers = 0;
  int32_t tf_d_model = 0;
  int32_t tf_n_heads = 0;
  int32_t tf_d_ff = 0;
  std::string tf_activation;
  bool tf_pre_ln = false;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  int32_t chunk_len = 0;
  int32_t spkcache_len = 0;
  int32_t fifo_len = 0;
  int32_t spkcache_update_period = 0;
};

// One post-LN transformer layer.
struct TransformerBlockWeights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct SortformerHeadWeights {
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  std::vector<TransformerBlockWeights> blocks;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *single_w = nullptr, *single_b = nullptr;
  ggml_tensor *spk_w = nullptr, *spk_b = nullptr;  // bound and checked, not computed
};

// What a diarizer consists of, stand-alone or embedded: its keys, the encoder
// configuration parakeet's graphs take, the encoder and head weights (the folded
// batch norm lives with whoever owns the weights).
struct DiarizerRecord {
  SortformerHParams hp;
  parakeet::ParakeetHParams enc;
  parakeet::ParakeetWeights weights;  // pre-encode and blocks only
  SortformerHeadWeights head;
};

struct SortformerModel : sonaro_model {
  ~SortformerModel() override;

  DiarizerRecord diar;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  ggml_context *bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

// The streaming configuration (encoder frames unless stated).
struct SortformerStreamConfig {
  int32_t chunk_len = 188;
  int32_t left_context = 1;   // in subsampling factors of mel frames
  int32_t right_context = 1;
  int32_t fifo_len = 0;
  int32_t spkcache_len = 188;
  int32_t spkcache_update_period = 188;
  int32_t silence_frames_per_speaker = 3;
  float silence_threshold = 0.2f;
  float score_floor = 0.25f;
  float recent_frame_boost = 0.05f;
  float strong_boost_fraction = 0.75f;
  float weak_boost_fraction = 1.5f;
  float min_positive_fraction = 0.5f;
  int32_t disabled_index = 99999;
  int32_t first_chunk_frames = 0;  // mel frames; 0: off
  int32_t history_frames = 0;      // mel frames
  int32_t drop_frames = 0;
};

// What persists from chunk to chunk: the speaker cache, the FIFO, the silence profile
// and the output so far. All matrices are row-major, one row per frame.
struct SpeakerCacheState {
  std::vector<float> cache_embs, cache_preds;
  int32_t cache_len = 0;
  bool cache_preds_valid = false;
  std::vector<float> fifo_embs, fifo_preds;
  int32_t fifo_count = 0;
  std::vector<float> silence_mean;
  int64_t silence_count = 0;
  std::vector<float> out_preds;
  int32_t out_frames = 0;
  int32_t compress_count = 0;

  // Empty cache, FIFO and output; a zero silence profile of `d_model` values.
  void reset(int32_t d_model);
};

struct SortformerStreamState {
  SpeakerCacheState cache;
  std::vector<float> pos_table, inv_freq;
  std::vector<float> mel_chunk, mel_scratch, chunk_embs, chunk_preds;
};

// Where a streaming pass reads its log-mel windows: n_mels rows of `frames` held whole
// (`matrix`), or computed window by window from a front-end's plan of the input.
struct MelWindows {
  int32_t n_mels = 0;
  int32_t frames = 0;
  const float *matrix = nullptr;
  const MelFrontend *frontend = nullptr;
  const MelWindowPlan *plan = nullptr;
};

struct SortformerSession : sonaro_diarize_session {
  ~SortformerSession() override;

  // Last run: its frames, and n_mels rows of them when the front-end computed them
  // whole (a normalisation without windows, or the offline dumps); else empty.
  std::vector<float> mel;
  int32_t mel_frames = 0;
  SortformerStreamState stream;
};

// What the run hands to the caller (one row per frame).
struct DiarizeOutput {
  std::vector<float> probs;
  int32_t frames = 0;
  int32_t speakers = 0;
  double ms_per_frame = 0.0;
};

extern const ArchOps kSortformerOps;

// Loading.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
// Every key of the record: 0, 1 (null handle) or 4 after a level-3 message.
int read_hparams(const gguf_context *gguf, SortformerHParams &hp);
// The encoder configuration parakeet's graphs take.
void fill_encoder_config(const SortformerHParams &hp, parakeet::ParakeetHParams &enc);
// The keys, encoder configuration and tensors (all names after `prefix`) of a
// diarizer: 0, 1 (null handle or context) or 4. Reads no weight data.
int load_with_prefix(const gguf_context *gguf, ggml_context *weights, const std::string &prefix, DiarizerRecord &out);
int bind_head_tensors(ggml_context *weights, const SortformerHParams &hp, const std::string &prefix,
                      SortformerHeadWeights &out);
// The diarizer's log-mel front-end.
MelFrontendConfig frontend_config(const SortformerHParams &hp);

// Graphs. One post-LN layer over x [width, T]; `mask` is key_pad_mask's (made here
// when null and needed).
ggml_tensor *build_transformer_block(ggml_context *ctx, const TransformerBlockWeights &w, ggml_tensor *x, int width,
                                     int heads, int frames, ggml_tensor *mask);
// The softmax mask of the keys the layer adds to T frames, null when it adds none.
ggml_tensor *key_pad_mask(ggml_context *ctx, int frames, int heads);
struct HeadOutputs {
  ggml_tensor *proj = nullptr, *transformer = nullptr, *probs = nullptr;  // probs [speakers, T]
};
HeadOutputs build_speaker_head(ggml_context *ctx, const DiarizerRecord &d, ggml_tensor *encoder_out);
// The relative positions of T frames: 2T - 1 rows, positions T - 1 down to -(T - 1).
void rel_pos_table(std::vector<float> &table, std::vector<float> &inv_freq, int32_t positions, int32_t width);

// Streaming configuration: the file's values, a latency preset (1 very high, 2 high,
// 3 low), then the environment.
SortformerStreamConfig resolve_stream_config(const SortformerHParams &hp, int32_t latency);
// Applies a preset by its exact name; false when there is none of that name.
bool apply_preset(SortformerStreamConfig &cfg, const char *name);
// Values a pass can run with, before any chunk: false after a level-3 message.
bool check_stream_config(const SortformerStreamConfig &cfg, int32_t subsampling_factor);

// Speaker cache. `chunk_embs` has n_pre rows of d_model, `chunk_preds` `concat`
// rows (cache, FIFO, chunk) of `speakers`.
void update_speaker_cache(SpeakerCacheState &st, const SortformerStreamConfig &cfg, int32_t speakers,
                          int32_t d_model, const float *chunk_embs, int32_t n_pre, const float *chunk_preds,
                          int32_t concat, int32_t lc_enc, int32_t rc_enc);
void compress_speaker_cache(SpeakerCacheState &st, const SortformerStreamConfig &cfg, int32_t speakers,
                            int32_t d_model);
// Per speaker, `scale` x ln 2 added to the k best finite scores (ties: the lower row).
void boost_top_scores(std::vector<float> &scores, int32_t frames, int32_t speakers, int32_t k, float scale);

// The whole streaming pass over a log-mel (n_mels rows of mel_frames) into
// st.cache.out_preds. `session` answers the abort callback and holds the scheduler
// and graph context.
sonaro_status stream_pass(SessionCore &session, SortformerStreamState &st, const DiarizerRecord &d,
                          const std::vector<ggml_backend_t> &backends, const char *backend_name,
                          const SortformerStreamConfig &cfg, const float *mel, int32_t n_mels, int32_t mel_frames);
sonaro_status stream_pass(SessionCore &session, SortformerStreamState &st, const DiarizerRecord &d,
                          const std::vector<ggml_backend_t> &backends, const char *backend_name,
                          const SortformerStreamConfig &cfg, const MelWindows &mel);

// Role table.
int32_t info(const sonaro_model *model);
sonaro_diarize_session *new_session(sonaro_model *model, int32_t n_threads);
sonaro_status check_ext(const sonaro_diarize_params *params);
bool accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag);
sonaro_status run(sonaro_diarize_session *session, const float *pcm, int32_t n, const sonaro_diarize_params *params,
                  SpeakerProbBlock *block);
sonaro_status offline_forward(SortformerSession &s, const SortformerModel &m);

}  // namespace sonaro::sortformer
