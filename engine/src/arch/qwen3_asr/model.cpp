/*
 * Loads a model from a GGUF file into a QwenAsrModel. load() runs the steps in a fixed order:
 * tokenizer and chat pieces, hyperparameters, mel front end, tensor binding, device plan, weight
 * data, and finally the packed gate and up matrices. The hyperparameters determine the tensor
 * shapes that bind_tensors asks for, and the graph builders rely on the limits that read_hparams
 * enforces. The first step that fails ends the load with its status.
 */
#include "arch/qwen3_asr/model.h"

#include <climits>
#include <string>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "frontend/load.h"
#include "gguf/readers.h"
#include "run/lm_load.h"

namespace sonaro::qwen3_asr {

namespace {

constexpr const char *kOwner = "qwen3_asr";

using enc_dec::load_fail;
const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kF32F16 = enc_dec::kF32F16Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;

void init_capabilities(QwenAsrModel &m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = 0;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  // The SONARO_FEATURE constants are bit positions, not masks, hence the shifts.
  m.features = (1ull << 3) | (1ull << SONARO_FEATURE_VOCABULARY) | (1ull << SONARO_FEATURE_CONTEXT_PROMPT);
}

}  // namespace

// Three halvings that round up, one for each stride-2 convolution, which equals n / 8 rounded up:
// 100 becomes 50, 25 and then 13. Time frames and mel bins both go through it, so it must change
// together with the stem.
int32_t conv_out_len(int32_t n) {
  for (int i = 0; i < 3; ++i) n = (n + 1) / 2;
  return n;
}

// Reads the keys first and checks them afterwards. Values go straight into hp, so after a failure
// it is partly filled and must not be used. The checks stand in for tests that the graph builders
// do not repeat.
int read_hparams(const gguf_context *g, QwenAsrHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string p = "stt.qwen3_asr.";
  struct U32 {
    const char *key;
    int32_t *out;
  };
  // Each table pairs a key suffix with the field it fills; the row order decides only which bad
  // key is reported first.
  const U32 enc[] = {
      {"encoder.n_layers", &hp.enc_n_layers},
      {"encoder.d_model", &hp.enc_d_model},
      {"encoder.n_heads", &hp.enc_n_heads},
      {"encoder.ffn_dim", &hp.enc_ffn_dim},
      {"encoder.num_mel_bins", &hp.num_mel_bins},
      {"encoder.downsample_hidden", &hp.downsample_hidden},
      {"encoder.output_dim", &hp.output_dim},
      {"encoder.max_source_positions", &hp.max_source_positions},
      {"encoder.n_window", &hp.n_window},
      {"encoder.n_window_infer", &hp.n_window_infer},
      {"encoder.conv_chunksize", &hp.conv_chunksize},
  };
  for (const U32 &k : enc)
    if (int st = gguf_require_u32(g, (p + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, (p + "encoder.activation").c_str(), kOwner, hp.activation)) return st;
  const U32 dec[] = {
      {"decoder.n_layers", &hp.n_layers},     {"decoder.hidden_size", &hp.hidden_size},
      {"decoder.intermediate_size", &hp.intermediate_size}, {"decoder.n_heads", &hp.n_heads},
      {"decoder.n_kv_heads", &hp.n_kv_heads}, {"decoder.head_dim", &hp.head_dim},
  };
  for (const U32 &k : dec)
    if (int st = gguf_require_u32(g, (p + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, (p + "decoder.hidden_act").c_str(), kOwner, hp.hidden_act)) return st;
  if (int st = gguf_require_f32(g, (p + "decoder.rms_norm_eps").c_str(), kOwner, hp.rms_norm_eps)) return st;
  if (int st = gguf_require_f32(g, (p + "decoder.rope_theta").c_str(), kOwner, hp.rope_theta)) return st;
  const U32 sections[] = {{"decoder.rope_mrope_section_t", &hp.mrope_t},
                          {"decoder.rope_mrope_section_h", &hp.mrope_h},
                          {"decoder.rope_mrope_section_w", &hp.mrope_w}};
  for (const U32 &k : sections)
    if (int st = gguf_require_u32(g, (p + k.key).c_str(), kOwner, *k.out)) return st;
  // The true passed here is the default for files that lack the key, so only an explicit false
  // reaches the refusal further down.
  if (int st = gguf_optional_bool(g, (p + "decoder.rope_mrope_interleaved").c_str(), kOwner, true,
                                  hp.mrope_interleaved))
    return st;
  if (int st = gguf_require_u32(g, (p + "decoder.max_position_embeddings").c_str(), kOwner,
                                hp.max_position_embeddings))
    return st;
  if (int st = gguf_optional_bool(g, (p + "decoder.tie_word_embeddings").c_str(), kOwner, true,
                                  hp.tie_word_embeddings))
    return st;
  const U32 ids[] = {{"decoder.vocab_size", &hp.vocab_size},
                     {"audio_token_id", &hp.audio_token_id},
                     {"audio_start_token_id", &hp.audio_start_token_id},
                     {"audio_end_token_id", &hp.audio_end_token_id}};
  for (const U32 &k : ids)
    if (int st = gguf_require_u32(g, (p + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = enc_dec::read_frontend_keys(g, kOwner, hp)) return st;
  if (int st = lm_decode::read_chunk_frontend_keys(g, kOwner, hp)) return st;

  // Must come before the divisibility tests, which would otherwise divide by a zero head count.
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.downsample_hidden <= 0 || hp.output_dim <= 0 || hp.num_mel_bins <= 0)
    return load_fail("qwen3_asr: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return load_fail("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.n_layers <= 0 || hp.hidden_size <= 0 || hp.n_heads <= 0 || hp.n_kv_heads <= 0 || hp.head_dim <= 0 ||
      hp.intermediate_size <= 0)
    return load_fail("qwen3_asr: decoder hparams must be positive");
  // Each key/value head is shared by a whole number of query heads, for instance 16 over 8 gives
  // 2.
  if (hp.n_heads % hp.n_kv_heads != 0)
    return load_fail("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.n_heads, hp.n_kv_heads);
  if (hp.hidden_act != "silu" && hp.hidden_act != "swish")
    return load_fail("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.hidden_act.c_str());
  if (hp.activation != "gelu")
    return load_fail("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.activation.c_str());
  if (hp.frontend_type != "mel") return load_fail("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // bind_tensors looks for no separate output matrix, so a file with untied embeddings would
  // otherwise run with the wrong projection.
  if (!hp.tie_word_embeddings)
    return load_fail(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  const int32_t sections_sum = hp.mrope_t + hp.mrope_h + hp.mrope_w;
  // When all three axes carry the same position, a rotary pair turns by the same angle whichever
  // section it belongs to, provided the sections cover all head_dim / 2 pairs. With a head_dim of
  // 128, sections of 24, 20 and 20 pass because they add up to 64.
  if (sections_sum != hp.head_dim / 2)
    return load_fail("qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer "
                     "valid",
                     sections_sum, hp.head_dim / 2);
  if (!hp.mrope_interleaved)
    return load_fail("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
                     "interleaved MRoPE layout");
  // Encoder rows enter the decoder at the width of its token embeddings, with no further
  // projection in between.
  if (hp.output_dim != hp.hidden_size)
    return load_fail("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                     hp.output_dim, hp.hidden_size);
  // What the graphs and the host-side packing rely on beyond the checks above.
  if (hp.num_mels != hp.num_mel_bins)
    return load_fail("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d); the encoder input is packed by "
                     "mel bin",
                     hp.num_mels, hp.num_mel_bins);
  // A window of 0 or below loads; its runs find no chunk and refuse. Above the bound the
  // stem's buffers would not fit.
  if (hp.n_window > kMaxChunkFrames / 2)
    return load_fail("qwen3_asr: encoder n_window (%d) above %d", hp.n_window, kMaxChunkFrames / 2);
  // An odd width leaves the position table zero; a width of 2 has no frequency step.
  if (hp.enc_d_model == 2)
    return load_fail("qwen3_asr: encoder d_model (2) is too narrow for sinusoidal positions");
  if (hp.head_dim % 2 != 0) return load_fail("qwen3_asr: decoder head_dim (%d) must be even (rotary halves)", hp.head_dim);
  // The encoder graphs are created with a fixed room of 8192 nodes, so the layer count has to be
  // bounded before any graph is built. Raising a limit means checking those capacities too.
  if (hp.enc_n_layers > kMaxEncoderLayers || hp.n_layers > kMaxDecoderLayers)
    return load_fail("qwen3_asr: %d encoder / %d decoder layers exceed the graphs' capacity (at most %d / %d)",
                     hp.enc_n_layers, hp.n_layers, kMaxEncoderLayers, kMaxDecoderLayers);
  if (hp.max_position_embeddings < 1)
    return load_fail("qwen3_asr: decoder max_position_embeddings must be positive");
  if (hp.vocab_size <= 0) return load_fail("qwen3_asr: decoder vocab_size must be positive");
  const std::pair<const char *, int32_t> audio_ids[] = {{"audio_token_id", hp.audio_token_id},
                                                        {"audio_start_token_id", hp.audio_start_token_id},
                                                        {"audio_end_token_id", hp.audio_end_token_id}};
  // Valid ids run from 0 to vocab_size - 1; one outside would have no row in the embedding table.
  for (const auto &[name, v] : audio_ids)
    if (v < 0 || v >= hp.vocab_size)
      return load_fail("qwen3_asr: %s %d is outside the vocabulary of %d", name, v, hp.vocab_size);
  return 0;
}

// Points the fields of w at tensors of ctx, checking type and shape on the way; no weight data is
// read. Shapes are in ggml order, with the input width of a matrix first. The binder records a
// failure in bind.ok instead of returning it, so the flag has to be tested before the weights are
// used.
int bind_tensors(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  enc_dec::TensorBinder bind{ctx, kOwner};
  const int64_t C = hp.downsample_hidden, E = hp.enc_d_model, Fe = hp.enc_ffn_dim, O = hp.output_dim;
  // The mel axis shrinks like time does: 128 bins leave 16, so conv_out takes 16 x C inputs,
  // matching the flattened rows in build_subsample_graph.
  const int64_t F = conv_out_len(hp.num_mel_bins);
  bind(w.conv0_w, "enc.conv.0.weight", kF32F16, {3, 3, 1, C});
  bind(w.conv0_b, "enc.conv.0.bias", kF32, {C});
  bind(w.conv1_w, "enc.conv.1.weight", kF32F16, {3, 3, C, C});
  bind(w.conv1_b, "enc.conv.1.bias", kF32, {C});
  bind(w.conv2_w, "enc.conv.2.weight", kF32F16, {3, 3, C, C});
  bind(w.conv2_b, "enc.conv.2.bias", kF32, {C});
  bind(w.conv_out_w, "enc.conv_out.weight", kMatrix, {C * F, E});
  // Comes before the assign, so a layer count refused here costs no allocation.
  if (!enc_dec::layers_backed(ctx, hp.enc_n_layers, kOwner)) return SONARO_ERR_GGUF_LOAD;
  w.blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
  char name[128];
  for (int32_t i = 0; i < hp.enc_n_layers && bind.ok; ++i) {
    std::snprintf(name, sizeof name, "enc.blocks.%d", i);
    enc_dec::bind_prenorm_block(bind, name, E, Fe, w.blocks[static_cast<size_t>(i)]);
  }
  bind(w.ln_post_w, "enc.ln_post.weight", kF32, {E});
  bind(w.ln_post_b, "enc.ln_post.bias", kF32, {E});
  bind(w.proj1_w, "enc.proj1.weight", kMatrix, {E, E});
  bind(w.proj1_b, "enc.proj1.bias", kF32, {E});
  bind(w.proj2_w, "enc.proj2.weight", kMatrix, {E, O});
  bind(w.proj2_b, "enc.proj2.bias", kF32, {O});
  // Stops before the decoder part, whose helpers report through their own status and do not look
  // at this flag.
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  const causal_lm::DecoderShape shape{hp.hidden_size, hp.vocab_size, hp.n_heads, hp.n_kv_heads,
                                      hp.head_dim,    hp.intermediate_size, hp.n_layers};
  if (int st = causal_lm::bind_token_embedding(ctx, shape, w.token_embd, kOwner)) return st;
  if (int st = causal_lm::bind_decoder_layers(ctx, "dec.blocks.%d", shape, w.layers, kOwner)) return st;
  bind(w.output_norm, "dec.output_norm.weight", kF32, {shape.hidden});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Once *out is set, a failure at any later step leaves a partly filled model there. load_us is
// written only on success.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new QwenAsrModel;
  *out = m;  // the caller frees it when a step fails
  lm_decode::name_record(*m, file, kQwenAsrOps, "qwen3-asr");
  init_capabilities(*m);
  gguf_context *g = file.gguf;
  if (int st = lm_decode::read_record_header(g, *m)) return static_cast<sonaro_status>(st);
  if (gguf_optional_string(g, "tokenizer.chat_template", kOwner, "", m->chat_template)) return SONARO_ERR_GGUF_LOAD;
  // Searches the pieces of m->tok, so the tokenizer has to be in place by this point.
  if (int st = lm_decode::find_chat_pieces(m->tok, kOwner, m->chat)) return static_cast<sonaro_status>(st);
  QwenAsrHParams &hp = m->hparams;
  if (int st = read_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // One audio token per 8 mel frames: its audio time, and the audio that the context
  // leaves beside the prompt overhead and the reserved output (48 + 256 positions).
  if (hp.max_position_embeddings >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1) {
    // With a hop of 160 samples at 16000 Hz, one token covers 160 x 8 x 1000 / 16000 = 80 ms.
    const double ms_per_token = static_cast<double>(hp.hop_length) * 8.0 * 1000.0 / hp.sample_rate;
    // 305 is the smallest context that leaves a position for audio after the 304 reserved ones. A
    // context of 65536 leaves 65232 tokens, or 5218560 ms at 80 ms each; the 64-bit cast is needed
    // because the product before the division exceeds 32 bits. A smaller context leaves
    // max_audio_ms as it was.
    if (hp.max_position_embeddings >= 305)
      m->caps.max_audio_ms =
          (static_cast<int64_t>(hp.max_position_embeddings) - 304) * hp.hop_length * 8000 / hp.sample_rate;
    m->limits.has_decoder_context = true;
    m->limits.max_n_ctx = hp.max_position_embeddings;
    m->limits.prompt_tokens_reserved = 48;
    m->limits.output_tokens_reserved = 256;
    m->limits.frame_ms = ms_per_token;
    // The factor 2 counts keys and values, and its long long type keeps the product in 64 bits.
    // With 28 layers, 8 key/value heads and a head_dim of 128 this gives 57344 elements per token.
    m->limits.kv_elements_per_token = 2ll * hp.n_layers * hp.n_kv_heads * hp.head_dim;
  }
  // These two fields come from the tokenizer, not from the model's own keys.
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.pieces.size());
  hp.eos_id = m->tok.eos_id;
  // Needs vocab_size, so it can run only after read_hparams.
  if (int st = lm_decode::check_tokenizer(m->tok, hp.vocab_size, kOwner)) return static_cast<sonaro_status>(st);

  MelFrontendConfig fc = lm_decode::utterance_mel_config(hp);
  // Completes the configuration with tables from the file, so it has to run before the front end
  // is built from it.
  if (int st = enc_dec::read_frontend_tables(g, file, kOwner, fc)) return static_cast<sonaro_status>(st);
  if (int st = build_mel_frontend(fc, kOwner, m->frontend)) return static_cast<sonaro_status>(st);

  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Binding needs only names, types and shapes, so a file that does not fit the hyperparameters
  // fails before a device is chosen or weight data is loaded.
  if (int st = bind_tensors(m->weight_ctx, hp, m->weights)) return static_cast<sonaro_status>(st);
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan))
    return static_cast<sonaro_status>(st);
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  // Fills the tensors of weight_ctx, the ones m->weights now points at, on the devices chosen by
  // the plan.
  if (int st = load_common::load_model_weights(file.gguf, m->weight_ctx, m->plan, file, &params, kOwner, m->storage))
    return static_cast<sonaro_status>(st);
  const causal_lm::DecoderShape shape{hp.hidden_size, hp.vocab_size, hp.n_heads, hp.n_kv_heads,
                                      hp.head_dim,    hp.intermediate_size, hp.n_layers};
  // Works from the loaded decoder layers, so it has to follow load_model_weights. The shape must
  // be the same as the one used in bind_tensors.
  if (int st = causal_lm::pack_decoder_gate_up(m->plan.primary, shape, m->weights.layers, m->gate_up, kOwner))
    return static_cast<sonaro_status>(st);
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::qwen3_asr
