/*
 * Turns a sensevoice model file into a loaded model and opens sessions on it. load drives the
 * rest: it fills the tokenizer, reads and checks the settings, binds tensors by name, places the
 * weights on the planned devices, then copies the CMVN vectors back to build the filter-bank
 * front-end. The order matters: the tokenizer gives the vocabulary size that shapes the CTC head,
 * and tensor values can be read back once the weights are in place, not before. Failures travel up
 * as nonzero status codes.
 */
#include "arch/sensevoice/model.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"

namespace sonaro::sensevoice {

namespace {

constexpr const char *kOwner = "sensevoice";

using enc_dec::kF32Types;
using enc_dec::kMatrixTypes;
using enc_dec::load_fail;

constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "sensevoice";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  return ops;
}

}  // namespace

// The header's extern declaration gives this constant external linkage, so one object serves the
// whole program; init_context compares its address, not its content, to recognise its own models.
constexpr ArchOps kSenseVoiceOps = make_ops();

// Matching is exact and case-sensitive: "yue" gives lang_yue, while "EN", "auto" and the empty
// text match no entry and fall through to lang_auto. The table is built per call because its ids
// come from the loaded file.
int32_t SenseVoiceHParams::language_id(const char *language) const {
  if (language == nullptr) return lang_auto;
  const struct {
    const char *code;
    int32_t id;
  } table[] = {{"zh", lang_zh}, {"en", lang_en}, {"yue", lang_yue}, {"ja", lang_ja}, {"ko", lang_ko},
               {"nospeech", lang_nospeech}};
  for (const auto &e : table)
    if (std::strcmp(language, e.code) == 0) return e.id;
  return lang_auto;
}

// Reads first and checks afterwards. The first reader that fails ends the function with its status
// and leaves hp partly filled, so hp is usable only after a return of 0. n_vocab is not read here:
// load sets it from the tokenizer.
int load_hparams(const gguf_context *g, SenseVoiceHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string e = "stt.sensevoice.encoder.";
  const struct {
    const char *key;
    int32_t *out;
  } encoder[] = {{"n_blocks", &hp.n_blocks}, {"tp_blocks", &hp.tp_blocks},     {"d_model", &hp.d_model},
                 {"d_input", &hp.d_input},   {"n_heads", &hp.n_heads},         {"d_ff", &hp.d_ff},
                 {"kernel_size", &hp.kernel_size}, {"sanm_shift", &hp.sanm_shift}};
  for (const auto &k : encoder)
    if (int st = gguf_require_u32(g, (e + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, (e + "attention_type").c_str(), kOwner, hp.attention_type)) return st;
  if (int st = gguf_optional_bool(g, (e + "normalize_before").c_str(), kOwner, true, hp.normalize_before)) return st;
  const std::string s = "stt.sensevoice.special.";
  const struct {
    const char *key;
    int32_t *out;
  } special[] = {{"lang_auto", &hp.lang_auto}, {"lang_zh", &hp.lang_zh},   {"lang_en", &hp.lang_en},
                 {"lang_yue", &hp.lang_yue},   {"lang_ja", &hp.lang_ja},   {"lang_ko", &hp.lang_ko},
                 {"lang_nospeech", &hp.lang_nospeech}, {"withitn", &hp.withitn}, {"woitn", &hp.woitn}};
  for (const auto &k : special)
    if (int st = gguf_require_u32(g, (s + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.type", kOwner, hp.type)) return st;
  const struct {
    const char *key;
    int32_t *out;
  } frontend[] = {{"stt.frontend.num_mels", &hp.num_mels},
                  {"stt.frontend.sample_rate", &hp.sample_rate},
                  {"stt.frontend.n_fft", &hp.n_fft},
                  {"stt.frontend.win_length", &hp.win_length},
                  {"stt.frontend.hop_length", &hp.hop_length}};
  for (const auto &k : frontend)
    if (int st = gguf_require_u32(g, k.key, kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.window", kOwner, hp.window)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", kOwner, hp.normalize)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.fbank_style", kOwner, hp.fbank_style)) return st;
  if (int st = gguf_require_f32(g, "stt.frontend.dither", kOwner, hp.dither)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.upscale_samples", kOwner, true, hp.upscale_samples)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.snip_edges", kOwner, true, hp.snip_edges)) return st;
  if (int st = gguf_require_u32(g, "stt.frontend.lfr_m", kOwner, hp.lfr_m)) return st;
  if (int st = gguf_require_u32(g, "stt.frontend.lfr_n", kOwner, hp.lfr_n)) return st;

  // Unsigned values beyond 2^31 arrive negative and fail the positivity checks.
  if (hp.n_blocks <= 1 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 || hp.d_ff <= 0 ||
      hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
    return load_fail(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  // Attention splits d_model evenly among the heads: 512 over 4 heads gives 128 values per head,
  // while 512 over 6 leaves a remainder of 2 and is refused.
  if (hp.d_model % hp.n_heads != 0)
    return load_fail("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
      hp.lfr_m <= 0 || hp.lfr_n <= 0)
    return load_fail("sensevoice: frontend dimensions must be positive");
  // LFR stacking joins lfr_m mel frames into one row, so 80 mels with lfr_m 7 need d_input 560.
  // The product is taken in 64 bits because two large positive 32-bit values could overflow.
  const int64_t stacked = static_cast<int64_t>(hp.num_mels) * hp.lfr_m;
  if (hp.d_input != stacked)
    return load_fail("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                     hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  if (hp.attention_type != "sanm")
    return load_fail("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                     hp.attention_type.c_str());
  if (hp.type != "kaldi_fbank_lfr")
    return load_fail("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                     hp.type.c_str());
  if (hp.window != "hamming")
    return load_fail("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                     hp.window.c_str());
  if (hp.normalize != "per_feature")
    return load_fail("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                     hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return load_fail("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                     hp.fbank_style.c_str());
  // The model only ever receives 16 kHz audio: a filter bank for another rate would
  // sit on the wrong frequencies.
  if (hp.sample_rate != 16000)
    return load_fail("sensevoice: frontend sample_rate %d is not supported (audio arrives at 16000 Hz)",
                     hp.sample_rate);
  // The prefix ids are rows of the 16-row table: any other row would be read past it.
  const struct {
    const char *name;
    int32_t id;
  } rows[] = {{"lang_auto", hp.lang_auto}, {"lang_zh", hp.lang_zh},   {"lang_en", hp.lang_en},
              {"lang_yue", hp.lang_yue},   {"lang_ja", hp.lang_ja},   {"lang_ko", hp.lang_ko},
              {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
  // Each id is checked, even for a language no run may ask for, because language_id and prefix_ids
  // pass them on unchecked as row indices. With 16 rows, 0 to 15 pass; the fixed event and emotion
  // ids, 1 and 2, lie inside that range.
  for (const auto &r : rows)
    if (r.id < 0 || r.id >= kPrefixRows)
      return load_fail("sensevoice: prefix id %s=%d outside the %d-row prefix table", r.name, r.id, kPrefixRows);
  return 0;
}

// The explicit sonaro:: picks the shared binder over this namespace's function of the same name;
// the wrapper adds nothing but the owner name.
int bind_sanm_layer(ggml_context *ctx, const char *prefix, int32_t width, int32_t d_model, int32_t d_ff,
                    int32_t kernel_size, SanmLayerWeights &out) {
  return sonaro::bind_sanm_layer(ctx, prefix, width, d_model, d_ff, kernel_size, out, kOwner);
}

// The expected shapes are built from hp, so hp must have passed load_hparams and then received
// n_vocab.
int build_sensevoice_weights(ggml_context *ctx, const SenseVoiceHParams &hp, SenseVoiceWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (hp.n_vocab < 1)
    return load_fail("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)", hp.n_vocab);
  enc_dec::TensorBinder bind{ctx, kOwner};
  // load later copies both CMVN vectors out as d_input raw floats, which is why they are held to
  // kF32Types and that exact length.
  bind(w.cmvn_shift, "frontend.cmvn.shift", kF32Types, {hp.d_input});
  bind(w.cmvn_scale, "frontend.cmvn.scale", kF32Types, {hp.d_input});
  bind(w.embed, "enc.embed.weight", kF32Types, {hp.d_input, kPrefixRows});
  // A failed bind is remembered in bind.ok, so one test covers the three calls above.
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  const SanmEncoderDims dims{hp.d_input, hp.d_model, hp.d_ff, hp.kernel_size, hp.n_blocks, hp.tp_blocks};
  if (int st = bind_sanm_encoder(ctx, dims, w.encoder, kOwner)) return st;
  bind(w.ctc_w, "ctc.head.weight", kMatrixTypes, {hp.d_model, hp.n_vocab});
  bind(w.ctc_b, "ctc.head.bias", kF32Types, {hp.n_vocab});
  return bind.ok ? SONARO_OK : SONARO_ERR_GGUF_LOAD;
}

// Takes the CMVN vectors by value and moves them into the result, so a caller that is done with
// them can avoid a copy with std::move, as load does. out_dim can be d_input since load_hparams
// has checked that it equals num_mels × lfr_m.
FbankFrontendConfig frontend_config(const SenseVoiceHParams &hp, std::vector<float> shift, std::vector<float> scale) {
  FbankFrontendConfig c;
  c.n_mels = hp.num_mels;
  c.sample_rate = hp.sample_rate;
  c.frame_length = hp.win_length;
  c.frame_shift = hp.hop_length;
  c.lfr_m = hp.lfr_m;
  c.lfr_n = hp.lfr_n;
  c.out_dim = hp.d_input;
  c.upscale_samples = hp.upscale_samples;
  c.apply_cmvn = true;
  c.cmvn_shift = std::move(shift);
  c.cmvn_scale = std::move(scale);
  return c;
}

// Also runs on a model whose load stopped half-way, when weight_ctx may still be null. The weight
// storage is released before the plan is cleared, while the plan still holds the devices the
// weights were placed on.
SenseVoiceModel::~SenseVoiceModel() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  load_common::free_weight_storage(storage);
  plan.clear();
  frontend.reset();
}

// Error returns need no clean-up here: the half-built model already belongs to the caller through
// *out, and its destructor copes with a weight context that was not opened.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new SenseVoiceModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kSenseVoiceOps;
  m->variant = file.variant.empty() ? "sensevoice-small" : file.variant;
  m->backend_name.clear();
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.lang_detect = 0;
  m->caps.translate = 0;
  m->caps.streaming = 0;
  m->features |= (1ull << 3) | (1ull << SONARO_FEATURE_ITN);
  gguf_context *g = file.gguf;
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (int st = read_model_languages(g, m)) return static_cast<sonaro_status>(st);
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  SenseVoiceHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // Set after the file's flags have been read, so the limit is 30 s whatever they hold. It is
  // advisory: run warns about longer audio and still processes it.
  m->caps.max_audio_ms = 30000;
  hp.n_vocab = static_cast<int32_t>(m->tok.pieces.size());

  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Binding points m->weights at tensors of weight_ctx; their data arrives with load_model_weights
  // further down. A file that does not fit its own settings thus fails before devices are planned
  // and weights are read.
  if (int st = build_sensevoice_weights(m->weight_ctx, hp, m->weights)) return static_cast<sonaro_status>(st);
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan))
    return static_cast<sonaro_status>(st);
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  if (int st = load_common::load_model_weights(file.gguf, m->weight_ctx, m->plan, file, &params, kOwner, m->storage))
    return static_cast<sonaro_status>(st);

  // The front-end wants its CMVN values as host vectors. They are fetched through the backend call
  // because the tensors may live in device memory, where a direct read of their data would fail.
  const size_t n = static_cast<size_t>(hp.d_input);
  std::vector<float> shift(n), scale(n);
  ggml_backend_tensor_get(m->weights.cmvn_shift, shift.data(), 0, n * sizeof(float));
  ggml_backend_tensor_get(m->weights.cmvn_scale, scale.data(), 0, n * sizeof(float));
  // A front-end the file's settings cannot build is refused with its reason.
  if (int st = build_fbank_frontend(frontend_config(hp, std::move(shift), std::move(scale)), kOwner, m->frontend))
    return static_cast<sonaro_status>(st);
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

// Rejects a model of another architecture by its descriptor's address. The session stores a plain
// pointer to the model, so the model has to outlive it. With null params the session keeps its own
// defaults, and on an error *out is not touched.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  if (model == nullptr || model->arch != &kSenseVoiceOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new SenseVoiceSession;
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::sensevoice
