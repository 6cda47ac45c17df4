#pragma once

// Loading pieces the encoder-decoder recognisers share (canary and cohere_asr): the
// front-end keys and the log-mel front-end built from them, the conformer encoder's
// tensors, the batch norm folded into one scale and shift per channel, and F16
// pointwise weights widened for the CPU. The templates read records whose front-end
// and encoder fields carry the same names in both architectures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "blocks/enc_dec.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "gguf/readers.h"
#include "loader/model_file.h"
#include "weights/weights.h"

namespace sonaro::enc_dec {

// Weight type sets of the model files.
extern const std::vector<ggml_type> kF32Types;
extern const std::vector<ggml_type> kF32F16Types;
extern const std::vector<ggml_type> kMatrixTypes;

// Logs the formatted message at level 3 and answers 4.
int load_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

bool is_pow2(int32_t v);

// Binds the tensors in order while every earlier one was found; `ok` ends false after
// the first failure (which check_weight_tensor has logged).
struct TensorBinder {
  ggml_context *ctx;
  const char *owner;
  bool ok = true;
  void operator()(ggml_tensor *&slot, const std::string &name, const std::vector<ggml_type> &types,
                  const std::vector<int64_t> &ne);
};

// The pre-encode tensors and `n_layers` encoder blocks.
struct EncoderDims {
  int64_t d_model, n_heads, d_ff, conv_kernel, channels, num_mels, subsampling_factor, n_layers;
};
void bind_encoder_blocks(TensorBinder &bind, const EncoderDims &dims, conformer::PreEncodeWeights &pre,
                         std::vector<EncoderBlockWeights> &blocks);

// The stt.frontend.* keys into hp's front-end fields (owner names the messages).
template <class HP>
int read_frontend_keys(const gguf_context *g, const char *owner, HP &hp) {
  if (int st = gguf_require_string(g, "stt.frontend.type", owner, hp.frontend_type)) return st;
  int32_t *const u32[] = {&hp.num_mels, &hp.sample_rate, &hp.n_fft, &hp.win_length, &hp.hop_length};
  const char *const u32_keys[] = {"stt.frontend.num_mels", "stt.frontend.sample_rate", "stt.frontend.n_fft",
                                  "stt.frontend.win_length", "stt.frontend.hop_length"};
  for (int i = 0; i < 5; ++i)
    if (int st = gguf_require_u32(g, u32_keys[i], owner, *u32[i])) return st;
  if (int st = gguf_require_string(g, "stt.frontend.window", owner, hp.window)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", owner, hp.normalize)) return st;
  float *const f32[] = {&hp.dither, &hp.pre_emphasis, &hp.f_min, &hp.f_max};
  const char *const f32_keys[] = {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min",
                                  "stt.frontend.f_max"};
  for (int i = 0; i < 4; ++i)
    if (int st = gguf_require_f32(g, f32_keys[i], owner, *f32[i])) return st;
  return gguf_optional_string(g, "stt.frontend.pad_mode", owner, "reflect", hp.pad_mode);
}

// Builds the log-mel front-end from hp's fields and the file's optional filterbank
// and window tensors: 0, or 4 after a message.
int make_mel_frontend(gguf_context *g, const ModelFile &file, const char *owner, MelFrontendConfig config,
                      std::optional<MelFrontend> &out);
template <class HP>
int make_mel_frontend(gguf_context *g, const ModelFile &file, const char *owner, const HP &hp,
                      std::optional<MelFrontend> &out) {
  MelFrontendConfig fc;
  fc.sample_rate = hp.sample_rate;
  fc.n_mels = hp.num_mels;
  fc.n_fft = hp.n_fft;
  fc.win_length = hp.win_length;
  fc.hop_length = hp.hop_length;
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  fc.pad_mode = hp.pad_mode;
  return make_mel_frontend(g, file, owner, std::move(fc), out);
}

// Every block's batch norm folded into bn_scale and bn_shift, in one buffer of
// `backend`: 0, or 7.
int fuse_batch_norm(std::vector<EncoderBlockWeights> &blocks, int64_t d_model, ggml_backend_t backend,
                    ggml_context *&ctx, ggml_backend_buffer_t &buffer);

// F16 pointwise convolution weights widened to F32 on a CPU primary device (the slots
// then point at the copies; the originals' pages of a mapped file are released).
int promote_pointwise(const DevicePlan &plan, std::vector<EncoderBlockWeights> &blocks,
                      const load_common::WeightStorage &storage, const char *owner, ggml_context *&ctx,
                      ggml_backend_buffer_t &buffer);

}  // namespace sonaro::enc_dec
