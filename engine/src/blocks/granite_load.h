#pragma once

// Loading pieces the granite recognisers share (granite_speech, granite_speech_nar,
// granite5_ctc): the opening of a load, the front-end fields and keys and the
// per-utterance log-mel front end, the encoder's sizes, its input and CTC tensors,
// the decoder's keys, the weights loaded with every block's batch norm folded, the
// published context limits and the release of what a model holds. The templates
// read records whose fields carry the same names in the three architectures.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/backends.h"
#include "blocks/conformer.h"
#include "blocks/enc_dec_load.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "core/teardown.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "gguf/readers.h"
#include "loader/model_file.h"
#include "weights/model_weights.h"
#include "weights/weights.h"

namespace sonaro::granite_load {

// The first steps of every granite load: the model's descriptor and variant (the
// file's, else `default_variant`), its base capabilities (`defaults`), no languages
// yet, then the file's capability flags over them. 0 or the reader's status.
int open_model(const ModelFile &file, const ArchOps &ops, const char *default_variant, void (*defaults)(sonaro_model &),
               sonaro_model &m);

// The front-end fields every granite model's hyperparameters hold (read_frontend_keys
// fills them).
struct FrontendHParams {
  std::string frontend_type;
  int32_t sample_rate = 0;
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string pad_mode = "reflect";
  std::string mel_norm = "htk";
};

// The stt.frontend.* keys every granite file has: "type"; "sample_rate", "num_mels",
// "n_fft", "win_length", "hop_length" (u32); "window", "normalize"; "pad_mode"
// (default "reflect") and "mel_norm" (default "htk"). 0, or the reader's status.
template <class HP>
int read_frontend_keys(const gguf_context *g, const char *owner, HP &hp) {
  if (int st = gguf_require_string(g, "stt.frontend.type", owner, hp.frontend_type)) return st;
  const std::pair<const char *, int32_t *> geometry[] = {
      {"stt.frontend.sample_rate", &hp.sample_rate},
      {"stt.frontend.num_mels", &hp.num_mels},
      {"stt.frontend.n_fft", &hp.n_fft},
      {"stt.frontend.win_length", &hp.win_length},
      {"stt.frontend.hop_length", &hp.hop_length},
  };
  for (const auto &[key, out] : geometry)
    if (int st = gguf_require_u32(g, key, owner, *out)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.window", owner, hp.window)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", owner, hp.normalize)) return st;
  if (int st = gguf_optional_string(g, "stt.frontend.pad_mode", owner, "reflect", hp.pad_mode)) return st;
  return gguf_optional_string(g, "stt.frontend.mel_norm", owner, "htk", hp.mel_norm);
}

// The conformer's sizes granite_speech and granite_speech_nar both store below
// `prefix` ("stt.granite.encoder."), u32 each, into hp's enc_* fields and the
// convolution's: first "n_layers", "hidden", "n_heads", "head_dim", "input_dim",
// "output_dim" (read_encoder_sizes), then, after any keys of the file's own,
// "feedforward_mult", "conv_kernel_size", "conv_expansion", "max_pos_emb" and
// "context_size" (read_encoder_block_keys). 0, or the reader's status.
template <class HP>
int read_encoder_sizes(const gguf_context *g, const char *owner, const std::string &prefix, HP &hp) {
  const std::pair<const char *, int32_t *> sizes[] = {
      {"n_layers", &hp.enc_n_layers}, {"hidden", &hp.enc_hidden},       {"n_heads", &hp.enc_n_heads},
      {"head_dim", &hp.enc_head_dim}, {"input_dim", &hp.enc_input_dim}, {"output_dim", &hp.enc_output_dim},
  };
  for (const auto &[key, out] : sizes)
    if (int st = gguf_require_u32(g, (prefix + key).c_str(), owner, *out)) return st;
  return 0;
}

template <class HP>
int read_encoder_block_keys(const gguf_context *g, const char *owner, const std::string &prefix, HP &hp) {
  const std::pair<const char *, int32_t *> sizes[] = {
      {"feedforward_mult", &hp.feedforward_mult}, {"conv_kernel_size", &hp.conv_kernel_size},
      {"conv_expansion", &hp.conv_expansion},     {"max_pos_emb", &hp.max_pos_emb},
      {"context_size", &hp.context_size},
  };
  for (const auto &[key, out] : sizes)
    if (int st = gguf_require_u32(g, (prefix + key).c_str(), owner, *out)) return st;
  return 0;
}

// The one front-end normalisation the granite front end computes, "per_utterance",
// and the one mel filter normalisation, "htk": 0, or 4 after a message naming `owner`.
int check_normalize(const char *owner, const FrontendHParams &hp);
int check_mel_norm(const char *owner, const FrontendHParams &hp);

// The names of the decoder keys, which the file formats spell apart.
struct DecoderKeys {
  const char *prefix;        // "stt.granite.decoder."
  const char *hidden;        // "hidden_size" or "hidden"
  const char *intermediate;  // "intermediate_size" or "intermediate"
  bool tie_default;          // "tie_word_embeddings" when absent
};

// The decoder keys below `keys.prefix`: the six sizes, "hidden_act", "rms_norm_eps",
// "rope_theta", "max_position_embeddings", "tie_word_embeddings", "vocab_size" and
// the four multipliers, into hp's dec_* and decoder fields. 0, or the reader's status.
template <class HP>
int read_decoder_keys(const gguf_context *g, const char *owner, const DecoderKeys &keys, HP &hp) {
  const std::string p = keys.prefix;
  auto u32 = [&](const std::string &key, int32_t &out) { return gguf_require_u32(g, (p + key).c_str(), owner, out); };
  auto f32 = [&](const std::string &key, float &out) { return gguf_require_f32(g, (p + key).c_str(), owner, out); };
  const std::pair<std::string, int32_t *> sizes[] = {
      {"n_layers", &hp.dec_n_layers}, {keys.hidden, &hp.dec_hidden},      {keys.intermediate, &hp.dec_intermediate},
      {"n_heads", &hp.dec_n_heads},   {"n_kv_heads", &hp.dec_n_kv_heads}, {"head_dim", &hp.dec_head_dim},
  };
  for (const auto &[key, out] : sizes)
    if (int st = u32(key, *out)) return st;
  if (int st = gguf_require_string(g, (p + "hidden_act").c_str(), owner, hp.dec_hidden_act)) return st;
  if (int st = f32("rms_norm_eps", hp.rms_norm_eps)) return st;
  if (int st = f32("rope_theta", hp.rope_theta)) return st;
  if (int st = u32("max_position_embeddings", hp.max_position_embeddings)) return st;
  if (int st =
          gguf_optional_bool(g, (p + "tie_word_embeddings").c_str(), owner, keys.tie_default, hp.tie_word_embeddings))
    return st;
  if (int st = u32("vocab_size", hp.vocab_size)) return st;
  const std::pair<const char *, float *> multipliers[] = {
      {"embedding_multiplier", &hp.embedding_multiplier},
      {"logits_scaling", &hp.logits_scaling},
      {"attention_multiplier", &hp.attention_multiplier},
      {"residual_multiplier", &hp.residual_multiplier},
  };
  for (const auto &[key, out] : multipliers)
    if (int st = f32(key, *out)) return st;
  return 0;
}

// The front end of `config`: its geometry checked first, so that the file's
// "frontend.mel_filterbank" and "frontend.window" are read only for a usable one
// (`tables_required`: both must be present, else either may be absent), then built.
// 0, or 4 after a message naming `owner`.
int make_frontend(gguf_context *g, const ModelFile &file, const char *owner, MelFrontendConfig config,
                  bool tables_required, std::optional<MelFrontend> &out);

// The encoder's input projection and its CTC projection and bypass:
// "enc.input_linear", "enc.ctc_proj" and "enc.ctc_bypass" (weight and bias each) for
// an input of `input_dim`, a width of `hidden` and `classes` CTC classes.
template <class Weights>
void bind_encoder_io(enc_dec::TensorBinder &bind, int64_t input_dim, int64_t hidden, int64_t classes, Weights &w) {
  const std::vector<ggml_type> &V = enc_dec::kF32Types, &M = enc_dec::kMatrixTypes;
  bind(w.input_linear_w, "enc.input_linear.weight", M, {input_dim, hidden});
  bind(w.input_linear_b, "enc.input_linear.bias", V, {hidden});
  bind(w.ctc_proj_w, "enc.ctc_proj.weight", M, {hidden, classes});
  bind(w.ctc_proj_b, "enc.ctc_proj.bias", V, {classes});
  bind(w.ctc_bypass_w, "enc.ctc_bypass.weight", M, {classes, hidden});
  bind(w.ctc_bypass_b, "enc.ctc_bypass.bias", V, {hidden});
}

// Every block's batch norm folded into its bn_scale and bn_shift (`channels` values
// each, one buffer of `backend`; enc_dec::fold_batch_norms).
int fold_block_norms(std::vector<granite_conformer::BlockWeights> &blocks, int64_t channels, ggml_backend_t backend,
                     const char *owner, ggml_context *&ctx, ggml_backend_buffer_t &buffer);

// The model's weights: the tensors bound by `load_tensors(weight context, hp,
// weights)`, the devices planned, the data loaded (mapped where it can be) and the
// batch norm of every block of `blocks` (the encoder's, inside m.weights) folded over
// hp.conv_dim() channels. 0 or the failing step's status.
template <class Model, class LoadTensors>
int load_weights(ModelFile &file, const sonaro_model_load_params &params, const char *owner, Model &m,
                 LoadTensors &&load_tensors, std::vector<granite_conformer::BlockWeights> &blocks) {
  if (int st = load_common::open_and_load_weights(
          file, params, owner, m, [&](ggml_context *ctx) { return load_tensors(ctx, m.hparams, m.weights); }))
    return st;
  return fold_block_norms(blocks, m.hparams.conv_dim(), m.plan.backends.back(), owner, m.bn_ctx, m.bn_buffer);
}

// What a granite model holds beyond its own parts: the folded norms, the weight
// context and its storage, the device plan and the front end, all released.
template <class Model>
void release_model(Model &m) {
  if (m.bn_ctx != nullptr) ggml_free(m.bn_ctx);
  m.bn_ctx = nullptr;
  free_buffer_contained(m.bn_buffer);
  m.bn_buffer = nullptr;
  if (m.weight_ctx != nullptr) ggml_free(m.weight_ctx);
  m.weight_ctx = nullptr;
  load_common::free_weight_storage(m.storage);
  m.plan.clear();
  m.frontend.reset();
}

// How a decoder-backed granite model turns audio into decoder positions.
struct AudioTokenRate {
  int64_t tokens_per_window;  // audio tokens a projector window gives
  int64_t window;             // stacked encoder frames a window covers
  int64_t hop_length;         // samples a mel frame advances (two make a stacked frame)
  int64_t sample_rate;
};

// The longest audio (the decoder positions beyond `audio_reserve` filled with audio
// tokens) and the decoder context limits the model publishes, with
// `prompt_reserved` prompt tokens; nothing when the rate or the context is unknown.
void publish_limits(sonaro_model &m, const AudioTokenRate &rate, int64_t max_positions, int64_t audio_reserve,
                    int32_t prompt_reserved, int64_t kv_elements_per_token);

}  // namespace sonaro::granite_load
