/*
 * Loads a voxtral model file into a VoxtralModel, refusing settings that the graphs cannot run.
 * load drives the work: it reads and checks the hyperparameters, derives the audio limits,
 * resolves the control tokens, builds the mel front end, and then loads and packs the weights. The
 * hyperparameters have to come first because the limits, the front end and the expected tensor
 * shapes all depend on them. The window helpers are also used at run time, so loading and encoding
 * agree on what a window is.
 */
#include "arch/voxtral/model.h"

#include <climits>
#include <cstdio>
#include <string>

#include "blocks/causal_lm_load.h"
#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "frontend/load.h"
#include "gguf/readers.h"
#include "run/lm_load.h"
#include "weights/model_weights.h"

namespace sonaro::voxtral {

namespace {

constexpr const char *kOwner = "voxtral";

using enc_dec::load_fail;
const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;

// The loading helpers return plain int codes with 0 for success, while load returns the public
// enum.
sonaro_status fail(int st) { return static_cast<sonaro_status>(st); }

// The window keys agree with the encoder: a window is twice the position table in
// frames, its samples are exactly those frames, and it fits a 32-bit sample count.
int check_window(const VoxtralHParams &hp) {
  // The product is formed in 64 bits, so the check cannot itself overflow. It applies even when
  // n_samples is given and would take precedence in window_geometry.
  if (hp.chunk_length > 0 && int64_t(hp.chunk_length) * hp.sample_rate > INT32_MAX)
    return load_fail("voxtral: chunk_length (%d s) x sample_rate (%d) exceeds a 32-bit sample count", hp.chunk_length,
                     hp.sample_rate);
  const WindowGeometry w = window_geometry(hp);
  if (w.samples < 1 || w.samples > INT32_MAX)
    return load_fail("voxtral: window of %lld samples cannot run", static_cast<long long>(w.samples));
  if (w.frames != 2 * int64_t(hp.max_source_positions))
    return load_fail("voxtral: frames_per_window (%lld) != 2 * max_source_positions (%d)",
                     static_cast<long long>(w.frames), hp.max_source_positions);
  // This catches a frame count that was rounded down: 480100 samples at a hop of 160 give 3000
  // frames, which cover only 480000 samples, so the file is refused.
  if (w.samples != w.frames * hp.hop_length)
    return load_fail("voxtral: window_samples (%lld) != frames_per_window (%lld) * hop_length (%d)",
                     static_cast<long long>(w.samples), static_cast<long long>(w.frames), hp.hop_length);
  return 0;
}

}  // namespace

// Explicit sample and frame counts win over derived ones. Without them, 30 s at 16000 Hz gives
// 480000 samples, a hop of 160 gives 3000 frames, and 1500 positions with a factor of 4 give 375
// tokens. A missing divisor yields 0 instead of a division by zero, and callers test for that.
WindowGeometry window_geometry(const VoxtralHParams &hp) {
  WindowGeometry w;
  w.samples = hp.n_samples > 0 ? int64_t(hp.n_samples)
                               : int64_t(hp.chunk_length > 0 ? hp.chunk_length : 30) * hp.sample_rate;
  w.frames = hp.nb_max_frames > 0 ? int64_t(hp.nb_max_frames) : hp.hop_length > 0 ? w.samples / hp.hop_length : 0;
  w.tokens = hp.max_source_positions > 0 && hp.downsample_factor > 0
                 ? int64_t(hp.max_source_positions / hp.downsample_factor)
                 : 0;
  return w;
}

// Rounds up, so with windows of 480000 samples a recording of 480000 needs 1 and one of 480001
// needs 2. Empty input and an unusable geometry both count as 1, so callers that must reject empty
// audio have to test for it themselves.
int64_t window_count(int64_t n, const WindowGeometry &w) {
  if (w.samples < 1 || n < 1) return 1;
  return (w.samples + n - 1) / w.samples;
}

// Reads the keys first and then checks them against each other, returning 0 or the first failure.
// hp may be partly filled after a failure. The later checks rely on the earlier ones: the
// positivity tests come before the divisions and remainders that use the same values.
int load_hparams(const gguf_context *g, VoxtralHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string p = "stt.voxtral.";
  // Pairs a key suffix with the field it fills, so the loop below reads them all in the same way.
  struct U32 {
    const char *key;
    int32_t *out;
  };
  const U32 enc[] = {
      {"encoder.n_layers", &hp.enc_n_layers},         {"encoder.d_model", &hp.enc_d_model},
      {"encoder.n_heads", &hp.enc_n_heads},           {"encoder.head_dim", &hp.enc_head_dim},
      {"encoder.ffn_dim", &hp.enc_ffn_dim},           {"encoder.num_mel_bins", &hp.num_mel_bins},
      {"encoder.max_source_positions", &hp.max_source_positions},
  };
  for (const U32 &k : enc)
    if (int st = gguf_require_u32(g, (p + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, (p + "encoder.activation").c_str(), kOwner, hp.enc_activation)) return st;
  if (int st = gguf_require_u32(g, (p + "projector.downsample_factor").c_str(), kOwner, hp.downsample_factor))
    return st;
  if (int st = gguf_require_u32(g, (p + "projector.input_dim").c_str(), kOwner, hp.prj_input_dim)) return st;
  if (int st = gguf_require_string(g, (p + "projector.hidden_act").c_str(), kOwner, hp.prj_hidden_act)) return st;
  if (int st = lm_decode::read_decoder_keys(g, p, kOwner, false, hp)) return st;
  if (int st = gguf_require_u32(g, (p + "audio_token_id").c_str(), kOwner, hp.audio_token_id)) return st;
  if (int st = enc_dec::read_frontend_keys(g, kOwner, hp)) return st;
  if (int st = lm_decode::read_chunk_frontend_keys(g, kOwner, hp)) return st;

  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1 ||
      hp.max_source_positions < 1)
    return load_fail("voxtral: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return load_fail("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
    return load_fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                     hp.enc_d_model / hp.enc_n_heads);
  if (hp.downsample_factor < 1 || hp.prj_input_dim < 1) return load_fail("voxtral: projector hparams must be positive");
  if (int64_t(hp.prj_input_dim) != int64_t(hp.enc_d_model) * hp.downsample_factor)
    return load_fail("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.prj_input_dim,
                     static_cast<long long>(int64_t(hp.enc_d_model) * hp.downsample_factor));
  // The encoder graph stacks downsample_factor positions into one row, and a remainder would leave
  // positions that fit no row.
  if (hp.max_source_positions % hp.downsample_factor != 0)
    return load_fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)", hp.max_source_positions,
                     hp.downsample_factor);
  if (int st = lm_decode::check_decoder_keys(kOwner, hp)) return st;
  // The activation is fixed in the graph code and not selected from these strings, so any other
  // name has to be refused or the model would run with the wrong function.
  if (hp.enc_activation != "gelu")
    return load_fail("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.prj_hidden_act != "gelu")
    return load_fail("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
  if (hp.frontend_type != "mel")
    return load_fail("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // What the graphs and the host-side packing rely on beyond the checks above.
  if (hp.num_mels != hp.num_mel_bins)
    return load_fail("voxtral: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.num_mel_bins);
  // Graphs are created with a fixed node capacity, such as the 16384 nodes of the prefill chunk
  // graph, so the layer count needs an upper bound.
  if (hp.enc_n_layers > kMaxEncoderLayers || hp.n_layers > kMaxDecoderLayers)
    return load_fail("voxtral: %d encoder / %d decoder layers exceed the graphs' capacity (at most %d / %d)",
                     hp.enc_n_layers, hp.n_layers, kMaxEncoderLayers, kMaxDecoderLayers);
  if (hp.head_dim % 2 != 0)
    return load_fail("voxtral: decoder head_dim (%d) must be even (rotary halves)", hp.head_dim);
  if (hp.max_position_embeddings < 1) return load_fail("voxtral: decoder max_position_embeddings must be positive");
  if (hp.vocab_size < 1) return load_fail("voxtral: decoder vocab_size must be positive");
  // The id has to name a row of the token embedding table, which has vocab_size rows.
  if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.vocab_size)
    return load_fail("voxtral: audio_token_id %d is outside the vocabulary of %d", hp.audio_token_id, hp.vocab_size);
  // load divides by sample_rate when it works out the audio limits, so a zero must not get past
  // this point.
  if (hp.sample_rate < 1 || hp.hop_length < 1)
    return load_fail("voxtral: frontend sample_rate (%d) and hop_length (%d) must be positive", hp.sample_rate,
                     hp.hop_length);
  return check_window(hp);
}

// Ties the named tensors to the weight structs and checks their types and shapes. Failures of the
// single bindings collect in bind.ok, which is tested before the layers are bound and once more at
// the end.
int load_tensors(ggml_context *ctx, const VoxtralHParams &hp, VoxtralWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  enc_dec::TensorBinder bind{ctx, kOwner};
  audio_encoder::EncoderWeights &e = w.encoder;
  e.n_mels = hp.num_mel_bins;
  e.d_model = hp.enc_d_model;
  e.n_heads = hp.enc_n_heads;
  e.max_positions = hp.max_source_positions;
  if (!audio_encoder::bind_encoder(bind, e, w.blocks, hp.enc_ffn_dim, hp.enc_n_layers, "enc.ln_post"))
    return SONARO_ERR_GGUF_LOAD;
  const int64_t D = hp.hidden_size, V = hp.vocab_size, M = hp.intermediate_size;
  // Together the two projector matrices take a stacked encoder row of prj_input_dim values to the
  // decoder width D. ggml lists the input width first.
  bind(w.proj1, "proj.linear_1.weight", kMatrix, {hp.prj_input_dim, D});
  bind(w.proj2, "proj.linear_2.weight", kMatrix, {D, D});
  lm_decode::LmDecoder &d = w.decoder;
  lm_decode::describe_decoder(d, "voxtral", hp);
  d.middle_tap = true;
  bind(d.token_embd, "dec.token_embd.weight", kMatrix, {D, V});
  bind(d.output, "dec.output.weight", kMatrix, {D, V});
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  causal_lm::DecoderShape shape{D, V, hp.n_heads, hp.n_kv_heads, hp.head_dim, M, hp.n_layers};
  shape.qk_norm = false;
  // Besides the layers this fills gate_up_parts, which load packs into one buffer after the
  // weights have been read.
  if (int st = causal_lm::bind_layer_weights(ctx, "dec.blocks.%d", shape, d.layers, w.gate_up_parts, kOwner))
    return st;
  bind(d.output_norm, "dec.output_norm.weight", kF32, {D});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// The model is handed to the caller before any step can fail, so error returns below must not
// delete it.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new VoxtralModel;
  *out = m;  // the caller frees it when a step fails
  lm_decode::name_record(*m, file, kVoxtralOps, "voxtral-mini-3b-2507");
  m->features = (1ull << 3) | (1ull << SONARO_FEATURE_INSTRUCT);
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 1;
  gguf_context *g = file.gguf;
  if (int st = lm_decode::read_record_header(g, *m)) return fail(st);
  VoxtralHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return fail(st);

  // Audio limits: whole windows only, so that audio of the advertised length fits.
  const WindowGeometry w = window_geometry(hp);
  // Positions left for audio once the prompt text and the generated tokens have their reserve. The
  // result can be zero or negative for a small context, which the limit below turns into 0.
  const int64_t Pmax = hp.max_position_embeddings, free_positions = Pmax - kPromptReserve - kGenerationReserve;
  if (w.tokens > 0 && hp.nb_max_frames > 0) {
    const int64_t window_ms = w.frames * hp.hop_length * 1000 / hp.sample_rate;
    // The inner division drops partial windows: 1000 free positions at 375 tokens per window allow
    // 2 windows, so 30000 ms windows give a limit of 60000 ms.
    m->caps.max_audio_ms = free_positions > 0 ? window_ms * (free_positions / w.tokens) : 0;
    m->limits.has_decoder_context = true;
    m->limits.audio_token_group = static_cast<int32_t>(w.tokens);  // a session's limit is whole windows too
    m->limits.max_n_ctx = hp.max_position_embeddings;
    m->limits.prompt_tokens_reserved = kPromptReserve;
    m->limits.output_tokens_reserved = kGenerationReserve;
    // Milliseconds of audio behind one token: 480000 samples at 16000 Hz are 30000 ms, and over
    // 375 tokens that makes 80. The division relies on the w.tokens > 0 test above.
    m->limits.frame_ms = static_cast<double>(w.frames * hp.hop_length) * 1000.0 / hp.sample_rate / w.tokens;
    // The factor 2 counts keys and values, and the product spans the decoder's layers.
    m->limits.kv_elements_per_token = 2ll * hp.n_kv_heads * hp.head_dim * hp.n_layers;
  }

  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.pieces.size());
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  if (int st = lm_decode::check_tokenizer(m->tok, hp.vocab_size, kOwner)) return fail(st);
  // Each piece is paired with the model field that receives its id. A missing piece fails the
  // load, so prompt building never sees a negative id for one of these tokens.
  const std::pair<const char *, int32_t *> controls[] = {
      {"[INST]", &m->inst}, {"[BEGIN_AUDIO]", &m->begin_audio}, {"[/INST]", &m->inst_end},
      {"[TRANSCRIBE]", &m->transcribe}};
  for (const auto &[piece, id] : controls) {
    *id = m->tok.piece_to_id(piece);
    if (*id < 0) return fail(load_fail("voxtral: control token \"%s\" not in tokenizer", piece));
  }
  m->bos = m->tok.bos_id;
  m->eos = m->tok.eos_id;
  if (m->bos < 0 || m->eos < 0) return fail(load_fail("voxtral: tokenizer missing bos/eos id"));

  MelFrontendConfig fc = lm_decode::utterance_mel_config(hp);
  if (int st = enc_dec::read_frontend_tables(g, file, kOwner, fc)) return fail(st);
  if (int st = build_mel_frontend(fc, kOwner, m->frontend)) return fail(st);

  // The callback binds the tensors by name in the context it is given, using the hyperparameters
  // checked earlier for the expected shapes.
  if (int st = load_common::open_and_load_weights(
          file, params, kOwner, *m, [&](ggml_context *ctx) { return load_tensors(ctx, hp, m->weights); }))
    return fail(st);
  // Packing has to wait until the weights are loaded, since it works from the tensors gathered in
  // gate_up_parts. On failure the partly built buffer is released here, while the model itself
  // stays with the caller.
  if (int st = causal_lm::pack_gate_up(m->plan.primary, hp.hidden_size, hp.intermediate_size, m->weights.gate_up_parts,
                                       m->gate_up, kOwner)) {
    m->gate_up.release();
    return fail(st);
  }
  // Set only on success, and covers the whole load from reading the header to packing.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::voxtral
