/*
 * Turns a model file into a ready FunAsrNanoModel and publishes the function table through which
 * the engine reaches this architecture. load drives everything in a fixed order: header and
 * tokenizer, hyperparameters, tensor binding, device planning, weight data, packing, front-end,
 * and last the decoder view. The graphs and runs do not repeat the size checks made in
 * load_hparams, so a new assumption about sizes belongs there. Helpers return 0 on success or a
 * status code, and the first failure ends the load.
 */
#include "arch/funasr_nano/model.h"

#include <string>
#include <utility>
#include <vector>

#include "arch/funasr_nano/session.h"
#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "frontend/load.h"
#include "gguf/readers.h"

namespace sonaro::funasr_nano {

namespace {

constexpr const char *kOwner = "funasr_nano";

using enc_dec::load_fail;
const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "funasr_nano";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

// Holds only what is the same for every file of this architecture. The longest accepted audio
// depends on the context size and is filled in later by load.
void init_capabilities(FunAsrNanoModel &m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = 0;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  // Feature number f is stored as bit f, so number 3 has the value 8. The 64-bit constant allows
  // numbers above 31.
  m.features = (1ull << 3) | (1ull << SONARO_FEATURE_ITN) | (1ull << SONARO_FEATURE_VOCABULARY);
}

// Pairs a key, without its prefix, with the field that receives it, so that one loop can read a
// whole group of required integers.
struct U32Key {
  const char *key;
  int32_t *out;
};

int read_u32s(const gguf_context *g, const std::string &prefix, const U32Key *keys, size_t n) {
  // Reading stops at the first key that fails, and the fields read before it keep their new
  // values. After an error the structure is only partly filled and must not be used.
  for (size_t i = 0; i < n; ++i)
    if (int st = gguf_require_u32(g, (prefix + keys[i].key).c_str(), kOwner, *keys[i].out)) return st;
  return 0;
}

}  // namespace

// Being a compile-time constant, the table is complete before any run-time static initialiser
// could read it.
constexpr ArchOps kFunAsrNanoOps = make_ops();

// Reads every key first and only then checks the values against each other, since many rules span
// the encoder, adaptor, decoder and front-end groups.
int load_hparams(const gguf_context *g, FunAsrNanoHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
  const U32Key enc[] = {{"n_blocks", &hp.n_blocks}, {"tp_blocks", &hp.tp_blocks},     {"d_model", &hp.d_model},
                        {"d_input", &hp.d_input},   {"n_heads", &hp.n_heads},         {"d_ff", &hp.d_ff},
                        {"kernel_size", &hp.kernel_size}, {"sanm_shift", &hp.sanm_shift}};
  if (int st = read_u32s(g, e, enc, std::size(enc))) return st;
  if (int st = gguf_require_string(g, (e + "attention_type").c_str(), kOwner, hp.attention_type)) return st;
  // An optional key that is absent takes the default passed in the call, here true. Keys read with
  // a require call make the load fail when they are missing.
  if (int st = gguf_optional_bool(g, (e + "normalize_before").c_str(), kOwner, true, hp.normalize_before)) return st;
  const U32Key ada[] = {{"n_blocks", &hp.adaptor_blocks},     {"encoder_dim", &hp.encoder_dim},
                        {"llm_dim", &hp.llm_dim},             {"pre_ffn_dim", &hp.pre_ffn_dim},
                        {"block_ffn_dim", &hp.block_ffn_dim}, {"n_heads", &hp.adaptor_heads},
                        {"d_head", &hp.adaptor_d_head}};
  if (int st = read_u32s(g, a, ada, std::size(ada))) return st;
  if (int st = gguf_require_f32(g, (a + "layer_norm_eps").c_str(), kOwner, hp.adaptor_eps)) return st;
  if (int st = gguf_require_string(g, (a + "activation").c_str(), kOwner, hp.adaptor_activation)) return st;
  if (int st = gguf_require_u32(g, (a + "downsample_rate").c_str(), kOwner, hp.downsample_rate)) return st;
  if (int st = gguf_optional_bool(g, (a + "use_low_frame_rate").c_str(), kOwner, true, hp.use_low_frame_rate))
    return st;
  const U32Key dec[] = {{"n_layers", &hp.n_layers},       {"hidden_size", &hp.hidden_size},
                        {"intermediate_size", &hp.intermediate_size}, {"n_heads", &hp.dec_heads},
                        {"n_kv_heads", &hp.n_kv_heads},   {"head_dim", &hp.head_dim},
                        {"vocab_size", &hp.vocab_size},   {"max_position_embeddings", &hp.max_position_embeddings}};
  if (int st = read_u32s(g, d, dec, std::size(dec))) return st;
  if (int st = gguf_require_f32(g, (d + "rms_norm_eps").c_str(), kOwner, hp.rms_norm_eps)) return st;
  if (int st = gguf_require_f32(g, (d + "rope_theta").c_str(), kOwner, hp.rope_theta)) return st;
  if (int st = gguf_optional_bool(g, (d + "tie_word_embeddings").c_str(), kOwner, true, hp.tie_word_embeddings))
    return st;
  if (int st = gguf_require_string(g, (d + "activation").c_str(), kOwner, hp.dec_activation)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.type", kOwner, hp.frontend_type)) return st;
  const U32Key fe[] = {{"num_mels", &hp.num_mels}, {"sample_rate", &hp.sample_rate}, {"n_fft", &hp.n_fft},
                       {"win_length", &hp.win_length}, {"hop_length", &hp.hop_length}};
  if (int st = read_u32s(g, "stt.frontend.", fe, std::size(fe))) return st;
  if (int st = gguf_require_string(g, "stt.frontend.window", kOwner, hp.window)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", kOwner, hp.normalize)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.fbank_style", kOwner, hp.fbank_style)) return st;
  if (int st = gguf_require_f32(g, "stt.frontend.dither", kOwner, hp.dither)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.upscale_samples", kOwner, true, hp.upscale_samples)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.snip_edges", kOwner, true, hp.snip_edges)) return st;
  if (int st = gguf_require_u32(g, "stt.frontend.lfr_m", kOwner, hp.lfr_m)) return st;
  if (int st = gguf_require_u32(g, "stt.frontend.lfr_n", kOwner, hp.lfr_n)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.apply_cmvn", kOwner, false, hp.apply_cmvn)) return st;

  // Unsigned values beyond 2^31 arrive negative and fail the positivity checks.
  if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
      hp.kernel_size < 1 || hp.kernel_size % 2 == 0)
    return load_fail(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  // Each head takes an equal slice of the row: 512 over 4 heads gives 128 values per head.
  if (hp.d_model % hp.n_heads != 0)
    return load_fail("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  // The front-end stacks lfr_m frames of num_mels values into one encoder row, so 80 mels and 7
  // frames need a d_input of 560. The product is taken in 64 bits so that large file values cannot
  // overflow it.
  const int64_t stacked = int64_t(hp.num_mels) * hp.lfr_m;
  if (stacked != hp.d_input)
    return load_fail("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                     hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  if (hp.attention_type != "sanm")
    return load_fail("funasr_nano: unsupported encoder attention type \"%s\"", hp.attention_type.c_str());
  // build_adaptor_graph reshapes rows of llm_dim into heads of d_head and back, which works only
  // when the product is exact, as in 8 * 128 = 1024.
  if (hp.adaptor_heads < 1 || hp.adaptor_d_head < 1 || int64_t(hp.adaptor_heads) * hp.adaptor_d_head != hp.llm_dim)
    return load_fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.llm_dim, hp.adaptor_heads,
                     hp.adaptor_d_head);
  if (hp.adaptor_activation != "relu")
    return load_fail("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                     hp.adaptor_activation.c_str());
  if (hp.n_layers < 1 || hp.hidden_size < 1 || hp.dec_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
      hp.intermediate_size < 1)
    return load_fail("funasr_nano: decoder hparams must be positive");
  // Each key/value head serves a whole number of query heads: 16 query heads over 8 key/value
  // heads gives 2 each.
  if (hp.dec_heads % hp.n_kv_heads != 0)
    return load_fail("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_heads, hp.n_kv_heads);
  // Both names stand for the same function, x * sigmoid(x).
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return load_fail("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return load_fail(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
        "lm_head)");
  // Adaptor rows take the place of token embeddings in the decoder's input, so both must have the
  // same width. run_batch also uses hidden_size to step through the adaptor's output.
  if (hp.llm_dim != hp.hidden_size)
    return load_fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.llm_dim, hp.hidden_size);
  if (hp.frontend_type != "kaldi_fbank_lfr")
    return load_fail("funasr_nano: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (hp.window != "hamming") return load_fail("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
  if (hp.normalize != "none")
    return load_fail("funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
                     "dropped at convert)",
                     hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return load_fail("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());

  // What the runs and graphs rely on beyond the checks above.
  // The run copies the encoder's d_model values per frame into the adaptor's input.
  if (hp.encoder_dim != hp.d_model)
    return load_fail("funasr_nano: adaptor encoder_dim (%d) != encoder d_model (%d); the adaptor reads the encoder "
                     "output as it is",
                     hp.encoder_dim, hp.d_model);
  // Zero adaptor blocks are accepted; the adaptor is then just its two linear layers.
  if (hp.pre_ffn_dim < 1 || hp.block_ffn_dim < 1 || hp.adaptor_blocks < 0)
    return load_fail("funasr_nano: adaptor hparams must be positive (pre_ffn_dim=%d block_ffn_dim=%d n_blocks=%d)",
                     hp.pre_ffn_dim, hp.block_ffn_dim, hp.adaptor_blocks);
  // No statistics are stored: normalising would read vectors that do not exist.
  if (hp.apply_cmvn)
    return load_fail("funasr_nano: stt.frontend.apply_cmvn is set but the file holds no CMVN statistics");
  // Audio always arrives at 16 kHz: a filter bank for another rate sits on the wrong
  // frequencies.
  if (hp.sample_rate != 16000)
    return load_fail("funasr_nano: frontend sample_rate %d is not supported (audio arrives at 16000 Hz)",
                     hp.sample_rate);
  if (hp.head_dim % 2 != 0) return load_fail("funasr_nano: decoder head_dim (%d) must be even (rotary halves)", hp.head_dim);
  if (hp.vocab_size < 1 || hp.max_position_embeddings < 1)
    return load_fail("funasr_nano: decoder vocab_size (%d) and max_position_embeddings (%d) must be positive",
                     hp.vocab_size, hp.max_position_embeddings);
  // The sum is widened to 64 bits before it is compared, so two large counts cannot wrap round to
  // a small one. Raising a limit also means checking the node capacities in graph.cpp.
  if (int64_t(hp.n_blocks) + hp.tp_blocks > kMaxEncoderLayers || hp.adaptor_blocks > kMaxAdaptorBlocks ||
      hp.n_layers > kMaxDecoderLayers)
    return load_fail("funasr_nano: %d encoder, %d adaptor and %d decoder layers exceed the graphs' capacity (at most "
                     "%d, %d and %d)",
                     hp.n_blocks + hp.tp_blocks, hp.adaptor_blocks, hp.n_layers, kMaxEncoderLayers, kMaxAdaptorBlocks,
                     kMaxDecoderLayers);
  return 0;
}

// Points the weight structure at the named tensors of the context and checks them against the
// shapes that follow from hp. It runs before the weight data is loaded, so it must not read tensor
// contents.
int load_tensors(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const SanmEncoderDims dims{hp.d_input, hp.d_model, hp.d_ff, hp.kernel_size, hp.n_blocks, hp.tp_blocks};
  if (int st = bind_sanm_encoder(ctx, dims, w.encoder, kOwner)) return st;
  // The binder records a failure in its ok flag instead of returning it, which lets a run of binds
  // be written plainly and tested once at the end.
  enc_dec::TensorBinder bind{ctx, kOwner};
  const int64_t E = hp.encoder_dim, P = hp.pre_ffn_dim, L = hp.llm_dim, B = hp.block_ffn_dim;
  // ggml lists the input width first, so {E, P} is a matrix that takes rows of E values to rows of
  // P values.
  bind(w.linear1_w, "adaptor.linear1.weight", kMatrix, {E, P});
  bind(w.linear1_b, "adaptor.linear1.bias", kF32, {P});
  bind(w.linear2_w, "adaptor.linear2.weight", kMatrix, {P, L});
  bind(w.linear2_b, "adaptor.linear2.bias", kF32, {L});
  // All blocks are created before the first bind, so the vector does not move while its elements
  // are being filled.
  w.adaptor.assign(static_cast<size_t>(hp.adaptor_blocks), {});
  char name[128];
  for (int32_t i = 0; i < hp.adaptor_blocks && bind.ok; ++i) {
    std::snprintf(name, sizeof name, "adaptor.blocks.%d", i);
    enc_dec::bind_prenorm_block(bind, name, L, B, w.adaptor[static_cast<size_t>(i)]);
  }
  // Tested here as well as at the end, so that a faulty adaptor stops the load before the decoder
  // is bound.
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  const causal_lm::DecoderShape shape = decoder_shape(hp);
  if (int st = causal_lm::bind_token_embedding(ctx, shape, w.token_embd, kOwner)) return st;
  if (int st = causal_lm::bind_decoder_layers(ctx, "dec.layers.%d", shape, w.layers, kOwner, false)) return st;
  bind(w.output_norm, "dec.output_norm.weight", kF32, {shape.hidden});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

causal_lm::DecoderShape decoder_shape(const FunAsrNanoHParams &hp) {
  // The values are matched by position, so their order must follow the field order of
  // DecoderShape; most are integers and a swap would compile without an error.
  return {hp.hidden_size, hp.vocab_size, hp.dec_heads, hp.n_kv_heads, hp.head_dim, hp.intermediate_size, hp.n_layers};
}

// Describes the weights in the form the shared decoder code takes. It copies tensor pointers, not
// tensor data, so the model's weights must outlive it, and it has to be rebuilt if those pointers
// change.
lm_decode::LmDecoder decoder_view(const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp) {
  lm_decode::LmDecoder d;
  d.owner = kOwner;
  // These strings become labels and tensor names in the shared decoder graphs.
  d.audio_label = "T_audio";
  d.audio_input = "dec.audio_in";
  d.logits_name = "dec.logits_raw.prefill";
  d.injected_name = "dec.inputs_embeds.with_audio";
  d.audio_optional = true;
  d.token_embd = w.token_embd;
  d.output_norm = w.output_norm;
  for (const DecoderBlockWeights &l : w.layers) d.layers.push_back(causal_lm::as_layer_weights(l));
  d.params.n_head = hp.dec_heads;
  d.params.n_head_kv = hp.n_kv_heads;
  d.params.head_dim = hp.head_dim;
  d.params.n_ctx_orig = hp.max_position_embeddings;
  d.params.rms_norm_eps = hp.rms_norm_eps;
  d.params.rope_theta = hp.rope_theta;
  // One value serves both widths because load_hparams has already required the adaptor's output to
  // match the decoder's hidden size.
  d.hidden = d.audio_width = hp.hidden_size;
  d.vocab = hp.vocab_size;
  return d;
}

// The window, normalisation and filter bank style are not passed on, because load_hparams accepts
// a single value for each of them.
FbankFrontendConfig frontend_config(const FunAsrNanoHParams &hp) {
  FbankFrontendConfig c;
  c.n_mels = hp.num_mels;
  c.sample_rate = hp.sample_rate;
  c.frame_length = hp.win_length;
  c.frame_shift = hp.hop_length;
  c.lfr_m = hp.lfr_m;
  c.lfr_n = hp.lfr_n;
  c.out_dim = hp.d_input;
  c.upscale_samples = hp.upscale_samples;
  c.apply_cmvn = hp.apply_cmvn;
  return c;
}

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new FunAsrNanoModel;
  *out = m;  // the caller frees it when a step fails
  lm_decode::name_record(*m, file, kFunAsrNanoOps, "fun-asr-nano-2512");
  init_capabilities(*m);
  gguf_context *g = file.gguf;
  if (int st = lm_decode::read_record_header(g, *m)) return static_cast<sonaro_status>(st);
  // A mistyped template is logged by the reader and left empty.
  (void)gguf_optional_string(g, "tokenizer.chat_template", kOwner, "", m->chat_template);
  // Looks up the chat markers in the tokenizer, so m->tok must have been filled by the calls
  // above.
  if (int st = lm_decode::find_chat_pieces(m->tok, kOwner, m->chat)) return static_cast<sonaro_status>(st);
  FunAsrNanoHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // Number of samples behind one audio token. With 8 rows per token, an lfr_n of 6 and a hop of
  // 160 this is 7680 samples, or 480 ms at 16 kHz.
  const int64_t per_token = int64_t(rows_per_audio_token(hp)) * hp.lfr_n * hp.hop_length;
  // load_hparams does not test the range of hop_length and lfr_n, so they are tested here; if
  // either is below 1 the limits keep their defaults.
  if (hp.max_position_embeddings >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1 && hp.lfr_n >= 1) {
    const int64_t room = int64_t(hp.max_position_embeddings) - kPromptReserve - kOutputReserve;
    // Whatever the two reserves leave of the context can hold audio. At 480 ms per token, room for
    // 1000 tokens gives 480000 ms, and a context smaller than the reserves gives 0.
    m->caps.max_audio_ms = room >= 1 ? room * per_token * 1000 / hp.sample_rate : 0;
    m->limits.has_decoder_context = true;
    m->limits.max_n_ctx = hp.max_position_embeddings;
    m->limits.prompt_tokens_reserved = kPromptReserve;
    m->limits.output_tokens_reserved = kOutputReserve;
    m->limits.frame_ms = static_cast<double>(per_token) * 1000.0 / hp.sample_rate;
    // The factor 2 stands for one key and one value. With 28 layers, 8 key/value heads and a head
    // size of 128 this is 57344 elements per token; it counts elements, not bytes, since the cache
    // type is a session setting.
    m->limits.kv_elements_per_token = 2ll * hp.n_layers * hp.n_kv_heads * hp.head_dim;
  }
  // These ids come from the tokenizer and not from the hyperparameter keys. run_batch relies on
  // eos_id to stop decoding and to strip the last token.
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.pieces.size());
  // Needs hp.vocab_size, so it can only run after load_hparams.
  if (int st = lm_decode::check_tokenizer(m->tok, hp.vocab_size, kOwner)) return static_cast<sonaro_status>(st);

  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Binding comes before device planning and data loading, so a file with missing or misshapen
  // tensors is refused before that work is done.
  if (int st = load_tensors(m->weight_ctx, hp, m->weights)) return static_cast<sonaro_status>(st);
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan))
    return static_cast<sonaro_status>(st);
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  if (int st = load_common::load_model_weights(file.gguf, m->weight_ctx, m->plan, file, &params, kOwner, m->storage))
    return static_cast<sonaro_status>(st);
  // Packing works on the loaded weights, so it must follow load_model_weights. It also receives
  // the layer structures that decoder_view copies from, so it must come before the view is made.
  if (int st = causal_lm::pack_decoder_gate_up(m->plan.primary, decoder_shape(hp), m->weights.layers, m->gate_up,
                                               kOwner))
    return static_cast<sonaro_status>(st);
  // A front-end the file's settings cannot build is refused with its reason.
  if (int st = build_fbank_frontend(frontend_config(hp), kOwner, m->frontend)) return static_cast<sonaro_status>(st);
  // Built last, once the layer weights have their final form.
  m->decoder = decoder_view(m->weights, hp);
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::funasr_nano
