/*
 * Loads a canary model from a GGUF file. load() creates the model object, then fills it in stages:
 * capability flags and languages, tokenizer, hyperparameters, front-end, weights. load_hparams()
 * reads and checks the metadata before load_tensors() derives tensor shapes from it, so these two
 * must keep that order. Failures travel up as non-zero status codes, and the partly filled model
 * stays with the caller, whose delete runs a destructor that copes with steps not reached.
 */
#include "arch/canary/model.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/teardown.h"
#include "blocks/enc_dec_load.h"
#include "gguf/readers.h"

namespace sonaro::canary {

namespace {

// Handed to the shared readers and used as the prefix of error messages.
constexpr const char *kOwner = "canary";

// Types accepted for norms, biases and the position table; kMatrix below is for the weights used
// in matrix products and for the embedding.
const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;
using enc_dec::is_pow2;
using enc_dec::load_fail;

// Ties a metadata name to the hyperparameter that receives it. The member pointer lets
// read_specials() fill the fields and check_ids() verify them from one table, so a token added
// there gets both.
struct SpecialKey {
  const char *name;
  int32_t CanaryHParams::*field;
  bool required;
};

// A required row must be present with a valid id. An optional row may be absent, and code that
// needs such a token has to test for a negative id.
const SpecialKey kSpecials[] = {
    {"startoftranscript", &CanaryHParams::startoftranscript_id, true},
    {"endoftext", &CanaryHParams::endoftext_id, true},
    {"pad", &CanaryHParams::pad_id, true},
    {"startofcontext", &CanaryHParams::startofcontext_id, false},
    {"nospeech", &CanaryHParams::nospeech_id, false},
    {"pnc", &CanaryHParams::pnc_id, false},
    {"nopnc", &CanaryHParams::nopnc_id, false},
    {"itn", &CanaryHParams::itn_id, false},
    {"noitn", &CanaryHParams::noitn_id, false},
    {"timestamp", &CanaryHParams::timestamp_id, false},
    {"notimestamp", &CanaryHParams::notimestamp_id, false},
    {"diarize", &CanaryHParams::diarize_id, false},
    {"nodiarize", &CanaryHParams::nodiarize_id, false},
    {"spkchange", &CanaryHParams::spkchange_id, false},
    {"audioseparator", &CanaryHParams::audioseparator_id, false},
    {"transcribe", &CanaryHParams::transcribe_id, false},
    {"translate", &CanaryHParams::translate_id, false},
};

// Builds each key from the table name, so "pad" is looked up as "stt.canary.special.pad_id".
int read_specials(const gguf_context *g, CanaryHParams &hp) {
  for (const SpecialKey &s : kSpecials) {
    const std::string key = std::string("stt.canary.special.") + s.name + "_id";
    int32_t v = -1;
    const int found = gguf_try_i32(g, key.c_str(), v);
    // A key of the wrong type fails the load even when the token is optional; only true absence
    // counts as "the model has no such token".
    if (found == kGgufWrongType)
      return load_fail(s.required ? "%s: special-token KV %s has wrong type" : "%s: optional special-token KV %s has wrong type",
                  kOwner, key.c_str());
    if (found == kGgufAbsent && s.required) return load_fail("%s: required special-token KV missing: %s", kOwner, key.c_str());
    // The field is written on every pass, so an absent optional token ends up as -1 whatever the
    // field held before.
    hp.*s.field = found == kGgufFound ? v : -1;
  }
  return 0;
}

// Collects the language tokens as two parallel lists, lang_names and lang_ids. Codes come from the
// tokenizer's list first, then from the general one. With {"en","de"} and {"de","fr"}, the lookups
// are en, de, fr.
int read_language_ids(const gguf_context *g, CanaryHParams &hp) {
  std::vector<std::string> candidates, general;
  // Either list may be missing or unreadable; it then simply contributes no codes.
  if (gguf_read_string_array(g, "stt.canary.tokenizer.lang_codes", candidates) != kGgufFound) candidates.clear();
  if (gguf_read_string_array(g, "general.languages", general) == kGgufFound)
    candidates.insert(candidates.end(), general.begin(), general.end());
  std::set<std::string> seen;
  for (const std::string &code : candidates) {
    // A code named by both lists must be looked up once, or its name and id would be stored twice.
    if (!seen.insert(code).second) continue;
    const std::string key = "stt.canary.special.lang." + code + "_id";
    int32_t id = -1;
    const int found = gguf_try_i32(g, key.c_str(), id);
    if (found == kGgufWrongType) return load_fail("%s: %s wrong type", kOwner, key.c_str());
    // A listed language without a token id is skipped, not an error. It is then unknown to
    // language_token_id(), and a run that asks for it is refused.
    if (found == kGgufFound) {
      hp.lang_names.push_back(code);
      hp.lang_ids.push_back(id);
    }
  }
  return 0;
}

// An id that names a token must lie inside the vocabulary; -1 means "none".
int check_ids(const CanaryHParams &hp) {
  const int32_t v = hp.vocab_size;
  for (const SpecialKey &s : kSpecials) {
    const int32_t id = hp.*s.field;
    // Only optional tokens may be -1. A required token stored as -1 falls through to the range
    // test and fails there.
    if (id == -1 && !s.required) continue;
    if (id < 0 || id >= v)
      return load_fail("canary: special token %s_id=%d is outside the vocabulary of %d", s.name, id, v);
  }
  for (size_t i = 0; i < hp.lang_ids.size(); ++i)
    if (hp.lang_ids[i] < 0 || hp.lang_ids[i] >= v)
      return load_fail("canary: language token of '%s' (id %d) is outside the vocabulary of %d", hp.lang_names[i].c_str(),
                  hp.lang_ids[i], v);
  for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
    // Widened to 64 bits so that the sum of offset and size cannot overflow. The end is exclusive:
    // offset 1000 with size 200 fits a vocabulary of 1200 exactly.
    const int64_t off = hp.lang_offsets[i], size = hp.lang_sizes[i];
    if (off < 0 || size < 0 || off + size > v)
      return load_fail("canary: tokenizer range of '%s' [%lld, %lld) is outside the vocabulary of %d", hp.lang_codes[i].c_str(),
                  (long long)off, (long long)(off + size), v);
  }
  return 0;
}

}  // namespace

// Reads all keys first and validates afterwards, so the checks can compare values from different
// groups, such as the encoder and decoder widths. Keys read with a "require" helper must be
// present; the "optional" ones carry their default in the call.
int load_hparams(const gguf_context *g, CanaryHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (int st = enc_dec::read_encoder_keys(g, "stt.canary.", kOwner, false, hp)) return st;
  struct U32Key {
    const char *key;
    int32_t *out;
  };
  const U32Key dec[] = {
      {"stt.canary.decoder.n_layers", &hp.dec_n_layers},
      {"stt.canary.decoder.d_model", &hp.dec_d_model},
      {"stt.canary.decoder.n_heads", &hp.dec_n_heads},
      {"stt.canary.decoder.d_ff", &hp.dec_d_ff},
      {"stt.canary.decoder.max_position", &hp.max_position},
      {"stt.canary.decoder.vocab_size", &hp.vocab_size},
  };
  for (const U32Key &k : dec)
    if (int st = gguf_require_u32(g, k.key, kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, "stt.canary.decoder.activation", kOwner, hp.activation)) return st;
  if (int st = gguf_optional_bool(g, "stt.canary.decoder.pre_ln", kOwner, true, hp.pre_ln)) return st;
  if (int st = gguf_optional_bool(g, "stt.canary.decoder.learn_positional_encodings", kOwner, false,
                                  hp.learn_positional_encodings))
    return st;
  if (int st = gguf_optional_bool(g, "stt.canary.decoder.encoder_decoder_proj", kOwner, false,
                                  hp.encoder_decoder_proj))
    return st;
  if (int st = gguf_require_string(g, "stt.canary.tokenizer.prompt_format", kOwner, hp.prompt_format)) return st;
  if (int st = gguf_optional_bool(g, "stt.canary.tokenizer.single_sp", kOwner, false, hp.single_sp)) return st;
  hp.lang_codes.clear();
  hp.lang_offsets.clear();
  hp.lang_sizes.clear();
  // Per-language token ranges matter only when the model has no single shared vocabulary, so
  // single_sp skips them.
  if (!hp.single_sp && gguf_read_string_array(g, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == kGgufFound) {
    const bool ok = gguf_read_i32_array(g, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == kGgufFound &&
                    gguf_read_i32_array(g, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == kGgufFound &&
                    hp.lang_offsets.size() == hp.lang_codes.size() && hp.lang_sizes.size() == hp.lang_codes.size();
    // The three lists are indexed together, so they are kept all or none. If offsets or sizes are
    // missing or differ in length, the load continues without ranges, and load() then does not
    // offer the transcript prefix feature.
    if (!ok) {
      hp.lang_codes.clear();
      hp.lang_offsets.clear();
      hp.lang_sizes.clear();
    }
  } else {
    // Reached for single_sp or after a failed read. The codes must be empty here so that they stay
    // as long as the already cleared offsets and sizes.
    hp.lang_codes.clear();
  }
  if (int st = read_specials(g, hp)) return st;
  if (int st = read_language_ids(g, hp)) return st;
  // An absent list is accepted and stays empty, which translation_pair_supported() takes as "no
  // restriction".
  if (gguf_read_string_array(g, "stt.translation.pairs", hp.translation_pairs) == kGgufWrongType)
    return load_fail("%s: stt.translation.pairs wrong type", kOwner);

  if (int st = enc_dec::read_frontend_keys(g, kOwner, hp)) return st;

  if (int st = enc_dec::check_encoder_keys(kOwner, hp)) return st;
  // Must precede the modulo below, which would otherwise divide by zero for n_heads = 0.
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_d_ff <= 0 || hp.max_position <= 0 ||
      hp.vocab_size <= 0)
    return load_fail("canary: decoder hparams must be positive");
  // Each head gets an equal slice of the width: 1024 over 8 heads gives 128 per head, while 1024
  // over 6 is refused.
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return load_fail("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  // "silu" and "swish" are two names for the same function.
  if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
    return load_fail("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                hp.activation.c_str());
  if (hp.frontend_type != "mel") return load_fail("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") return load_fail("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
  if (hp.normalize != "per_feature") return load_fail("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
  if (!is_pow2(hp.n_fft)) return load_fail("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
    return load_fail("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
    return load_fail("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", hp.prompt_format.c_str());
  // Values the front-end and the graphs rely on.
  if (int st = enc_dec::check_sample_rate(kOwner, hp)) return st;
  // The window may be shorter than the FFT but not longer: 400 samples fit an n_fft of 512.
  if (hp.num_mels < 1 || hp.hop_length < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft)
    return load_fail("canary: frontend geometry num_mels=%d win_length=%d hop_length=%d n_fft=%d is unusable", hp.num_mels,
                hp.win_length, hp.hop_length, hp.n_fft);
  // Without a projection the encoder output feeds cross-attention directly, whose key and value
  // matrices take dec_d_model inputs, so the widths must agree.
  if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model)
    return load_fail("canary: encoder d_model (%d) differs from decoder d_model (%d) and the file has no encoder-decoder "
                "projection",
                hp.enc_d_model, hp.dec_d_model);
  // Comes last because the id ranges are measured against vocab_size, which has been checked to be
  // positive by now.
  return check_ids(hp);
}

// Looks up the tensors by name and checks them against shapes computed from hp, which must already
// have passed load_hparams(). Shapes are in ggml order, innermost dimension first: {D, Dd} is a
// matrix that maps D inputs to Dd outputs.
int load_tensors(ggml_context *ctx, const CanaryHParams &hp, CanaryWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t D = hp.enc_d_model;
  const int64_t Dd = hp.dec_d_model, Fd = hp.dec_d_ff, V = hp.vocab_size, P = hp.max_position;
  enc_dec::TensorBinder bind{ctx, kOwner};
  // A reference into the binder, so a failed bind shows here without testing each call.
  bool &ok = bind.ok;
  enc_dec::bind_encoder(bind, hp, hp.num_mels, w);
  if (hp.encoder_decoder_proj) {
    bind(w.proj_w, "enc.proj.weight", kMatrix, {D, Dd});
    bind(w.proj_b, "enc.proj.bias", kF32, {Dd});
  }
  // Stops before the embedding lookup, so an encoder or projection failure is not followed by
  // further errors.
  if (!ok) return SONARO_ERR_GGUF_LOAD;
  w.token_embedding = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (w.token_embedding == nullptr) return load_fail("canary: missing tensor \"dec.embed.token.weight\"");
  // The first dimension is the embedding width and the second the number of tokens. A width of
  // 1024 with 5000 tokens must read [1024,5000].
  if (w.token_embedding->ne[0] != Dd || w.token_embedding->ne[1] != V)
    return load_fail("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                (long long)w.token_embedding->ne[0], (long long)w.token_embedding->ne[1], (long long)Dd, (long long)V);
  // The rows are gathered by token id: a plain matrix of a row-gatherable type.
  bool matrix_type = false;
  for (ggml_type t : kMatrix) matrix_type = matrix_type || w.token_embedding->type == t;
  if (!matrix_type || w.token_embedding->ne[2] != 1 || w.token_embedding->ne[3] != 1)
    return load_fail("canary: dec.embed.token.weight must be a 2-D matrix of a weight type (got %s [%lld,%lld,%lld,%lld])",
                ggml_type_name(w.token_embedding->type), (long long)w.token_embedding->ne[0],
                (long long)w.token_embedding->ne[1], (long long)w.token_embedding->ne[2],
                (long long)w.token_embedding->ne[3]);
  bind(w.pos_enc, "dec.embed.pos_enc", kF32, {Dd, P});
  bind(w.embed_norm_w, "dec.embed.norm.weight", kF32, {Dd});
  bind(w.embed_norm_b, "dec.embed.norm.bias", kF32, {Dd});
  w.layers.clear();  // grown as the file's tensors back each layer
  // Testing ok ends the loop at the first layer that does not bind, so a layer count far beyond
  // the file's tensors cannot make the list grow with it.
  for (int32_t i = 0; i < hp.dec_n_layers && ok; ++i) {
    // This reference and the slot addresses taken from it below hold only for this iteration,
    // since the next emplace_back may move the records.
    DecoderLayerWeights &l = w.layers.emplace_back();
    const std::string p = "dec.layer." + std::to_string(i) + ".";
    bind(l.norm1_w, p + "norm1.weight", kF32, {Dd});
    bind(l.norm1_b, p + "norm1.bias", kF32, {Dd});
    // The order matters: the first four entries are self-attention, the last four cross-attention,
    // and the loop below splits them at index 4.
    const std::pair<ggml_tensor **, const char *> attn[] = {
        {&l.self_q_w, "self_attn.q"},   {&l.self_k_w, "self_attn.k"},   {&l.self_v_w, "self_attn.v"},
        {&l.self_o_w, "self_attn.o"},   {&l.cross_q_w, "cross_attn.q"}, {&l.cross_k_w, "cross_attn.k"},
        {&l.cross_v_w, "cross_attn.v"}, {&l.cross_o_w, "cross_attn.o"},
    };
    for (int j = 0; j < 8; ++j) {
      // norm2 is bound between the two attention groups, at the switch from self- to
      // cross-attention.
      if (j == 4) {
        bind(l.norm2_w, p + "norm2.weight", kF32, {Dd});
        bind(l.norm2_b, p + "norm2.bias", kF32, {Dd});
      }
      // Each weight slot is followed by its bias slot.
      ggml_tensor **wslot = attn[j].first;
      bind(*wslot, p + attn[j].second + ".weight", kMatrix, {Dd, Dd});
      // Depends on DecoderLayerWeights declaring every attention bias pointer directly after its
      // weight. A field inserted between them would receive the bias pointer without a compile
      // error.
      bind(*(wslot + 1), p + attn[j].second + ".bias", kF32, {Dd});
    }
    bind(l.norm3_w, p + "norm3.weight", kF32, {Dd});
    bind(l.norm3_b, p + "norm3.bias", kF32, {Dd});
    // The feed-forward block widens from Dd to Fd and narrows back, hence the mirrored shapes and
    // the bias lengths Fd and Dd.
    bind(l.ffn_up_w, p + "ffn.up.weight", kMatrix, {Dd, Fd});
    bind(l.ffn_up_b, p + "ffn.up.bias", kF32, {Fd});
    bind(l.ffn_down_w, p + "ffn.down.weight", kMatrix, {Fd, Dd});
    bind(l.ffn_down_b, p + "ffn.down.bias", kF32, {Dd});
  }
  bind(w.final_norm_w, "dec.norm.weight", kF32, {Dd});
  bind(w.final_norm_b, "dec.norm.bias", kF32, {Dd});
  // The output head has its own matrix, separate from the token embedding, and yields one score
  // for each of the V tokens.
  bind(w.head_w, "dec.head.weight", kMatrix, {Dd, V});
  bind(w.head_b, "dec.head.bias", kF32, {V});
  return ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

CanaryModel::CanaryModel() = default;

// Also runs on a model whose load stopped early, so the contexts may still be null. The buffers
// and weight storage are released before the plan, which holds the backends.
CanaryModel::~CanaryModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  free_buffer_contained(bn_buffer);
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  load_common::free_weight_storage(storage);
  plan.clear();
  frontend.reset();
}

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new CanaryModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kCanaryOps;
  m->variant = file.variant.empty() ? "canary" : file.variant;
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 1;
  m->caps.lang_detect = 0;
  m->caps.streaming = 0;
  m->features = (1ull << 3) | (1ull << SONARO_FEATURE_PNC);
  gguf_context *g = file.gguf;
  // Runs after the defaults above, because it works on the same caps and they would overwrite what
  // it stores.
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  CanaryHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // A prefix can be tokenized only with a single vocabulary or with per-language ranges, and only
  // the canary2 layout has a place for it. tokenize_prefix() relies on the same two cases.
  if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
    m->features |= 1ull << SONARO_FEATURE_TRANSCRIPT_PREFIX;
  // A result of zero leaves max_audio_ms as it was.
  if (int64_t ms = enc_dec::max_audio_ms(hp)) m->caps.max_audio_ms = ms;
  if (hp.max_position > 0) {
    m->limits.has_decoder_context = true;
    m->limits.audio_limit_fixed = true;
    m->limits.max_n_ctx = hp.max_position;
    m->limits.prompt_tokens_reserved = 0;
    m->limits.output_tokens_reserved = 512;
    // Duration of one encoder frame. With subsampling 8, a hop of 160 samples and 16000 Hz: 8 *
    // 160 * 1000 / 16000 = 80 ms.
    if (hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0)
      m->limits.frame_ms = static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
    // One key and one value vector per decoder layer, hence the 2. Four layers of width 1024 cost
    // 8192 elements per token.
    m->limits.kv_elements_per_token = 2ll * hp.dec_n_layers * hp.dec_d_model;
  }
  // The sizes are compared only when the tokenizer has pieces. A mismatch would make the decoder's
  // ids and the tokenizer's pieces disagree.
  if (!m->tok.pieces.empty() && static_cast<int64_t>(m->tok.pieces.size()) != hp.vocab_size)
    return static_cast<sonaro_status>(load_fail("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                                           static_cast<int>(m->tok.pieces.size()), hp.vocab_size));
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  // The tokenizer's end token takes precedence; the special token stands in when the tokenizer
  // names none.
  if (hp.eos_id < 0) hp.eos_id = hp.endoftext_id;
  if (hp.eos_id < 0)
    return static_cast<sonaro_status>(
        load_fail("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF"));
  // check_ids() has not seen this value, since it can come from the tokenizer, so its upper bound
  // is tested here.
  if (hp.eos_id >= hp.vocab_size)
    return static_cast<sonaro_status>(
        load_fail("canary: end-of-text id %d is outside the vocabulary of %d", hp.eos_id, hp.vocab_size));

  if (int st = enc_dec::make_mel_frontend(g, file, kOwner, hp, m->frontend)) return static_cast<sonaro_status>(st);

  // load_tensors is passed as the callback that binds this architecture's tensors, so the
  // hyperparameters must be complete by now.
  if (int st = enc_dec::load_weights(file, params, kOwner, *m, load_tensors)) return static_cast<sonaro_status>(st);
  // Pointwise convolution weights stay in their file type: the convolution module
  // runs them as matrix products, which take F16 directly, so no widened copy is kept
  // beside the mapped file.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::canary
