#pragma once

// ecapa_tdnn: the spoken-language identifier. An ECAPA-TDNN network (a first
// time-delay convolution, three Res2Net blocks with squeeze-excitation, multi-layer
// feature aggregation, attentive statistics pooling) over log-mel features, ending in
// one logit per language label.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ops.h"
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

namespace sonaro::ecapa_tdnn {

constexpr const char *kOwner = "ecapa_tdnn";
constexpr const char *kDefaultVariant = "lang-id-voxlingua107-ecapa";
constexpr int kStages = 5;
constexpr int kScale = 8;  // Res2Net sub-bands

struct Hparams {
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t hop_length = 0;
  int32_t win_length = 0;
  int32_t num_mels = 0;
  std::string window;
  std::string pad_mode;
  float log_clamp_min = 0.0f;
  float top_db = 0.0f;
  std::string normalize;
  std::vector<int32_t> channels;
  std::vector<int32_t> kernel_sizes;
  std::vector<int32_t> dilations;
  int32_t res2net_scale = 0;
  int32_t se_channels = 0;
  int32_t attention_channels = 0;
  float asp_eps = 0.0f;
  int32_t embedding_dim = 0;
  int32_t classifier_hidden = 0;
  float classifier_leaky_slope = 0.0f;
  int32_t n_labels = 0;

  // Padding of stage s: (k - 1) * d / 2.
  int32_t padding(int s) const { return (kernel_sizes[s] - 1) * dilations[s] / 2; }
  // Columns of the first convolution's im2col rows: num_mels * k[0] rounded up to 32.
  int32_t kpad() const { return (num_mels * kernel_sizes[0] + 31) / 32 * 32; }
};

// One convolution or linear unit: weight, bias, batch-norm scale and shift.
struct Unit {
  ggml_tensor *weight = nullptr;
  ggml_tensor *bias = nullptr;
  ggml_tensor *scale = nullptr;
  ggml_tensor *shift = nullptr;
};

struct Block {
  Unit tdnn1;
  Unit res2[kScale - 1];
  Unit tdnn2;
  ggml_tensor *se_c1_w = nullptr, *se_c1_b = nullptr, *se_c2_w = nullptr, *se_c2_b = nullptr;
};

struct Tensors {
  ggml_tensor *mel_filterbank = nullptr;
  Unit conv0;  // weight as stored (tap-major)
  ggml_tensor *conv0_im2col = nullptr;
  Block blk[3];
  // Per block, the seven res2 convolution weights rearranged for one matrix product over
  // op_res2_gather's rows: {w * k, w, 7}, row o of unit j holds tap i's weights of
  // output o at columns i * w .. i * w + w - 1.
  ggml_tensor *res2_im2col[3] = {nullptr, nullptr, nullptr};
  ggml_tensor *mfa_w[3] = {nullptr, nullptr, nullptr};
  ggml_tensor *mfa_bias = nullptr, *mfa_scale = nullptr, *mfa_shift = nullptr;
  ggml_tensor *asp_x = nullptr, *asp_mean = nullptr, *asp_std = nullptr;
  ggml_tensor *asp_bias = nullptr, *asp_scale = nullptr, *asp_shift = nullptr;
  ggml_tensor *asp_attn_w = nullptr, *asp_attn_b = nullptr;
  ggml_tensor *fc_w = nullptr, *fc_b = nullptr;
  ggml_tensor *l1_w = nullptr, *l1_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
};

struct Model : sonaro_model {
  ~Model() override;

  Hparams hp;
  Tensors t;
  ggml_context *weights = nullptr;
  load_common::WeightStorage storage;
  DevicePlan plan;
  ggml_context *derived_ctx = nullptr;
  ggml_backend_buffer_t derived_buffer = nullptr;
  LanguageLabelTable labels;
  std::unique_ptr<MelFrontend> frontend;
  int32_t widened = 0;  // Q8_0 tensors widened to F16 at load
  Res2Step res2_steps[3][kScale];  // per block, bands 1..7 (entry 0 unused)
};

// A compute buffer up to this size stays with its session between runs (eight seconds
// of audio, what the application identifies, need about 40 MiB): its memory is then
// touched once, not paged in afresh by every run. A larger one goes after its run.
constexpr size_t kKeptComputeBytes = size_t{64} << 20;

struct Session : sonaro_langid_session {
  ~Session() override;
  void release_scratch() override;

  // The scheduler with its compute buffer (see kKeptComputeBytes); the base's per-run
  // scheduler slot stays empty.
  ggml_backend_sched_t kept_sched = nullptr;

  std::vector<float> mel;       // num_mels rows of T
  std::vector<float> features;  // T rows of num_mels
  std::vector<float> im2col;    // T rows of Kpad
};

struct GraphTensors {
  ggml_tensor *input = nullptr;  // "fe.mel.im2col"
  ggml_tensor *logits = nullptr;
  ggml_tensor *blk0_out = nullptr;
  ggml_tensor *tdnn1_out = nullptr;  // block 1
  ggml_tensor *res2_out = nullptr;   // block 1
  ggml_tensor *se_out = nullptr;     // block 1, only while dumps are enabled
  ggml_tensor *blk_out[3] = {nullptr, nullptr, nullptr};
  ggml_tensor *mfa_out = nullptr;
  ggml_tensor *attn_logits = nullptr;  // only while dumps are enabled
  ggml_tensor *asp_out = nullptr;
  ggml_tensor *emb = nullptr;
  ggml_tensor *hidden = nullptr;
  ggml_cgraph *graph = nullptr;
};

// The architecture's descriptor (the registry's "ecapa_tdnn" entry).
extern const ArchOps kArchOps;
inline const ArchOps &arch_ops() { return kArchOps; }

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out);
int load_hparams(const gguf_context *gguf, Hparams &out);
int read_stage_array(const gguf_context *gguf, const char *key, std::vector<int32_t> &out);
int build_label_table(std::vector<std::string> codes, std::vector<std::string> names,
                      const std::vector<std::string> &aliases, const char *owner, LanguageLabelTable &out);
int load_tensors(ggml_context *weights, const Hparams &hp, Tensors &t);
int load_conv_bn(ggml_context *weights, const std::string &prefix, const std::vector<ggml_type> &weight_types,
                 const std::vector<int64_t> &weight_ne, int64_t out_width, Unit &unit);
int stream_weights(const std::string &path, const gguf_context *gguf, ggml_context *weights,
                   load_common::WeightStorage &storage);
// Q8_0 blocks to F16 halves on up to default_thread_count(8) threads (one thread when
// there are fewer than 128 blocks). `n` is a multiple of 32.
void widen_q8_0(const void *q8, ggml_fp16_t *out, int64_t n);
// Worker count of widen_q8_0 for nb blocks.
int widen_workers(int64_t nb);

const LanguageLabelTable *info(const sonaro_model *model);
sonaro_langid_session *new_session(sonaro_model *model, int32_t n_threads);
sonaro_status run(sonaro_langid_session *session, const float *pcm, int32_t n, std::vector<float> *logits);

void im2col_features(const Hparams &hp, const float *features, int32_t T, std::vector<float> &out);
// The network over T frames. With `taps`, the intermediate tensors named in
// GraphTensors are kept as outputs (and the block-1 Res2Net works on a copy of the
// tdnn1 output, so that the latter survives); the dumps use it.
void build_graph(GraphTensors &g, ggml_context *ctx, const Model &model, int32_t T, bool taps);

}  // namespace sonaro::ecapa_tdnn
