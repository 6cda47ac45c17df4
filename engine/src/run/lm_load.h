#pragma once

// Loading pieces of the recognisers that hand audio rows to a decoder-only language
// model and name its keys alike (moss, voxtral): the decoder's keys and their checks,
// the shared decoder's description and the per-utterance log-mel front end. The
// templates read records whose decoder and front-end fields carry the same names.

#include <cstdint>
#include <string>
#include <utility>

#include "blocks/enc_dec_load.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "gguf/readers.h"
#include "run/lm_graphs.h"

namespace sonaro::lm_decode {

// The decoder keys below `prefix` ("stt.moss."): "decoder.n_layers", "decoder.hidden_size",
// "decoder.intermediate_size", "decoder.n_heads", "decoder.n_kv_heads",
// "decoder.head_dim", "decoder.hidden_act", "decoder.rms_norm_eps",
// "decoder.rope_theta", "decoder.max_position_embeddings",
// "decoder.tie_word_embeddings" (default `tie_default`) and "decoder.vocab_size".
// 0, or the reader's status.
template <class HP>
int read_decoder_keys(const gguf_context *g, const std::string &prefix, const char *owner, bool tie_default, HP &hp) {
  const std::string p = prefix + "decoder.";
  const std::pair<const char *, int32_t *> sizes[] = {
      {"n_layers", &hp.n_layers}, {"hidden_size", &hp.hidden_size}, {"intermediate_size", &hp.intermediate_size},
      {"n_heads", &hp.n_heads},   {"n_kv_heads", &hp.n_kv_heads},   {"head_dim", &hp.head_dim},
  };
  for (const auto &[key, out] : sizes)
    if (int st = gguf_require_u32(g, (p + key).c_str(), owner, *out)) return st;
  if (int st = gguf_require_string(g, (p + "hidden_act").c_str(), owner, hp.hidden_act)) return st;
  if (int st = gguf_require_f32(g, (p + "rms_norm_eps").c_str(), owner, hp.rms_norm_eps)) return st;
  if (int st = gguf_require_f32(g, (p + "rope_theta").c_str(), owner, hp.rope_theta)) return st;
  if (int st = gguf_require_u32(g, (p + "max_position_embeddings").c_str(), owner, hp.max_position_embeddings))
    return st;
  if (int st =
          gguf_optional_bool(g, (p + "tie_word_embeddings").c_str(), owner, tie_default, hp.tie_word_embeddings))
    return st;
  return gguf_require_u32(g, (p + "vocab_size").c_str(), owner, hp.vocab_size);
}

// The decoder's sizes positive, its heads a whole multiple of its key/value heads and
// its activation silu (or swish): 0, or 4 after a message naming `owner`.
template <class HP>
int check_decoder_keys(const char *owner, const HP &hp) {
  if (hp.n_layers < 1 || hp.hidden_size < 1 || hp.n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
      hp.intermediate_size < 1)
    return enc_dec::load_fail("%s: decoder hparams must be positive", owner);
  if (hp.n_heads % hp.n_kv_heads != 0)
    return enc_dec::load_fail("%s: n_heads (%d) not divisible by n_kv_heads (%d)", owner, hp.n_heads, hp.n_kv_heads);
  if (hp.hidden_act != "silu" && hp.hidden_act != "swish")
    return enc_dec::load_fail("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", owner,
                              hp.hidden_act.c_str());
  return 0;
}

// The shared decoder's owner, widths (the audio rows as wide as the decoder),
// vocabulary and attention parameters from hp's decoder fields.
template <class HP>
void describe_decoder(LmDecoder &d, const char *owner, const HP &hp) {
  d.owner = owner;
  d.hidden = d.audio_width = hp.hidden_size;
  d.vocab = hp.vocab_size;
  d.params.n_head = hp.n_heads;
  d.params.n_head_kv = hp.n_kv_heads;
  d.params.head_dim = hp.head_dim;
  d.params.n_ctx_orig = hp.max_position_embeddings;
  d.params.rms_norm_eps = hp.rms_norm_eps;
  d.params.rope_theta = hp.rope_theta;
}

// The optional stt.frontend keys of a front end cutting the audio into chunks:
// "mel_norm" (default "slaney"), "center" (default true), and "chunk_length",
// "n_samples" and "nb_max_frames" (0 when absent). 0, or the reader's status.
template <class HP>
int read_chunk_frontend_keys(const gguf_context *g, const char *owner, HP &hp) {
  if (int st = gguf_optional_string(g, "stt.frontend.mel_norm", owner, "slaney", hp.mel_norm)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.center", owner, true, hp.center)) return st;
  const std::pair<const char *, int32_t *> u31[] = {{"stt.frontend.chunk_length", &hp.chunk_length},
                                                    {"stt.frontend.n_samples", &hp.n_samples},
                                                    {"stt.frontend.nb_max_frames", &hp.nb_max_frames}};
  for (const auto &[key, out] : u31)
    if (int st = gguf_optional_u31(g, key, owner, *out)) return st;
  return 0;
}

// The per-utterance log-mel front end of hp's front-end fields (enc_dec::mel_config)
// with hp's window and normalisation, global maximum 1.5, no log floor or top-dB limit
// and frames not rounded up.
template <class HP>
MelFrontendConfig utterance_mel_config(const HP &hp) {
  MelFrontendConfig fc = enc_dec::mel_config(hp);
  fc.window = hp.window;
  fc.normalize = hp.normalize;
  fc.global_log_mel_max = 1.5f;
  fc.log_floor = 0.0f;
  fc.top_db = 0.0f;
  fc.ceil_frame_count = false;
  return fc;
}

}  // namespace sonaro::lm_decode
